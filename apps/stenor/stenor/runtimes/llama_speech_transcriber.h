#pragma once
// Speech through an audio-capable language model: the recording is cut into
// chunks (LlamaSpeechChunker), each chunk is recognised by the resident
// "speech" llama-server one after another, the model's framing is stripped
// from each answer and the answers are joined with single spaces.

#include <filesystem>
#include <stop_token>
#include <string>

#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/resident_llama_server.h"
#include "stenor/runtimes/resident_preferences.h"

namespace stenor {

namespace LlamaSpeechTranscriber {

// The transcript of `audio`; a failure in any chunk fails the whole call.
// Throws the chunker's errors, LlamaSpeechError::runtime for a failing
// server, and PlatformError "cancelled" when `stop` is requested between chunks.
std::string transcribe(const std::filesystem::path& audio, const LlamaSpeechSpec& spec,
                       const ResidentPreferences& preferences, ResidentLlamaServer& server,
                       std::stop_token stop = {});

// One answer without the model's framing: the text after the first
// "<asr_text>", else without a leading "language <Name>" line; every
// "</asr_text>" removed; trimmed.
std::string cleanAnswer(const std::string& answer);

}  // namespace LlamaSpeechTranscriber

}  // namespace stenor
