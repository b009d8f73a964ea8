#pragma once
// Helpers shared by the streaming recognisers' tests: PCM buffers of 16 kHz
// mono samples and streaming a recording in pieces.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_buffer.h"

namespace aurelo::testing {

inline audio::PCMBuffer pcmBuffer(std::span<const float> samples, double rate = 16000) {
  auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(rate), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return std::move(*buffer);
}

// Calls `feed` with consecutive buffers of at most `piece` samples.
template <typename Feed>
void inPieces(const std::vector<float>& samples, size_t piece, Feed&& feed) {
  for (size_t at = 0; at < samples.size(); at += piece) {
    const size_t count = std::min(piece, samples.size() - at);
    feed(pcmBuffer(std::span<const float>(samples.data() + at, count)));
  }
}

// Appends `samples` in pieces on this thread while three threads decode
// and one finishes, over and over; then finishes once more. Returns the
// non-empty texts of all finishes joined by spaces: with every call
// serialised whole, that is the text of the whole recording.
template <typename Recogniser>
std::string finishedTextsUnderContention(Recogniser& recogniser, const std::vector<float>& samples, size_t piece) {
  std::atomic<bool> fed{false};
  std::mutex textsMutex;
  std::vector<std::string> texts;
  std::vector<std::thread> workers;
  for (int k = 0; k < 3; ++k)
    workers.emplace_back([&] {
      while (!fed) recogniser.processBufferedAudio();
    });
  workers.emplace_back([&] {
    while (!fed) {
      std::string text = recogniser.finish();
      std::lock_guard lock(textsMutex);
      if (!text.empty()) texts.push_back(std::move(text));
    }
  });
  inPieces(samples, piece, [&](const audio::PCMBuffer& buffer) { recogniser.appendAudio(buffer); });
  fed = true;
  for (auto& worker : workers) worker.join();
  texts.push_back(recogniser.finish());
  std::string joined;
  for (const std::string& text : texts)
    if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

// Processes `samples` in pieces while another thread resets over and over.
template <typename Recogniser>
void processUnderResets(Recogniser& recogniser, const std::vector<float>& samples, size_t piece) {
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop) recogniser.reset();
  });
  inPieces(samples, piece, [&](const audio::PCMBuffer& buffer) { recogniser.process(buffer); });
  stop = true;
  resetter.join();
}

}  // namespace aurelo::testing
