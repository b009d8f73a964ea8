#pragma once
// A scripted ChunkRecogniser for the chunking tests: it "hears" a known
// token sequence (one word piece per token, global frames) and gives back
// the tokens that fall inside each decoded window, their frames jittered by
// up to one frame, as a real decoder near the same point would. It records
// every window it was asked to decode.
//
// Thread-safe: decodeChunk may run on several workers at once.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "aurelo/asr/parakeet/chunk_processor.h"
#include "dispatch/thread_annotations.h"

namespace aurelo::chunktest {

// A token every few frames over `frames` frames, ids drawn from a large
// vocabulary so that neighbouring tokens rarely repeat.
inline TokenList spokenTokens(int frames, unsigned seed) {
  std::mt19937 random(seed);
  TokenList tokens;
  for (int frame = 2; frame < frames; frame += 2 + static_cast<int>(random() % 4))
    tokens.push_back({1 + static_cast<int>(random() % 900), frame,
                      0.5f + static_cast<float>(random() % 50) / 100, 1});
  return tokens;
}

inline std::vector<int> tokenIds(const TokenList& tokens) {
  std::vector<int> ids;
  for (const auto& t : tokens) ids.push_back(t.token);
  return ids;
}

class ScriptedChunkRecogniser : public ChunkRecogniser {
 public:
  ScriptedChunkRecogniser(TokenList spoken, size_t poolSize)
      : spoken_(std::move(spoken)), poolSize_(poolSize) {
    for (int id = 1; id <= 1000; ++id) vocabulary_[id] = "\xE2\x96\x81w" + std::to_string(id);
  }

  // Runs before each decode on the worker's thread, with the window's first
  // global frame; may block or throw.
  std::function<void(int firstFrame, std::stop_token)> beforeDecode;

  size_t poolSize() const override { return poolSize_; }

  TokenList decodeChunk(size_t worker, const ChunkInference& inference,
                        std::stop_token stop) override {
    const int first = inference.globalFrameOffset + inference.contextFrameAdjustment;
    {
      std::lock_guard lock(mu_);
      windows_.push_back(inference);
      workers_.push_back(worker);
    }
    if (beforeDecode) beforeDecode(first, stop);
    const int from = std::max(first, inference.emitTokensAfterGlobalFrame.value_or(first));
    const int to =
        inference.globalFrameOffset + static_cast<int>((inference.originalLength + 1279) / 1280);
    std::mt19937 jitter(static_cast<unsigned>(first) * 7919u + 17u);
    TokenList heard;
    for (const auto& token : spoken_) {
      if (token.timestamp < from || token.timestamp >= to) continue;
      TokenEntry entry = token;
      entry.timestamp = std::max(0, entry.timestamp + static_cast<int>(jitter() % 3) - 1);
      heard.push_back(entry);
    }
    std::stable_sort(heard.begin(), heard.end(), [](const TokenEntry& a, const TokenEntry& b) {
      return a.timestamp < b.timestamp;
    });
    return heard;
  }

  const Vocabulary& vocabulary() const override { return vocabulary_; }

  std::string convertTokensToText(const std::vector<int>& ids) const override {
    std::string text;
    for (int id : ids) text += " w" + std::to_string(id);
    return text.empty() ? text : text.substr(1);
  }

  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>&) const override {
    std::vector<TokenTiming> timings;
    for (size_t i = 0; i < ids.size(); ++i)
      timings.push_back({" w" + std::to_string(ids[i]), ids[i], timestamps[i] * 0.08,
                         timestamps[i] * 0.08 + 0.08, confidences[i]});
    return timings;
  }

  float calculateConfidence(size_t tokenCount, bool isEmpty,
                            const std::vector<float>&) const override {
    return isEmpty ? 0.1f : static_cast<float>(tokenCount > 0);
  }

  // The windows decoded so far, in the order the decodes began.
  std::vector<ChunkInference> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<size_t> workers() const {
    std::lock_guard lock(mu_);
    return workers_;
  }

 private:
  const TokenList spoken_;
  const size_t poolSize_;
  Vocabulary vocabulary_;
  mutable std::mutex mu_;
  std::vector<ChunkInference> windows_ GUARDED_BY(mu_);
  std::vector<size_t> workers_ GUARDED_BY(mu_);
};

}  // namespace aurelo::chunktest
