// The model-selection methods and the speed test through the dispatcher:
// what is stored, which release jobs are queued, what the runtime is told
// and the "speechSpeed" events of a measurement with a real command.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "stenor/foundation/runtime_preset.h"
#include "stenor/store/local_store.h"
#include "stenor/service/contract_test_support.h"
#include "support/json_printing.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

using contract_testing::DispatcherTest;

// Each test sets up the environment, the stored preset and the runtime double, sends one or more
// requests, then checks the reply together with what was written, queued and handed to the
// runtime.
class ModelMethodsTest : public DispatcherTest {
 protected:
  // The user's own speech command, reporting model `model` of `runtime`.
  void overrideSpeech(const std::string& command, const std::string& model, const std::string& runtimeId) {
    // Assigns the whole environment, so earlier variables are dropped. Extra ones, such as the
    // cleanup command, have to be added after this call.
    context.services.environment = Environment{{"VANTLE_STENOR_ASR_COMMAND", command},
                                               {"VANTLE_STENOR_ASR_MODEL_ID", model},
                                               {"VANTLE_STENOR_ASR_RUNTIME_ID", runtimeId},
                                               {"VANTLE_STENOR_ASR_FAMILY", "Test family"}};
  }
  std::filesystem::path presetFile() const { return statusDir / "runtime-preset.json"; }
  // A missing file reads as an empty string, so a before and after comparison also catches a
  // preset that was deleted or newly created.
  std::string presetText() const { return std::filesystem::exists(presetFile()) ? support::readText(presetFile()) : ""; }
};

// The override makes model "m" resolvable and a preset is stored beforehand, so the refusals come
// from the capture state alone and there is something on disk that a wrong write would change.
TEST_F(ModelMethodsTest, BusyRefusesAndTouchesNothing) {
  overrideSpeech("asr {audio} {output}", "m", "x");
  persistRuntimePreset({.selection = {.asrModelId = "stored"}}, statusDir);
  const std::string before = presetText();
  for (const std::string state : {"recording", "processing"}) {
    runtime.captureState_ = state;
    EXPECT_EQ(error("configureDictationRuntime", R"({"modelId": "m"})"), "Finish dictation before switching models.");
    EXPECT_EQ(error("measureSpeechSpeed", R"({"modelId": "m"})"), "Finish dictation before testing a model's speed.");
  }
  EXPECT_EQ(presetText(), before);
  EXPECT_EQ(runtime.selectedAsrModelId_, std::nullopt);
  // Zero drained jobs shows that neither refused method queued a model release in either state.
  EXPECT_EQ(mainQueue.drain(), 0u);
}

TEST_F(ModelMethodsTest, AResolvedModelIsAppliedAndStored) {
  struct Row {
    std::string runtimeId;
    std::size_t jobs;  // a llama.cpp choice keeps the resident speech server
  } rows[] = {{"pocketsphinx", 2}, {"LLAMA.cpp", 1}};
  // Both rows share one status directory and one runtime, so the second also proves that a new
  // choice replaces the stored and the selected one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.runtimeId);
    overrideSpeech("asr {audio} {output}", "sphinx", row.runtimeId);
    JSONValue r = result("configureDictationRuntime", R"({"modelId": "sphinx", "asrRuntimeId": "pocketsphinx"})");
    EXPECT_EQ(r, JSONValue(JSONObject{{"status", "saved"}, {"message", "Model applied to desktop and hotkey dictation."}}));
    // "LLAMA.cpp" must count as llama.cpp despite its capitals. If the id were compared with its
    // case, this row would queue two jobs instead of one.
    EXPECT_EQ(mainQueue.drain(), row.jobs);
    EXPECT_EQ(runtime.selectedAsrModelId_, "sphinx");
    // The runtime is told the id that the override resolved to, while the preset checked below
    // keeps the id from the request. In the second row these differ: "LLAMA.cpp" here,
    // "pocketsphinx" in the file.
    EXPECT_EQ(runtime.selectedAsrRuntimeId_, row.runtimeId);
    EXPECT_EQ(runtime.selectedAsrFamily_, "Test family");
    auto stored = loadRuntimePreset(statusDir);
    // Must be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->schemaVersion, 2);
    EXPECT_EQ(stored->selection.asrModelId, "sphinx");
    EXPECT_EQ(stored->selection.asrRuntimeId, "pocketsphinx");
  }
}

TEST_F(ModelMethodsTest, NoUsableModelClearsTheChoice) {
  // The preset and the runtime's old model are both set first, so that the two requests can show
  // which of them each one clears.
  persistRuntimePreset({.selection = {.asrModelId = "stored-but-uninstallable"}}, statusDir);
  runtime.selectedAsrModelId_ = "old";
  // Without installed models listed: only the runtime forgets its model.
  JSONValue r = result("configureDictationRuntime", R"({"modelId": "unknown"})");
  EXPECT_EQ(*r.member("message"), JSONValue("No speech model selected. Install one in Models before recording."));
  EXPECT_EQ(r.member("recordId"), nullptr);
  EXPECT_EQ(runtime.selectedAsrModelId_, std::nullopt);
  // A request without "installedModelIds" says nothing about what is installed, so no model is
  // released and the preset checked next survives.
  EXPECT_EQ(mainQueue.drain(), 0u);
  EXPECT_TRUE(std::filesystem::exists(presetFile()));
  // With an empty installed list: the stored choice goes, every model is released, the server stops.
  result("configureDictationRuntime", R"({"modelId": "unknown", "installedModelIds": []})");
  EXPECT_FALSE(std::filesystem::exists(presetFile()));
  EXPECT_EQ(mainQueue.drain(), 2u);
}

TEST_F(ModelMethodsTest, AChoiceWithoutASpeechModelIsNeverStored) {
  // The override resolves a command, but the request's model is not installed:
  // a preset without a model id would be set aside as damaged when next read.
  overrideSpeech("asr {audio} {output}", "sphinx", "pocketsphinx");
  // The list holds "other" but not "sphinx", which is enough to keep the choice out of the preset.
  result("configureDictationRuntime", R"({"modelId": "sphinx", "installedModelIds": ["other"]})");
  EXPECT_FALSE(std::filesystem::exists(presetFile()));
  // Not storing the choice does not stop it from being applied: the runtime still uses the model
  // of the override.
  EXPECT_EQ(runtime.selectedAsrModelId_, "sphinx");
  // The blank id does appear in the installed list, so a plain membership check would accept it.
  // It must still count as no model id.
  result("startDictation", R"({"modelId": " ", "installedModelIds": [" "]})");
  EXPECT_FALSE(std::filesystem::exists(presetFile()));
}

TEST_F(ModelMethodsTest, InstalledModelsAreReconciledInTheStore) {
  {
    // The inner scope closes this connection before the dispatcher works on the same database.
    LocalStore store(storeDB);
    // Both rows start with the opposite of their expected flag: parakeet goes from 0 to 1 and
    // whisper from 1 to 0, so an update in just one direction fails.
    store.execute("INSERT INTO model_inventory (id, task, provider, model_name, runtime, is_installed) VALUES "
                  "('parakeet', 'asr', 'Vantle', 'Parakeet', 'aurelo', 0), ('whisper', 'asr', 'Vantle', 'Whisper', 'whisper.cpp', 1)");
  }
  // The number 7 is not a model id. It must be passed over without failing the request or hiding
  // the valid entry beside it.
  result("configureDictationRuntime", R"({"installedModelIds": ["parakeet", 7]})");
  LocalStore store(storeDB);
  EXPECT_EQ(store.scalarInt("SELECT is_installed FROM model_inventory WHERE id = 'parakeet'"), 1);
  EXPECT_EQ(store.scalarInt("SELECT is_installed FROM model_inventory WHERE id = 'whisper'"), 0);
}

TEST_F(ModelMethodsTest, StartsTakeTheStoredChoiceWithoutRewritingIt) {
  overrideSpeech("asr {audio} {output}", "sphinx", "pocketsphinx");
  // Added after overrideSpeech(), which would otherwise replace the environment and lose both
  // cleanup variables.
  context.services.environment->emplace("VANTLE_STENOR_CLEANUP_COMMAND", "polish {input} {output}");
  context.services.environment->emplace("VANTLE_STENOR_CLEANUP_MODEL_ID", "qwen");
  // The stored ids differ from those of the override, so the values seen in lastStart show which
  // source won: "sphinx", not "stored".
  persistRuntimePreset({.selection = {.asrModelId = "stored", .asrRuntimeId = "whatever"}}, statusDir);
  // The time is compared as well as the bytes, since rewriting the same content would leave the
  // text equal.
  const auto before = std::filesystem::last_write_time(presetFile());
  const std::string bytes = presetText();
  // The runtime's own answer is returned unchanged as the result of the request.
  EXPECT_EQ(result("startDictation", R"({"mode": "notes"})"), runtime.answer);
  EXPECT_EQ(runtime.lastMode, "notes");
  EXPECT_EQ(runtime.lastStart.commandTemplate, "asr {audio} {output}");
  EXPECT_EQ(runtime.lastStart.asrModelId, "sphinx");
  EXPECT_EQ(runtime.lastStart.asrFamily, "Test family");
  // A model that comes from a command override has no model folder.
  EXPECT_EQ(runtime.lastStart.asrArtifactPath, std::nullopt);
  EXPECT_EQ(runtime.lastStart.cleanupCommandTemplate, "polish {input} {output}");
  EXPECT_EQ(runtime.lastStart.cleanupModelId, "qwen");
  EXPECT_EQ(runtime.lastStart.storeDB, storeDB);
  EXPECT_EQ(presetText(), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(presetFile()), before);

  EXPECT_EQ(result("startMeeting", R"({"title": "Standup"})"), runtime.answer);
  EXPECT_EQ(runtime.lastTitle, "Standup");
  // The cleanup variables are still set, yet a meeting start carries no cleanup command. It also
  // shows that nothing is left over from the dictation start before it.
  EXPECT_EQ(runtime.lastStart.cleanupCommandTemplate, std::nullopt);
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"startDictation", "startMeeting"}));
}

TEST_F(ModelMethodsTest, StartWithoutAnyModelLeavesTheRefusalToTheRuntime) {
  result("startDictation");
  // The start still reaches the runtime, with an empty command, instead of being refused by the
  // dispatcher.
  EXPECT_EQ(runtime.lastStart.commandTemplate, std::nullopt);
  // "talk" is the mode used when the request names none.
  EXPECT_EQ(runtime.lastMode, "talk");
  // The request's model ids are still passed on without a command.
  result("startDictation", R"({"modelId": "parakeet", "asrRuntimeId": "aurelo"})");
  EXPECT_EQ(runtime.lastStart.commandTemplate, std::nullopt);
  EXPECT_EQ(runtime.lastStart.asrModelId, "parakeet");
  EXPECT_EQ(runtime.lastStart.asrRuntimeId, "aurelo");
}

TEST_F(ModelMethodsTest, SpeedTestNeedsTheRequestedModelItself) {
  const std::string notReady = "That speech model isn't installed and ready on this computer.";
  EXPECT_EQ(error("measureSpeechSpeed"), notReady);
  // An installed list does not stand in for "modelId", even when it holds exactly one model.
  EXPECT_EQ(error("measureSpeechSpeed", R"({"installedModelIds": ["parakeet"]})"), notReady);
  overrideSpeech("asr {audio} {output}", "sphinx", "pocketsphinx");
  EXPECT_EQ(error("measureSpeechSpeed", R"({"modelId": "parakeet"})"), notReady);  // the override is another model
  // All three refusals come before any background work is queued.
  EXPECT_EQ(jobs.pending(), 0u);
}

// The events a subscriber receives while the main queue is drained.
class EventReader {
 public:
  // The hub takes over the first end of the pair and the reader keeps the second. Create the
  // reader before sending the request, or the first events can be missed.
  explicit EventReader(AgentConnectionHub& hub) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_.reset(pair[1]);
    hub.adopt(foundation::UniqueFd(pair[0]), {.ok = true});
  }
  // Returns every matching event since construction, not just the new ones, so callers can wait
  // for a total. Lines with other event names are consumed and dropped, so use one reader for one
  // name.
  std::vector<JSONValue> events(const std::string& name) {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending_.append(buffer, n);
    std::size_t newline;
    // A read can end in the middle of a line. Only text up to a newline is parsed; the rest stays
    // in pending_ until a later call completes it.
    while ((newline = pending_.find('\n')) != std::string::npos) {
      JSONValue line = foundation::parseJSON(pending_.substr(0, newline));
      pending_.erase(0, newline + 1);
      if (line.member("event") && *line.member("event") == JSONValue(name)) seen_.push_back(*line.member("data"));
    }
    return seen_;
  }

 private:
  foundation::UniqueFd fd_;
  std::string pending_;
  std::vector<JSONValue> seen_;
};

TEST_F(ModelMethodsTest, SpeedTestReportsItsPhasesUnderOneMeasurementId) {
  const auto script = tempHome.root() / "fake-asr";
  support::writeText(script, "#!/bin/sh\necho 'hello there' > \"$1\"\n");
  // The command names the script by its path, so the shell can run it only with the execute bit
  // set.
  chmod(script.c_str(), 0755);
  overrideSpeech(script.string() + " {output}", "fake", "fake-runtime");
  EventReader reader(hub);

  JSONValue reply = result("measureSpeechSpeed", R"({"modelId": "fake"})");
  EXPECT_EQ(*reply.member("status"), JSONValue("prepared"));
  EXPECT_EQ(*reply.member("message"), JSONValue("Testing speed on this computer."));
  // The request gave no "measurementId", so the reply has to carry a newly made one. The events
  // are matched against it below.
  const JSONValue id = *reply.member("recordId");
  ASSERT_FALSE(id.asString()->empty());

  std::vector<JSONValue> events;
  // The measurement runs elsewhere while its events arrive through the main queue, so each poll
  // has to drain the queue before it reads the socket.
  support::waitUntil([&] {
    mainQueue.drain();
    events = reader.events("speechSpeed");
    return events.size() == 3;
  });
  std::vector<std::string> phases;
  for (const auto& e : events) {
    phases.push_back(*e.member("phase")->asString());
    EXPECT_EQ(*e.member("measurementId"), id);
    EXPECT_EQ(*e.member("modelId"), JSONValue("fake"));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "testing", "measured"}));
  const JSONValue& measured = events.back();
  // Two runs, because "fake-runtime" is an ordinary command and has no warm-up pass.
  EXPECT_EQ(measured.member("runs")->asArray()->size(), 2u);
  EXPECT_NE(measured.member("seconds"), nullptr);
  EXPECT_NE(measured.member("clipSeconds"), nullptr);
  // The recognised text is kept out of the event.
  EXPECT_EQ(measured.member("transcript"), nullptr);
}

TEST_F(ModelMethodsTest, AFailedSpeedTestIsReportedOnlyByItsEvent) {
  const auto script = tempHome.root() / "quiet-asr";
  // The script succeeds but leaves an empty file, so the failure comes from the missing transcript
  // and not from an exit status.
  support::writeText(script, "#!/bin/sh\n: > \"$1\"\n");
  chmod(script.c_str(), 0755);
  overrideSpeech(script.string() + " {output}", "quiet", "fake-runtime");
  EventReader reader(hub);
  JSONValue reply = result("measureSpeechSpeed", R"({"modelId": "quiet", "measurementId": "m-7"})");
  // An id supplied by the caller is used as it is. The request itself succeeds, because the
  // failure is not known yet when the reply is sent.
  EXPECT_EQ(*reply.member("recordId"), JSONValue("m-7"));
  std::vector<JSONValue> events;
  support::waitUntil([&] {
    mainQueue.drain();
    events = reader.events("speechSpeed");
    // Waits for any phase after the first two. A wrong "measured" therefore ends the wait too and
    // fails the check below instead of running into the time limit.
    return !events.empty() && *events.back().member("phase") != JSONValue("preparing") &&
           *events.back().member("phase") != JSONValue("testing");
  });
  EXPECT_EQ(*events.back().member("phase"), JSONValue("failed"));
  EXPECT_EQ(*events.back().member("message"), JSONValue("The test clip came back empty."));
  EXPECT_EQ(*events.back().member("measurementId"), JSONValue("m-7"));
}

}  // namespace
}  // namespace stenor
