// The recognition pipeline end to end on real parts: speech commands run by
// the shell, the in-process engine on small Parakeet-shaped model folders,
// the audio language model behind the llama-server stand-in, and the timing
// record it leaves in the status folder.
#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "aurelo/asr/asr_error.h"
#include "dispatch/cancellation_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"
#include "support/token_speech.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using Cleanup = DictationPreferences::Cleanup;
using support::readText;
using support::writeText;

// A capture that only reports a failure (or none).
class FailedCapture final : public RuntimeCapture {
 public:
  // The one value that counts is the failure text. The other answers are inert, so a result can be
  // traced to failure() alone.
  explicit FailedCapture(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  void start() override {}
  void stop() override {}
  // process asks for this before recognition: a text ends the run as a socketFailed error, nullopt
  // lets it go on.
  std::optional<std::string> failure() const override { return failure_; }
  std::int64_t normalizedLevel() const override { return 0; }
  std::vector<float> meterBands() const override { return silentMeterBands(); }
  std::optional<std::string> activeInputId() const override { return std::nullopt; }
  std::optional<std::string> lastActiveInputName() const override { return std::nullopt; }
  bool liveRunning() const override { return false; }
  std::int64_t frameCount() const override { return 0; }
  std::shared_ptr<PartialTextSource> partials() const override { return nullptr; }
  void setPartials(std::shared_ptr<PartialTextSource>) override {}

 private:
  std::optional<std::string> failure_;
};

// What one run of the pipeline gave: its output, or its error as text.
struct Processed {
  // Set exactly when process returned. When it is empty, the fields below describe the exception
  // that was thrown instead.
  std::optional<DictationOutput> output;
  std::string error;  // "cancelled", or the error's description
  // What isNoSpeech said of the exception, which is false for a successful run because it is not
  // asked then.
  bool noSpeech = false;
  int code = 0;  // of a foundation::Error
  std::string lastError;  // what the agent shows of the failure
};

// Gives each test its own temporary home and a "talk" dictation named s1, so a test sets only the
// fields it is about. Cleanup starts as off, which keeps the delivered text equal to the
// recognised one until a test chooses otherwise.
class DictationPipelineTest : public support::TempHomeTest {
 protected:
  DictationPipelineTest() {
    dictation.sessionId = "s1";
    dictation.mode = "talk";
    dictation.audioOutput = tempHome.root() / "live-dictation" / "s1.wav";
    dictation.transcriptOutput = tempHome.root() / "live-dictation" / "s1.txt";
    dictation.asrModelId = "model-1";
    dictation.statusDir = tempHome.root() / "status";
    dictation.preferences.cleanup = Cleanup::off;
    fs::create_directories(dictation.audioOutput.parent_path());
    // 16000 zero samples at 16000 Hz make one second of silence. The command tests only pass the
    // path on, while the engine tests record their own sound over this file.
    record(std::vector<float>(16000, 0.0f));
  }

  // Runs the pipeline once and turns its exception into plain values, so tests can compare results
  // without try blocks. The clock and the cleanup server are not given here, so the pipeline fills
  // in its defaults for them.
  Processed process(std::stop_token stop = {}) {
    PipelineServices services;
    services.models = &repository;
    services.speechServer = speechServer.get();
    services.environment = environment;
    // Fixed so that the language "system" resolves to "de" on whatever machine runs the tests.
    services.preferredLanguages = std::vector<std::string>{"de-DE"};
    try {
      return {DictationPipeline::process(dictation, [](const std::string&) {}, stop, services), ""};
    } catch (...) {
      // Kept as a pointer because the same error is used three times: for the no-speech question,
      // for the diagnostic text and for the rethrow below.
      const auto error = std::current_exception();
      Processed failed{std::nullopt, "", DictationPipeline::isNoSpeech(error)};
      failed.lastError = diagnosticMessage(error);
      try {
        // An exception of neither type below is not swallowed: it leaves this helper and fails the
        // test that called it.
        std::rethrow_exception(error);
      } catch (const dispatch::CancellationError&) {
        failed.error = "cancelled";
      } catch (const foundation::Error& e) {
        failed.error = e.description();
        failed.code = e.code();
      }
      return failed;
    }
  }

  // Reads the record of the latest run, so it has to be called before the next process(). It needs
  // dictation.statusDir to be set and throws the parser's or reader's error when the file is
  // unusable.
  foundation::JSONValue timing() const {
    return foundation::parseJSON(readText(*dictation.statusDir / "last-dictation-timing.json"));
  }
  // A missing member and one that is not a string both give "<absent>", so an expectation fails
  // with readable text instead of following a null pointer.
  static std::string text(const foundation::JSONValue& value, const char* key) {
    const auto* member = value.member(key);
    return member && member->asString() ? *member->asString() : "<absent>";
  }
  // Tells a time that was recorded from one that was left out, whatever its value, since real
  // durations differ from run to run.
  static bool has(const foundation::JSONValue& value, const char* key) { return value.member(key) != nullptr; }

  // A Parakeet folder whose vocabulary names token n "wn", and a recording
  // that says `speech`.
  std::string parakeetModel() const {
    // The vocabulary is replaced before the folder is written, which lets a test predict the
    // recognised words from the token numbers it put into the recording.
    auto options = support::ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    const fs::path folder = tempHome.root() / "Models" / "parakeet-v3";
    support::ParakeetModelBuilder::write(folder, options);
    return folder.string();
  }
  // Overwrites the dictation's own recording as mono 16 kHz 16-bit audio. It is const because it
  // changes the file and not the fixture's fields.
  void record(const std::vector<float>& samples) const {
    audio::writeAudioFile(dictation.audioOutput, samples, 1, 16000, audio::AudioFileType::wav16);
  }

  // A llama.cpp speech model folder; its model file tells the stand-in how to answer.
  std::string llamaModel(const std::string& behaviour) const {
    const fs::path folder = tempHome.root() / "Models" / "speech-llm";
    writeText(folder / "model.gguf", behaviour + "\n");
    writeText(folder / "mmproj-model.gguf", "");
    return folder.string();
  }

  ActiveLiveDictation dictation;
  // A repository of the test's own instead of the shared one, so activeUsers() counts nothing but
  // the uses made here.
  AureloModelRepository repository;
  std::shared_ptr<ResidentLlamaServer> speechServer = ResidentLlamaServer::create("speech");
  Environment environment{{"VANTLE_STENOR_LLAMA_SERVER", (support::binaryDirectory() / "fakes" / "llama-server").string()}};
};

TEST_F(DictationPipelineTest, ACommandTemplateRecognisesIntoTheTranscriptFile) {
  // The third argument has spaces on both sides, which shows that only the ends of the whole
  // transcript are trimmed: "path|de|  words  " comes back as "path|de|  words".
  dictation.commandTemplate = "printf '%s|%s|%s' {audio} {language} '  words  ' > {output}";
  struct Row {
    std::optional<std::string> runtime;
    std::string language;
    std::string expectedLanguage;
  };
  // A runtime that is neither aurelo nor llama.cpp, or none at all, falls through to the command
  // template. "auto" resolves to no language code, and the placeholder is then filled with the
  // word "auto"; "system" becomes "de" from the preferred "de-DE".
  const Row rows[] = {
      {std::nullopt, "auto", "auto"},
      {"whisper.cpp", "system", "de"},
      {"Sonobench", "fr", "fr"},
      {"openai-compatible:groq", "auto", "auto"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runtime.value_or("no runtime"));
    dictation.asrRuntimeId = row.runtime;
    dictation.preferences.language = row.language;
    const Processed result = process();
    ASSERT_TRUE(result.output) << result.error;
    EXPECT_EQ(result.output->rawText, dictation.audioOutput.string() + "|" + row.expectedLanguage + "|  words");
    const auto times = timing();
    EXPECT_EQ(text(times, "outcome"), "completed");
    EXPECT_EQ(text(times, "modelId"), "model-1");
    EXPECT_EQ(text(times, "cleanup"), "off");
    EXPECT_TRUE(has(times, "recognitionSeconds"));
    // The wait for a model is recorded by the in-process branch alone; a command has no such
    // separate time.
    EXPECT_FALSE(has(times, "modelWaitSeconds"));
    // Present although cleanup is off, because process times the finishing step in every mode.
    EXPECT_TRUE(has(times, "cleanupSeconds"));
  }
}

TEST_F(DictationPipelineTest, TheTranscriptIsFoundBesideItsNameOrItsAbsenceReported) {
  // whisper-cli's habit: the text goes to the output name with ".txt" added.
  dictation.commandTemplate = "printf ' beside ' > {output}.txt";
  // The command wrote only to "s1.txt.txt". That the text is found shows the reader tries the
  // lengthened name, and the spaces around "beside" are trimmed.
  Processed result = process();
  ASSERT_TRUE(result.output) << result.error;
  EXPECT_EQ(result.output->rawText, "beside");

  // Both names are cleared, otherwise the next run would pick up this run's text and the absence
  // would go unnoticed.
  fs::remove(dictation.transcriptOutput);
  fs::remove(dictation.transcriptOutput.string() + ".txt");
  // This command succeeds and writes nothing, so the error can only come from reading the
  // transcript, not from the exit status.
  dictation.commandTemplate = "true";
  result = process();
  EXPECT_FALSE(result.output);
  EXPECT_EQ(result.code, foundation::codes::kFileNoSuchFile) << result.error;
  // The missing file is named; the domain is the system's, not another platform's.
  EXPECT_EQ(result.lastError,
            "The file " + dictation.transcriptOutput.string() + " doesn't exist. [SystemErrorDomain 4]");
  // A failed run leaves a timing record as well; process writes it before it lets the error out.
  EXPECT_EQ(text(timing(), "outcome"), "failed");

  // With a non-zero exit the command's error output becomes the message, its closing newline
  // included.
  dictation.commandTemplate = "/bin/sh -c 'echo no model >&2; exit 3'";
  EXPECT_EQ(process().error, "socket failed: Local runtime failed: no model\n");
}

TEST_F(DictationPipelineTest, NothingHeardAndRefusedRecordings) {
  // The doubled backslashes reach the shell's printf, which turns them into a newline and a tab.
  // Trimmed, the text is empty, and that is what counts as nothing heard.
  dictation.commandTemplate = "printf '  \\n\\t ' > {output}";
  Processed result = process();
  EXPECT_TRUE(result.noSpeech) << result.error;
  EXPECT_EQ(text(timing(), "outcome"), "failed");

  // A recording the capture gave up on is not recognised at all.
  dictation.commandTemplate = "touch " + (tempHome.root() / "ran").string() + "; printf x > {output}";
  // The command above would leave the file "ran" behind, so its absence proves that the capture's
  // failure is checked before the command is run.
  dictation.capture = std::make_shared<FailedCapture>("Microphone disconnected.");
  EXPECT_EQ(process().error, "socket failed: Microphone disconnected.");
  EXPECT_FALSE(fs::exists(tempHome.root() / "ran"));
  // A capture without a failure lets the following cases get past that check and reach their own
  // refusals.
  dictation.capture = std::make_shared<FailedCapture>(std::nullopt);

  // The runtime is compared in lower case, so "AURELO" selects the in-process engine. No model
  // path is set at this point, hence the request to install one.
  dictation.asrRuntimeId = "AURELO";
  EXPECT_EQ(process().error, "socket failed: Install the local Parakeet model before recording.");
  dictation.asrRuntimeId = "llama.cpp";
  dictation.asrArtifactPath = (tempHome.root() / "no-such-model").string();
  EXPECT_EQ(process().error, LlamaSpeechError::modelIncomplete().description());

  std::stop_source stop;
  stop.request_stop();
  // Back to the command path on purpose: the marker file still missing at the end then shows that
  // the stop was noticed before the command started.
  dictation.asrRuntimeId = std::nullopt;
  EXPECT_EQ(process(stop.get_token()).error, "cancelled");
  EXPECT_EQ(text(timing(), "outcome"), "canceled");
  EXPECT_FALSE(fs::exists(tempHome.root() / "ran"));
}

TEST_F(DictationPipelineTest, TheInProcessEngineRecognisesTheRecording) {
  dictation.asrRuntimeId = "Aurelo";
  dictation.asrArtifactPath = parakeetModel();
  // Spans of token 0 leave no word in the text, so tokens 12 and 7 come out as "w12 w7".
  record(support::ParakeetModelBuilder::tokenWaveform({{0, 3}, {12, 4}, {0, 2}, {7, 3}, {0, 6}}));
  Processed result = process();
  ASSERT_TRUE(result.output) << result.error;
  EXPECT_EQ(result.output->rawText, "w12 w7");
  // The engine itself writes no transcript file; the finishing step puts the text there, as for
  // the other runtimes.
  EXPECT_EQ(readText(dictation.transcriptOutput), "w12 w7");
  const auto times = timing();
  EXPECT_EQ(text(times, "outcome"), "completed");
  EXPECT_TRUE(has(times, "modelWaitSeconds"));
  EXPECT_TRUE(has(times, "recognitionSeconds"));
  // The use of the repository's bundle was given back.
  EXPECT_EQ(repository.activeUsers(), 0);

  // With the model prepared while recording.
  dictation.preparedSpeechModel =
      std::make_shared<PreparedSpeechModel>(dictation.asrArtifactPath, dictation.preferences, repository);
  // This run takes its models from the prepared object instead of asking the repository, and must
  // give the same words.
  result = process();
  ASSERT_TRUE(result.output) << result.error;
  EXPECT_EQ(result.output->rawText, "w12 w7");
  // The fixture declares dictation before repository, so it is destroyed after it. The prepared
  // model was built on that repository and is therefore released here, while the repository still
  // exists.
  dictation.preparedSpeechModel.reset();

  // Silence: nothing heard.
  record(std::vector<float>(16000 * 2, 0.0f));
  // An empty text and the engine's invalidAudioData error both satisfy this, since isNoSpeech
  // accepts either.
  EXPECT_TRUE(process().noSpeech);
}

TEST_F(DictationPipelineTest, TheAudioLanguageModelRecognisesThroughTheResidentServer) {
  dictation.asrRuntimeId = "LLAMA.cpp";
  // The answer opens with a line naming the language. The expected text below lacks that line and
  // the leading space, so both must be removed on the way.
  dictation.asrArtifactPath = llamaModel("transcript=language English\\n Hello from the model.");
  dictation.preferences.memory = DictationPreferences::Memory::release;
  Processed result = process();
  ASSERT_TRUE(result.output) << result.error;
  EXPECT_EQ(result.output->rawText, "Hello from the model.");
  const auto times = timing();
  EXPECT_TRUE(has(times, "recognitionSeconds"));
  EXPECT_FALSE(has(times, "modelWaitSeconds"));
  speechServer->stop();
}

TEST_F(DictationPipelineTest, TheCleanupModeFollowsTheDictationsModeAndCommand) {
  // One sentence tells the levels apart: off keeps the "um", light drops it, and smart delivers
  // the cleanup command's own text.
  dictation.commandTemplate = "printf 'um so this works' > {output}";
  struct Row {
    std::string mode;
    Cleanup chosen;
    std::optional<std::string> cleanupCommand;
    std::string timingWord;
    std::string delivered;
  };
  const std::string cleanup = "printf 'Cleaned.' > {output}";
  // Notes are never cleaned, even with smart chosen. The automatic mode becomes smart only with a
  // command that is not empty, so an empty string and no command both give light. A level chosen
  // outright stays, and light ignores the command.
  const Row rows[] = {
      {"notes", Cleanup::smart, cleanup, "off", "um so this works"},
      {"talk", Cleanup::autoMode, cleanup, "smart", "Cleaned."},
      {"talk", Cleanup::autoMode, std::string(), "light", "so this works"},
      {"talk", Cleanup::autoMode, std::nullopt, "light", "so this works"},
      {"dictate", Cleanup::light, cleanup, "light", "so this works"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode + " " + row.timingWord);
    dictation.mode = row.mode;
    dictation.preferences.cleanup = row.chosen;
    dictation.cleanupCommandTemplate = row.cleanupCommand;
    const Processed result = process();
    ASSERT_TRUE(result.output) << result.error;
    EXPECT_EQ(result.output->deliveredText(), row.delivered);
    EXPECT_EQ(text(timing(), "cleanup"), row.timingWord);
  }

  // Without a status folder nothing is written, and the text is the same.
  fs::remove_all(*dictation.statusDir);
  // The settings of the last row are still in force, so light cleanup must again give "so this
  // works".
  dictation.statusDir.reset();
  const Processed result = process();
  ASSERT_TRUE(result.output);
  EXPECT_EQ(result.output->deliveredText(), "so this works");
}

// Both error types have other cases, so the question is which case an error holds and not only its
// type. A null pointer stands for no error.
TEST(DictationPipelineNoSpeech, OnlyNothingHeardCounts) {
  EXPECT_TRUE(DictationPipeline::isNoSpeech(std::make_exception_ptr(SpikeError::noSpeechDetected())));
  EXPECT_TRUE(DictationPipeline::isNoSpeech(std::make_exception_ptr(aurelo::ASRError::invalidAudioData())));
  EXPECT_FALSE(DictationPipeline::isNoSpeech(std::make_exception_ptr(SpikeError::socketFailed("x"))));
  EXPECT_FALSE(DictationPipeline::isNoSpeech(std::make_exception_ptr(dispatch::CancellationError())));
  EXPECT_FALSE(DictationPipeline::isNoSpeech(nullptr));
}

}  // namespace
}  // namespace stenor
