#pragma once
// Runs speech, cleanup and rewrite command templates. Each runner fills the
// template's placeholders with shell-quoted values in one pass (see
// fillPlaceholders), runs the line with /bin/zsh as a login shell ("-lc"),
// blocks until the child ends (no time limit) and returns the file the
// command wrote. The runners share no state; runs with different output
// paths may proceed in parallel. The child is always reaped.
//
// Errors: SpikeError (noSpeechDetected, socketFailed, cleanupCommandFailed)
// or foundation::PlatformError for file-system and launch failures.

#include <filesystem>
#include <optional>
#include <string>

namespace stenor {

namespace fs = std::filesystem;

inline constexpr const char* kLoginShell = "/bin/zsh";

// `output` when that file exists, else `output` + ".txt" when that does,
// else throws the missing-file PlatformError naming `output`.
fs::path resolveTranscriptOutput(const fs::path& output);

// What a transcript of only white space means to the caller: no speech (the
// dictation pipeline and most callers), or an empty text to keep (the
// transcribe command saves and prints it as such).
enum class BlankTranscript { noSpeech, keep };

// Which part of its log the error of a failed speech command quotes: the
// first 800 characters (the agent), or the last 800, where a tool's own
// complaint comes after its start-up chatter (the one-shot commands).
enum class LogExcerpt { head, tail };

// Placeholders {audio}, {output}, {language}. The child's output and errors
// go to "<output>.runtime.log", which never outlives the call.
fs::path runTranscriptionCommand(const std::string& commandTemplate, const fs::path& audio, const fs::path& output,
                                 const std::string& language, BlankTranscript blank = BlankTranscript::noSpeech,
                                 LogExcerpt excerpt = LogExcerpt::head);

// Placeholders {input}, {output}. The child shares the agent's output streams.
fs::path runCleanupCommand(const std::string& commandTemplate, const fs::path& transcript, const fs::path& output);

// Placeholders {input}, {output}, {mode}, {custom_prompt} ('' when absent).
fs::path runRewriteCommand(const std::string& commandTemplate, const fs::path& input, const fs::path& output,
                           const std::string& mode, const std::optional<std::string>& customPrompt);

}  // namespace stenor
