#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/cancellation_error.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/shell_quote.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Cleanup = DictationPreferences::Cleanup;
using support::readText;
using support::writeText;

// These notes are written out again because the originals are local to the implementation file. A
// change of wording there has to be made here too.
constexpr const char* kUnavailable =
    "Cleanup model unavailable; used fast cleanup. The original transcript is in history.";
constexpr const char* kSmartUnavailable =
    "Smart cleanup needs an installed cleanup model. The original transcript was preserved.";
constexpr const char* kFailed = "Cleanup failed; the original transcript was preserved.";

// Builds the note with the number the user sees, so limitNote(3) holds "3-second limit". A changed
// limit therefore fails the tests that name its seconds.
std::string limitNote(int seconds) {
  return "Cleanup reached its " + std::to_string(seconds) +
         "-second limit; used fast cleanup. The original transcript is in history.";
}

// Sets only the cleanup mode. Formatting follows the default preferences, on which the expected
// texts depend, such as the doubled space that becomes one.
DictationPreferences mode(Cleanup cleanup) {
  DictationPreferences preferences;
  preferences.cleanup = cleanup;
  return preferences;
}

// The outcome of one finishing as text, for table rows.
struct Finished {
  // Set only when finishTranscript returned, so a test must check `error` or this value before it
  // reads through it.
  std::optional<DictationOutput> output;
  std::string error;  // "noSpeech", "cancelled" or a description; empty on success
};

class TranscriptFinishingTest : public support::TempHomeTest {
 protected:
  fs::path transcript() const { return tempHome.root() / "dictation" / "take.txt"; }
  // Has to agree with the name that the command runner derives from the transcript path, or the
  // checks that this file is gone would pass without meaning anything.
  fs::path cleanedFile() const { return tempHome.root() / "dictation" / "take.cleaned.txt"; }

  Finished finish(const std::string& text, Cleanup cleanup, const std::optional<std::string>& command = std::nullopt,
                  const std::optional<ResidentCleanupSpec>& resident = std::nullopt, std::stop_token stop = {},
                  FinishingServices services = {}) {
    // A server passed in by the test is kept. Without useServer() the pointer stays null, which
    // does no harm as long as the test passes no resident model.
    if (!services.cleanupServer) services.cleanupServer = server_.get();
    // `stages` describes the latest call only, so rows of a table don't see each other's stages.
    stages.clear();
    try {
      return {DictationPipeline::finishTranscript(text, mode(cleanup), command, resident, transcript(),
                                                  [this](const std::string& stage) { stages.push_back(stage); },
                                                  stop, services),
              ""};
    } catch (const SpikeError& e) {
      // Only the no-speech case gets a short name; other errors keep their description, so an
      // unexpected one shows up readably in a failed comparison.
      return {std::nullopt, e.errorCase() == SpikeError::Case::noSpeechDetected ? "noSpeech" : e.description()};
    } catch (const dispatch::CancellationError&) {
      return {std::nullopt, "cancelled"};
    } catch (const foundation::Error& e) {
      return {std::nullopt, e.description()};
    }
  }

  // A resident server on the stand-in llama-server, its model file holding `behaviour`.
  ResidentCleanupSpec residentModel(const std::string& name, const std::string& behaviour) const {
    // The name becomes the file name, so rows with different names get separate model files and
    // don't overwrite each other's behaviour.
    const fs::path model = tempHome.root() / "models" / (name + ".gguf");
    writeText(model, behaviour + "\n");
    return {support::binaryDirectory() / "fakes" / "llama-server", model.string(), polisher::CleanupTemplate::qwen3};
  }

  void useServer(std::shared_ptr<dispatch::Clock> clock = nullptr) {
    // An earlier server is stopped before its pointer is replaced, so one test can call this more
    // than once.
    if (server_) server_->stop();
    server_ = ResidentLlamaServer::create("cleanup-finishing", {.clock = std::move(clock), .pollSleeper = nullptr});
    server_->configure(tempHome.root() / "status");
  }

  void TearDown() override {
    // Tests that never called useServer() have no server to stop.
    if (server_) server_->stop();
  }

  std::vector<std::string> stages;

 private:
  std::shared_ptr<ResidentLlamaServer> server_;
};

// The false rows mark the edges of the pattern: a hyphen is no separator, "mm" lacks the "h" that
// the last alternative needs, "hum" has a vowel in the way, and empty text holds no filler. Line
// breaks count as separators, so "uh\num\n" matches.
TEST(FillerOnly, MatchesOnlyFillersBetweenSeparators) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"um, uh.", true},        {"Ummm... hmm!", true}, {"  UH um erm  ", true}, {"hm", true},
      {"uh-huh", false},        {"um hello", false},    {"", false},             {"umbrella", false},
      {", . uh ; : ! ?", true}, {"uh\num\n", true},     {"mm", false},           {"hum", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isFillerOnly(text), expected);
  }
}

// The rows pass an empty command and no resident model, which also shows that an empty string is
// treated as having no command.
TEST_F(TranscriptFinishingTest, ModesWithoutALanguageModel) {
  struct Row {
    std::string name;
    std::string text;
    Cleanup cleanup;
    std::optional<std::string> cleaned;
    std::optional<std::string> note;
    // The default lets rows that succeed leave the error out.
    std::string error = "";
  };
  // An unset cleaned text means that formatting gave back the raw text. The last row has a cleaned
  // text although smart had no model: the filler stays, and only the line break is turned into a
  // space by formatting.
  const std::vector<Row> rows = {
      {"off keeps fillers, formatted", "um,  uh.", Cleanup::off, "um, uh.", std::nullopt},
      {"off with nothing to format", "Hello there.", Cleanup::off, std::nullopt, std::nullopt},
      {"light on fillers only", "um, uh.", Cleanup::light, std::nullopt, std::nullopt, "noSpeech"},
      {"balanced on fillers only", "Umm... uh!", Cleanup::balanced, std::nullopt, std::nullopt, "noSpeech"},
      {"smart on fillers only", "um, uh.", Cleanup::smart, std::nullopt, std::nullopt, "noSpeech"},
      {"light changing nothing", "Hello there.", Cleanup::light, std::nullopt, std::nullopt},
      {"light removes a filler and joins lines", "So um we\nship it", Cleanup::light, "So we ship it", std::nullopt},
      {"balanced falls back to fast cleanup", "So um we ship it", Cleanup::balanced, "So we ship it", kUnavailable},
      {"smart keeps the raw text", "So um we\nship it", Cleanup::smart, "So um we ship it", kSmartUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a file left by the row before could hide that the current row wrote none.
    fs::remove(transcript());
    const Finished result = finish(row.text, row.cleanup, "");
    EXPECT_EQ(result.error, row.error);
    if (row.error.empty()) {
      ASSERT_TRUE(result.output);
      EXPECT_EQ(result.output->rawText, row.text);
      EXPECT_EQ(result.output->cleanedText, row.cleaned);
      EXPECT_EQ(result.output->note, row.note);
    }
    // The transcript file holds the raw text, whatever happened after.
    EXPECT_EQ(readText(transcript()), row.text);
    // The stage is announced only once a model is about to run, which no row here reaches.
    EXPECT_TRUE(stages.empty());
  }
}

// Whatever goes wrong with the command, the raw wording is delivered with the same note. Balanced
// gets no fast cleanup here, as that is kept for a missing model or a passed limit.
TEST_F(TranscriptFinishingTest, CleanupCommandResultsAndFailures) {
  const std::string in = "{input}";
  const std::string out = "{output}";
  struct Row {
    std::string name;
    std::string command;
    Cleanup cleanup;
    std::optional<std::string> cleaned;
    std::optional<std::string> note;
  };
  // In the sh rows the output path is passed as an argument and read as "$1", with the extra "sh"
  // filling $0, so the quoted script never contains the path itself. The byte \377 can't occur in
  // valid UTF-8, which makes reading the output fail.
  const std::vector<Row> rows = {
      {"cleaned text is trimmed and formatted", "/bin/sh -c 'printf \"  So, we ship.\\n\\n\" > \"$1\"' sh " + out,
       Cleanup::smart, "So, we ship.", std::nullopt},
      {"reads the transcript file", "tr a-z A-Z < " + in + " > " + out, Cleanup::balanced, "SO WE SHIP IT",
       std::nullopt},
      {"empty output file", "touch " + out, Cleanup::smart, std::nullopt, kFailed},
      {"only fillers returned", "/bin/sh -c 'echo um. > \"$1\"' sh " + out, Cleanup::smart, std::nullopt, kFailed},
      {"no output file", "true", Cleanup::balanced, std::nullopt, kFailed},
      {"command fails", "/bin/sh -c 'echo broken >&2; exit 7'", Cleanup::smart, std::nullopt, kFailed},
      {"output not UTF-8", "/bin/sh -c 'printf \"\\377\" > \"$1\"' sh " + out, Cleanup::smart, std::nullopt,
       kFailed},
  };
  // Default formatting leaves this text unchanged, so an unset cleaned value proves that the
  // failing rows kept the filler.
  const std::string raw = "so um we ship it";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished result = finish(raw, row.cleanup, row.command);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.output->rawText, raw);
    EXPECT_EQ(result.output->cleanedText, row.cleaned);
    EXPECT_EQ(result.output->note, row.note);
    EXPECT_EQ(stages, std::vector<std::string>{"cleaning"});
    // Checked for the failing rows as well, since the file must go however the run ends.
    EXPECT_FALSE(fs::exists(cleanedFile()));
    EXPECT_EQ(readText(transcript()), raw);
  }
}

TEST_F(TranscriptFinishingTest, CommandTimeLimitsFallBackToFastCleanup) {
  for (const auto& [cleanup, seconds] : {std::pair{Cleanup::balanced, 3}, std::pair{Cleanup::smart, 60}}) {
    SCOPED_TRACE(seconds);
    // A new clock for each row, so the count of sleeps starts from zero.
    dispatch::FakeClock clock;
    // In real time this command would end before smart's 60 seconds; the limit is reached first
    // only because the fake clock runs ahead.
    const Finished result = finish("so um we ship it", cleanup, "sleep 30", std::nullopt, {}, {.clock = &clock});
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.output->cleanedText, "so we ship it");
    EXPECT_EQ(result.output->note, limitNote(seconds));
    // The limit was measured on the injected clock: 25 ms polls up to just
    // past it, then at most a second's polls of the stopped command's grace.
    const auto polls = static_cast<size_t>(seconds * 40 + 1);
    // With 40 polls to a second, balanced must sleep between 121 and 161 times and smart between
    // 2401 and 2441 times.
    EXPECT_GE(clock.sleeps().size(), polls);
    EXPECT_LE(clock.sleeps().size(), polls + 40);
  }
}

TEST_F(TranscriptFinishingTest, PolisherWithTheCompletionToolAsTheCleanupCommand) {
  const fs::path polisher = support::binaryDirectory() / "polisher";
  const fs::path completion = support::buildDirectory() / "fakes" / "llama-completion" / "llama-completion";
  const fs::path model = tempHome.root() / "models" / "qwen.gguf";
  writeText(model, "");
  tempHome.setEnv("FAKE_COMPLETION_OUTPUT", "<think>tidy</think>\n\nSo we ship it.");
  // The paths are quoted for the shell, but {input} and {output} stay bare because
  // finishTranscript fills them in.
  const std::string command = shellQuote(polisher.string()) + " --model " + shellQuote(model.string()) +
                              " --input {input} --output {output} --binary " + shellQuote(completion.string());
  const Finished result = finish("so um we ship it", Cleanup::smart, command);
  ASSERT_EQ(result.error, "");
  // The think block is gone from the delivered text, which shows that the polisher's answer and
  // not the tool's bare output was used.
  EXPECT_EQ(result.output->cleanedText, "So we ship it.");
  EXPECT_EQ(result.output->note, std::nullopt);

  // The output variable is still set, so the exit status alone turns this second run into a
  // failure.
  tempHome.setEnv("FAKE_COMPLETION_EXIT", "2");
  EXPECT_EQ(finish("so um we ship it", Cleanup::smart, command).output->note, kFailed);
}

// Each row offers both a resident model and a command that would leave a marker file. The marker
// is looked for after the last row, so it also shows that a failing server doesn't hand over to
// the command.
TEST_F(TranscriptFinishingTest, ResidentServerIsPreferredOverTheCommand) {
  useServer();
  struct Row {
    std::string name;
    std::string behaviour;
    std::optional<std::string> cleaned;
    std::optional<std::string> note;
  };
  // The first answer still contains a filler, and its removal shows that light cleanup also runs
  // on what the server returns.
  const std::vector<Row> rows = {
      {"answers", "completion=So, um, we ship it.", "So, we ship it.", std::nullopt},
      {"answers nothing usable", "completion=Um.", std::nullopt, kFailed},
      {"server error", "status=500\nreply=overloaded", std::nullopt, kFailed},
      {"exits while loading", "exit=model file is corrupt", std::nullopt, kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished result =
        finish("so um we ship it", Cleanup::balanced, "touch " + (tempHome.root() / "command-ran").string(),
               residentModel(row.name, row.behaviour));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.output->cleanedText, row.cleaned);
    EXPECT_EQ(result.output->note, row.note);
    EXPECT_EQ(stages, std::vector<std::string>{"cleaning"});
  }
  EXPECT_FALSE(fs::exists(tempHome.root() / "command-ran"));
}

TEST_F(TranscriptFinishingTest, ResidentServerPastTheLimitFallsBack) {
  // The load never ends; the fake clock lets the 3 s pass at once.
  useServer(std::make_shared<dispatch::FakeClock>());
  // No clock is passed in the services, because that one is used only for a command; the resident
  // run is timed by the clock given to the server.
  const Finished result =
      finish("so um we ship it", Cleanup::balanced, std::nullopt, residentModel("slow", "load=forever"));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.output->cleanedText, "so we ship it");
  EXPECT_EQ(result.output->note, limitNote(3));
}

TEST_F(TranscriptFinishingTest, CancellationIsNeverAFallback) {
  std::stop_source before;
  before.request_stop();
  // Mode off needs no model and would otherwise succeed, so the result can only come from the
  // check at the start.
  EXPECT_EQ(finish("so um we ship it", Cleanup::off, std::nullopt, std::nullopt, before.get_token()).error,
            "cancelled");
  EXPECT_FALSE(fs::exists(transcript()));

  // Cancelled while the cleanup command runs.
  std::stop_source during;
  const fs::path ready = tempHome.root() / "ready";
  // finish() blocks until the command ends, so it runs on another thread while this one requests
  // the stop.
  auto running = std::async(std::launch::async, [&] {
    // The ready file appears once the command is running, and exec then puts sleep in the shell's
    // place, so no child process is left behind when it is stopped.
    return finish("so um we ship it", Cleanup::smart,
                  "/bin/sh -c " + shellQuote("touch " + ready.string() + "; exec sleep 30"), std::nullopt,
                  during.get_token())
        .error;
  });
  // Without the wait, the stop could arrive before the command starts and test the early check
  // again.
  support::waitUntil([&] { return fs::exists(ready); });
  during.request_stop();
  EXPECT_EQ(running.get(), "cancelled");
  EXPECT_FALSE(fs::exists(cleanedFile()));
}

TEST_F(TranscriptFinishingTest, AnUnwritableTranscriptIsTheWritesError) {
  // A plain file where the folder should be makes the write fail. That write happens outside
  // finishTranscript's own error handling, so its error reaches the caller instead of becoming a
  // note.
  writeText(tempHome.root() / "dictation", "a plain file");  // the transcript's folder
  const Finished result = finish("hello", Cleanup::off);
  EXPECT_FALSE(result.output);
  EXPECT_FALSE(result.error.empty());
}

}  // namespace
}  // namespace stenor
