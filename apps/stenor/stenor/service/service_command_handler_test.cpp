/*
 * Drives the handler through its command words against a runtime state built from test parts, and
 * checks the state, the receipts, the captures and the desktop requests that follow. The fixture
 * supplies a default environment with a speech and a cleanup command, which tests edit or replace
 * before performing a word. Several tests depend on word order, because a capture word stops a
 * recording that an earlier word began.
 */
#include "stenor/service/service_command_handler.h"

#include <gtest/gtest.h>

#include "stenor/dictation/agent_test_support.h"
#include "stenor/foundation/runtime_preset.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;

// A speaker-model folder that always verifies, so meetings can start.
class AcceptingDiarization final : public MeetingDiarization {
 public:
  fs::path verifyArtifact(const fs::path& folder) override { return folder; }
  // Empty results are enough here, since the tests look at how a meeting starts and stops and not
  // at its transcript.
  MeetingDiarizationResult process(const fs::path&, const fs::path&) override { return {}; }
  std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript&, const MeetingDiarizationResult&,
                                           const std::string&) override {
    return {};
  }
};

class PerformCommandTest : public AgentRuntimeTest {
 protected:
  // The base SetUp runs first, and the diarizer is swapped in before makeState takes the parts.
  // The state must exist before handler() is called, as handler() passes it on.
  void SetUp() override {
    AgentRuntimeTest::SetUp();
    AgentRuntimeParts made = parts();
    made.diarizer = std::make_shared<AcceptingDiarization>();
    makeState(std::move(made));
  }

  fs::path statusDir() const { return tempHome.root() / "status"; }

  // Takes the state as it stands at this call, so a test that calls makeState() again needs a new
  // handler. The two lambdas hold the fixture itself, so the handler must not outlive the test.
  PerformCommand handler() {
    return makePerformCommand({
        .statusDir = statusDir(),
        .storeDB = dbPath(),
        .runtimeBinaries = {.agent = "/opt/vantle/stenor"},
        .runtime = state,
        .environment = [this] { return environment; },
        .openDesktop = [this](std::optional<DesktopSurface> surface) { opened.push_back(surface); },
    });
  }

  // Read through the lambda each time a word is performed, so a change made after handler() still
  // reaches the next word. It names no speech family and no artifact path, which the identity test
  // relies on.
  Environment environment{{"VANTLE_STENOR_ASR_COMMAND", "speech {audio} {output}"},
                          {"VANTLE_STENOR_ASR_MODEL_ID", "speech-test"},
                          {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"},
                          {"VANTLE_STENOR_CLEANUP_COMMAND", "clean {input} {output}"},
                          {"VANTLE_STENOR_CLEANUP_MODEL_ID", "tidy-1"}};
  // One entry for each request to open the desktop application, with the surface asked for.
  std::vector<std::optional<DesktopSurface>> opened;
};

TEST_F(PerformCommandTest, DictationWordsStartTheirModeAndNotesAreNeverCleaned) {
  const struct {
    const char* word;
    const char* mode;
    std::optional<std::string> cleanup;
  } rows[] = {
      {"talk", "talk", "clean {input} {output}"},
      {"dictate", "talk", "clean {input} {output}"},
      {"refine", "refine", "clean {input} {output}"},
      {"notes", "notes", std::nullopt},
  };
  // One handler serves all rows, which also shows that no mode carries over from one word to the
  // next.
  const PerformCommand perform = handler();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    perform(row.word);
    ASSERT_EQ(state->captureState(), "recording") << state->lastError().value_or("");
    ASSERT_TRUE(state->activeLiveDictation);
    EXPECT_EQ(state->activeLiveDictation->mode, row.mode);
    // For "notes" both cleanup fields are expected empty although the environment does set a
    // cleanup command, so the mode alone must have dropped them.
    EXPECT_EQ(state->activeLiveDictation->cleanupCommandTemplate, row.cleanup);
    EXPECT_EQ(state->activeLiveDictation->cleanupModelId, row.cleanup ? std::optional<std::string>("tidy-1") : std::nullopt);
    EXPECT_EQ(state->activeLiveDictation->commandTemplate, "speech {audio} {output}");
    // Back to idle before the next row; otherwise the next word would find a recording and stop it
    // instead of starting its own mode.
    perform("__cancel");
    EXPECT_EQ(state->captureState(), "idle");
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(PerformCommandTest, TheSpeechIdsComeFromTheCommandElseTheSelectionButTheArtifactOnlyFromTheCommand) {
  // Saved before the word is performed, because the preset is loaded from the status directory
  // during that call.
  persistRuntimePreset({.selection = {.asrModelId = "chosen-model",
                                      .asrRuntimeId = "aurelo",
                                      .asrFamily = "parakeet",
                                      .asrArtifactPath = "/models/chosen"}},
                       statusDir());
  environment["VANTLE_STENOR_ASR_MODEL_ID"] = "override-model";
  handler()("talk");
  ASSERT_TRUE(state->activeLiveDictation);
  EXPECT_EQ(state->activeLiveDictation->asrModelId, "override-model");
  // The environment's runtime id wins over the one in the preset.
  EXPECT_EQ(state->activeLiveDictation->asrRuntimeId, "whisper.cpp");
  EXPECT_EQ(state->activeLiveDictation->asrFamily, "parakeet");  // the command names none
  // The preset's "/models/chosen" must not appear: the speech command came from the environment,
  // which gives no artifact path.
  EXPECT_EQ(state->activeLiveDictation->asrArtifactPath, std::nullopt);
}

TEST_F(PerformCommandTest, ACaptureWordStopsWhateverRecordsAndStopWordsLeaveOtherStatesAlone) {
  const PerformCommand perform = handler();
  perform("meeting");
  ASSERT_EQ(state->captureState(), "recording");
  ASSERT_EQ(state->sessionKind, "meeting");
  perform("talk");  // stops the meeting rather than starting a dictation
  // Only the end of recording is asserted, not which state the meeting moves on to.
  EXPECT_NE(state->captureState(), "recording");
  EXPECT_FALSE(state->activeLiveMeeting);

  // With nothing recording any more, the same word now starts a dictation.
  perform("talk");
  ASSERT_EQ(state->sessionKind, "dictation");
  // Holds recognition back so that the stopped dictation stays in "processing" while the next
  // checks run.
  recognizer.hold = true;
  perform("meet");  // stops the dictation
  EXPECT_EQ(state->captureState(), "processing");
  EXPECT_FALSE(state->activeLiveMeeting);

  // An unchanged count after "__stop" shows that the word began no new capture.
  const std::size_t captured = captures.size();
  perform("__stop");  // nothing records: nothing happens
  EXPECT_EQ(state->captureState(), "processing");
  EXPECT_EQ(captures.size(), captured);
  recognizer.release();
  // Lets the released recognition finish, so that "__stop" can be tried on a completed capture
  // too.
  runUntil([&] { return state->captureState() == "completed"; });
  perform("__stop");
  EXPECT_EQ(state->captureState(), "completed");
}

TEST_F(PerformCommandTest, WithoutASpeechCommandDictationIsRefusedWithAReceiptAndAMeetingWithout) {
  const struct {
    const char* name;
    Environment environment;
  } rows[] = {
      {"no preset and no command", {}},
      {"a command of only white space", {{"VANTLE_STENOR_ASR_COMMAND", " \n "}}},
      {"the word system", {{"VANTLE_STENOR_ASR_COMMAND", "system"}}},
  };
  const PerformCommand perform = handler();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the whole environment, cleanup command included; the handler made before the loop
    // sees it at its next word.
    environment = row.environment;
    // Cleared for each row so that the count of one below belongs to this row's dictation alone.
    receipts.clear();
    perform("talk");
    EXPECT_EQ(state->captureState(), "failed");
    EXPECT_EQ(state->lastError(), "live-asr-command-required");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].outcome.title(), "Install a speech model to dictate");
    perform("meeting");
    // The meeting is refused as well, but the receipt count stays at the one left by "talk".
    EXPECT_EQ(state->captureState(), "failed");
    EXPECT_EQ(receipts.size(), 1u);
    // The list is never cleared in the loop, so this covers the earlier rows too: no refused word
    // began a capture.
    EXPECT_TRUE(captures.empty());
  }
}

TEST_F(PerformCommandTest, AnyOtherWordOpensTheDesktopApplicationAndRecoverRecovers) {
  const PerformCommand perform = handler();
  // "Talk" differs from "talk" by its capital and the empty word matches nothing, so all three
  // fall through to the desktop request, each with no surface.
  for (const char* word : {"Talk", "settings", ""}) perform(word);
  EXPECT_EQ(opened, (std::vector<std::optional<DesktopSurface>>(3, std::nullopt)));
  EXPECT_EQ(state->captureState(), "idle");

  // Text already in the state gives "recover" something to work on without a stored dictation.
  state->latestText = "kept words";
  perform("recover");
  EXPECT_EQ(state->trayState, "recoverable");
}

// After a restart the state knows no text; the word finds the newest
// completed dictation of the store, as the contract's recovery does.
TEST_F(PerformCommandTest, RecoverFindsTheStoredDictationAfterARestart) {
  // The first "talk" starts and the second stops, though each goes through a handler of its own,
  // because the recording is known to the shared state and not to the handler.
  handler()("talk");
  handler()("talk");
  runUntil([&] { return state->captureState() == "completed"; });
  ASSERT_EQ(state->latestText, "hello world");

  // The new state begins without text, as the next check confirms, so the "hello world" found
  // later must come from the store.
  makeState();  // the agent started again
  ASSERT_FALSE(state->latestText);
  handler()("recover");
  ASSERT_TRUE(state->latestResult);
  EXPECT_EQ(message(*state->latestResult), "Latest persisted dictation is recoverable.");
  EXPECT_EQ(state->latestText, "hello world");
  EXPECT_EQ(state->trayState, "recoverable");
}

}  // namespace
}  // namespace stenor
