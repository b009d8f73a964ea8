/*
 * Builds a whole utterance by pulling frames until the stream yields none, then filtering and
 * encoding the joined samples in that order. An empty stream still passes through every later
 * step, with a frame count of 0.
 */
#include "aurelo/tts/pocket/pocket_tts_synthesis_result.h"

#include <chrono>
#include <string>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"
#include "aurelo/tts/shared/audio_post_processor.h"
#include "foundation/numbers.h"

namespace aurelo {

PocketTtsSynthesizer::SynthesisResult synthesisResultFromStream(PocketTtsFrameStream& stream, bool deEss) {
  const auto start = std::chrono::steady_clock::now();
  PocketTtsSynthesizer::SynthesisResult result;
  while (auto frame = stream.next()) {
    result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
    ++result.frameCount;
  }
  // Taken right after the loop, so the figure covers the wait for frames but not the filtering or
  // encoding.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  PocketTtsSynthesizer::logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                                      foundation::formatFixed(elapsed.count(), 2) + "s");
  constexpr int rate = PocketTtsConstants::audioSampleRate;
  if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, float(rate), -3.0f, false);
  result.audio = AudioWAV::data(result.samples, rate, true);
  // The cast keeps the fraction: 36000 samples at 24 kHz log as 1.50, where integer division would
  // give 1.00.
  PocketTtsSynthesizer::logger().info("Audio duration: " +
                                      foundation::formatFixed(double(result.samples.size()) / rate, 2) + "s");
  return result;
}

}  // namespace aurelo
