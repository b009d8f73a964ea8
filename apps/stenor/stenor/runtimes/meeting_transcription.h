#pragma once
// Meeting transcription: the selected speech command run once with its
// word-timing output switched on, giving a validated timed transcript whose
// text is the tool's plain-text output. Only the speech backend ("aurelo")
// and whisper-cli ("whisper.cpp") give word timings; every other runtime is
// refused before anything runs. Safe from any thread for distinct outputs.

#include <filesystem>
#include <optional>
#include <string>

#include "modelry/timed_transcript.h"

namespace stenor {

namespace MeetingTranscription {

// Throws SpikeError (unsupported runtime, the runner's failures), the file
// system's error, the JSON decoder's error or TimedTranscript::TimingError.
modelry::TimedTranscript process(const std::string& commandTemplate, const std::optional<std::string>& runtime,
                                 const std::filesystem::path& audio, const std::filesystem::path& output);

}  // namespace MeetingTranscription

}  // namespace stenor
