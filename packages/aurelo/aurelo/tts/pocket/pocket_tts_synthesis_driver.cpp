/*
 * Drains a frame stream into one sample vector, filters it on request, encodes it as WAV and logs
 * the generation time and the audio length. The call blocks until the stream ends, and an
 * exception from the stream leaves before anything is encoded.
 */
#include "aurelo/tts/pocket/pocket_tts_synthesis_driver.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"
#include "aurelo/tts/shared/audio_post_processor.h"

namespace aurelo {
namespace {

std::string twoDecimals(double value) {
  // snprintf cuts a text too long for the buffer instead of overrunning it; 0.126 comes out as
  // "0.13".
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

PocketTtsSynthesizer::SynthesisResult synthesisResultFromStream(PocketTtsFrameStream& stream, bool deEss) {
  const auto start = std::chrono::steady_clock::now();
  PocketTtsSynthesizer::SynthesisResult result;
  while (auto frame = stream.next()) {
    result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
    ++result.frameCount;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  PocketTtsSynthesizer::logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                                      twoDecimals(elapsed.count()) + "s");
  constexpr int rate = PocketTtsConstants::audioSampleRate;
  // Works in place before the encoding below, so the samples and the WAV image both carry the
  // filtered sound.
  if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, float(rate), -3.0f, false);
  result.audio = AudioWAV::data(result.samples, rate, true);
  PocketTtsSynthesizer::logger().info("Audio duration: " + twoDecimals(double(result.samples.size()) / rate) + "s");
  return result;
}

}  // namespace aurelo
