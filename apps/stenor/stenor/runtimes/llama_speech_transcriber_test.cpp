#include "stenor/runtimes/llama_speech_transcriber.h"

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// The language line goes only when a line break follows the name: "language English Hi" stays
// whole. In the Chinese row the blanks after the name hold two line breaks; the cut falls behind
// the last one and trimming removes the two spaces left. Without an opening tag, closing tags are
// still removed.
TEST(LlamaSpeechTranscriber, StripsTheModelsFraming) {
  struct Row {
    const char* answer;
    const char* expected;
  } rows[] = {
      {"language English\nHello there.", "Hello there."},
      {"lang: en<asr_text>Hi</asr_text>", "Hi"},
      {"  \n\t ", ""},
      {"Say language English\nagain", "Say language English\nagain"},
      {"<asr_text>a</asr_text> b</asr_text>", "a b"},
      {"\n \tlanguage \n Chinese \r\n\n  \u4f60\u597d", "\u4f60\u597d"},
      {"language English Hi\nthere", "language English Hi\nthere"},
      {"language\nEnglish\nHi", "Hi"},
      {"languageEnglish\nHi", "languageEnglish\nHi"},
      {"language 42\nHi", "language 42\nHi"},
      {"Language English\nHi", "Language English\nHi"},
      {"language English", "language English"},
      {"</asr_text></asr_text>x</asr_text>", "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    EXPECT_EQ(LlamaSpeechTranscriber::cleanAnswer(row.answer), row.expected);
  }
}

// An answer padded with blanks must not take the process down: the agent
// runs this code too.
TEST(LlamaSpeechTranscriber, StripsFramingAfterAMillionBlanks) {
  // A million is far more than one stack frame per character could bear, so a recursive matcher
  // would crash here instead of failing a check.
  const std::string spaces(1'000'000, ' '), newlines(1'000'000, '\n');
  struct Row {
    std::string answer;
    const char* expected;
  } rows[] = {
      {spaces, ""},
      {newlines + "language English\nHello", "Hello"},
      {spaces + "language English" + newlines + "Hello" + spaces, "Hello"},
      {spaces + "language English Hello", "language English Hello"},
      {newlines + "<asr_text>Hi" + spaces + "</asr_text>", "Hi"},
  };
  for (const auto& row : rows) {
    // Traces the expected text, since the answer itself would print a million characters.
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(LlamaSpeechTranscriber::cleanAnswer(row.answer), row.expected);
  }
}

class LlamaSpeechTranscription : public support::TempHomeTest {
 protected:
  // Constant level, so all full windows are equally loud and a recording over 90 s is cut at 90 s.
  fs::path recording(double seconds) {
    const fs::path path = tempHome.root() / "clip.wav";
    audio::writeAudioFile(path, std::vector<float>(static_cast<size_t>(16000 * seconds), 0.1f), 1, 16000,
                          audio::AudioFileType::wav16);
    return path;
  }
  // Only the model file is written; the projector is just a path beside it.
  LlamaSpeechSpec spec(const std::string& behaviour) {
    const fs::path model = tempHome.root() / "models" / "model.gguf";
    support::writeText(model, behaviour);
    return {{.server = support::binaryDirectory() / "fakes" / "llama-server",
             .model = model.string(),
             .mmproj = (tempHome.root() / "models" / "mmproj-model.gguf").string(),
             .contextSize = 4096,
             .cacheRAMMiB = std::nullopt}};
  }
  std::shared_ptr<ResidentLlamaServer> server() {
    auto s = ResidentLlamaServer::create("speech");
    s->configure(tempHome.root() / "status");
    return s;
  }
  static ResidentPreferences release() { return {.memory = ResidentPreferences::Memory::release}; }
};

TEST_F(LlamaSpeechTranscription, JoinsTheCleanedAnswersOfEveryChunk) {
  auto s = server();
  // 100 s of audio makes two chunks; the stand-in answers each the same way.
  const auto text = LlamaSpeechTranscriber::transcribe(recording(100), spec("transcript=language English\\nHello.\n"),
                                                       release(), *s);
  EXPECT_EQ(text, "Hello. Hello.");
  EXPECT_NE(support::readText(tempHome.root() / "models" / "model.gguf.request").find("input_audio"),
            std::string::npos);
  s->stop();
}

TEST_F(LlamaSpeechTranscription, ServerFailuresAndCancellation) {
  auto s = server();
  try {
    LlamaSpeechTranscriber::transcribe(recording(1), spec("status=500\n"), release(), *s);
    ADD_FAILURE();
  } catch (const LlamaSpeechError& e) {
    // Compares the start only, because the server's own message follows the colon.
    EXPECT_EQ(e.description().rfind("The speech model could not transcribe: ", 0), 0u) << e.description();
  }
  std::stop_source stop;
  // Requested before the call, so the check ahead of the first chunk throws and nothing is sent to
  // the server.
  stop.request_stop();
  EXPECT_THROW(LlamaSpeechTranscriber::transcribe(recording(1), spec(""), release(), *s, stop.get_token()),
               foundation::PlatformError);
  s->stop();
}

}  // namespace
}  // namespace stenor
