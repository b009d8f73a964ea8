#include "stenor/runtimes/llama_speech_transcriber.h"

#include <regex>

#include "foundation/text_trimming.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/resident_errors.h"

namespace stenor {
namespace {

constexpr int kMaxTokens = 1024;
constexpr double kTimeoutSeconds = 180;

}  // namespace

std::string LlamaSpeechTranscriber::cleanAnswer(const std::string& answer) {
  std::string text = answer;
  if (const auto open = text.find("<asr_text>"); open != std::string::npos) {
    text = text.substr(open + 10);
  } else {
    static const std::regex languageLine("^\\s*language\\s+[A-Za-z]+\\s*\\n");
    text = std::regex_replace(text, languageLine, "", std::regex_constants::format_first_only);
  }
  for (size_t at; (at = text.find("</asr_text>")) != std::string::npos;) text.erase(at, 11);
  return foundation::trimmingWhitespaceAndNewlines(text);
}

std::string LlamaSpeechTranscriber::transcribe(const std::filesystem::path& audio, const LlamaSpeechSpec& spec,
                                               const ResidentPreferences& preferences, ResidentLlamaServer& server,
                                               std::stop_token stop) {
  auto chunks = LlamaSpeechChunker::chunks(audio);
  std::string joined;
  for (size_t i = 0; i < chunks.count(); ++i) {
    if (stop.stop_requested())
      throw foundation::PlatformError(foundation::domains::kCocoa, 3072, "The transcription was cancelled.");
    const auto chunk = *chunks.next();
    std::string answer;
    try {
      answer = server.transcribe(spec.launch, std::string(chunk.begin(), chunk.end()), preferences, kMaxTokens,
                                 kTimeoutSeconds);
    } catch (const ResidentCleanupError& error) {
      const std::string text = error.description();
      throw LlamaSpeechError::runtime(text.empty() ? "llama-server failed" : text);
    }
    const std::string cleaned = cleanAnswer(answer);
    if (cleaned.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += cleaned;
  }
  return joined;
}

}  // namespace stenor
