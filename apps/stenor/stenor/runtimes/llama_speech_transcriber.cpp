#include "stenor/runtimes/llama_speech_transcriber.h"

#include <string_view>

#include "foundation/text_trimming.h"
#include "stenor/runtimes/llama_speech_chunker.h"
#include "stenor/runtimes/resident_errors.h"

namespace stenor {
namespace {

constexpr int kMaxTokens = 1024;
constexpr double kTimeoutSeconds = 180;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of what "^\s*language\s+[A-Za-z]+\s*\n" matches at the start of
// `text` (a line announcing the language), 0 when nothing does. A plain
// scan: a regular-expression engine that recurses once per character
// overflows the stack on an answer padded with a long run of blanks.
size_t languageLineLength(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (text.substr(at, 8) != "language") return 0;
  at += 8;
  const size_t blanks = at;
  while (at < text.size() && isBlank(text[at])) ++at;
  if (at == blanks) return 0;
  const size_t name = at;
  while (at < text.size() && isLetter(text[at])) ++at;
  if (at == name) return 0;
  size_t end = 0;  // just past the last line break of the blanks after the name
  for (; at < text.size() && isBlank(text[at]); ++at)
    if (text[at] == '\n') end = at + 1;
  return end;
}

}  // namespace

std::string LlamaSpeechTranscriber::cleanAnswer(const std::string& answer) {
  constexpr std::string_view kOpen = "<asr_text>", kClose = "</asr_text>";
  std::string_view rest = answer;
  if (const auto open = rest.find(kOpen); open != std::string_view::npos)
    rest.remove_prefix(open + kOpen.size());
  else
    rest.remove_prefix(languageLineLength(rest));
  std::string text;
  text.reserve(rest.size());
  for (size_t at; (at = rest.find(kClose)) != std::string_view::npos; rest.remove_prefix(at + kClose.size()))
    text += rest.substr(0, at);
  text += rest;
  return foundation::trimmingWhitespaceAndNewlines(text);
}

std::string LlamaSpeechTranscriber::transcribe(const std::filesystem::path& audio, const LlamaSpeechSpec& spec,
                                               const ResidentPreferences& preferences, ResidentLlamaServer& server,
                                               std::stop_token stop) {
  auto chunks = LlamaSpeechChunker::chunks(audio);
  std::string joined;
  for (size_t i = 0; i < chunks.count(); ++i) {
    if (stop.stop_requested())
      throw foundation::PlatformError(foundation::domains::kSystem, 3072, "The transcription was cancelled.");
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
