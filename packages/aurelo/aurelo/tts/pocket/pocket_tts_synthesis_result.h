#pragma once
// Whole-utterance synthesis on top of the frame stream: every frame's samples
// joined in order, optionally de-essed, and wrapped in a WAV image.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_frame_stream.h"
#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"

namespace aurelo {

struct PocketTtsSynthesizer::SynthesisResult {
  std::vector<std::uint8_t> audio;  // RIFF/WAVE: 16-bit PCM, mono, 24 kHz, peak-normalised
  std::vector<float> samples;       // after the optional de-ess step, not normalised
  int frameCount = 0;
  std::optional<int> eosStep;  // never set by whole-utterance synthesis
};

// Reads the stream to its end (its error propagates, with no partial
// result); with deEss, the 80 Hz high-pass and a -3 dB shelf at 6 kHz.
PocketTtsSynthesizer::SynthesisResult synthesisResultFromStream(PocketTtsFrameStream& stream, bool deEss);

}  // namespace aurelo
