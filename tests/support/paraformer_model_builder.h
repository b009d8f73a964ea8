#pragma once
// Writes small Paraformer and SenseVoice model folders as ML Programs with
// the real names, shapes and vocabulary forms, whose tokens follow "frame
// speech":
//
//   - Each 960-sample feature frame (60 ms) of the audio holds one constant
//     value: token id / 1024 (0 is silence). The preprocessor ("waveform"
//     [1, N], N a multiple of 960) gives that id in every element of its
//     frame of "features" [1, N / 960, 560]; the encoder gives the frame's
//     id in every element of "enc_out" [1, B, 512].
//   - Paraformer: the CIF predictor weighs the first two frames of each word
//     (a frame whose id differs from the one before) 0.5 each, so every word
//     of at least two frames fires one embedding holding its id; the
//     decoder scores slot k's id 10 and every other 0 for k < tn, the blank
//     beyond.
//   - SenseVoice: the encoder scores each frame's id, after four query frames
//     for language + kSenseVoiceTagBase, the emotion and event tags and
//     textnorm + kSenseVoiceTagBase.
//
// So frameSpeech({{0, 2}, {3, 3}, {4, 2}}) gives "你好" through Paraformer.
//
//   support::ParaformerModelBuilder::write(models / "paraformer-large-zh", {});

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

constexpr int kFrameSpeechSamples = 960;
constexpr int kSenseVoiceTagBase = 40;

// Audio of (token id, frames) segments; id 0 is silence.
std::vector<float> frameSpeech(const std::vector<std::pair<int, int>>& segments);

struct FrameModelOptions {
  bool preprocessorGivesFeatures = true;
  int featureWidth = 560;             // of "features"
  bool encoderGivesOutput = true;     // "enc_out" / "ctc_logits"
  bool cifGivesAlphas = true;
  int cifWeights = 0;                 // 0: one weight per frame, else only this many
  bool decoderGivesLogits = true;
  std::string vocabularyJson;         // empty: the family's own (see below)
  std::set<std::string> omit;         // file names not to write
};

class ParaformerModelBuilder {
 public:
  // Both precisions' encoders and decoders, the preprocessor, the CIF
  // predictor and vocab.json (an array: "<blank>", "<s>", "</s>", then 你 好
  // 世 界 as ids 3 to 6 and "\u2581ok" as 7).
  static void write(const std::filesystem::path& folder, const FrameModelOptions& options);
  static std::string preprocessorProgram(const FrameModelOptions& options);
};

class SenseVoiceModelBuilder {
 public:
  // The preprocessor, the encoder of each precision and vocab.json (an
  // object: "\u2581hello" 3, "\u2581world" 4, 你 5, 好 6, "<|open" 7, and
  // tags from kSenseVoiceTagBase: "<|auto|>" 40, "<|zh|>" 43, "<|en|>" 44,
  // "<|NEUTRAL|>" 50, "<|Speech|>" 51, "<|withitn|>" 54, "<|woitn|>" 55).
  static void write(const std::filesystem::path& folder, const FrameModelOptions& options);
};

}  // namespace support
