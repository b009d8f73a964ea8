#pragma once
// Writes small CTC keyword-spotting model folders as ML Programs: the
// mel-spectrogram model, the audio encoder with its CTC head, "vocab.json"
// and a BPE "tokenizer.json", with the real models' names, shapes and types.
// What they compute follows the "token audio" of parakeet_model_builder.h:
//
//   - The mel model averages each 1280-sample frame of its 240000 samples
//     ("melspectrogram_features" [1, 1, 188]; "mel_length" the frames that
//     hold real samples).
//   - The encoder reads each frame's code k = round(mean * kCodeScale), the
//     same number a Parakeet folder reads as its token, and gives the
//     frame the scores of row k of `codeScores` (the last row for codes past
//     it). Code 0 is silence.
//
// So the same audio feeds both recognisers: a test picks what the Parakeet
// folder's vocabulary calls each code and what CTC classes the code scores,
// and keywords appear in the CTC log-probabilities at known frames.
//
//   support::CtcModelOptions options;
//   options.pieces = {"<unk>", "\u2581a", "b"};          // blank is class 3
//   options.codeScores = {peak(4, 3), peak(4, 1), peak(4, 2)};
//   support::CtcModelBuilder::write(models / "parakeet-ctc-110m-coreml", options);

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace support {

struct CtcModelOptions {
  std::vector<std::string> pieces;  // token id = position; the blank is the class after the last
  std::vector<std::string> merges;  // the tokenizer's merges, "left right"
  // Raw scores over pieces.size() + 1 classes, one row per audio code.
  std::vector<std::vector<float>> codeScores;
  bool float16Audio = false;      // "audio" declared float16
  bool rankOneAudio = false;      // "audio" [240000] instead of [1, 240000]
  bool classMajorOutput = false;  // scores [1, V, 1, T] instead of [1, T, V]
  std::string scoresName = "ctc_head_raw_output";
  std::string melName = "melspectrogram_features";
  bool melLengthOutput = true;
  std::optional<std::string> vocabularyJson;  // written instead of the pieces' object
  std::set<std::string> omit;                 // file names not to write
};

class CtcModelBuilder {
 public:
  static constexpr int kCodeScale = 8192;  // ParakeetModelBuilder::kTokenScale
  static constexpr int kFrames = 188;      // output frames of one 240000-sample call

  static void write(const std::filesystem::path& folder, const CtcModelOptions& options);

  // Scores over `classes` in which `winner` clearly wins: 0 for it, `others` elsewhere.
  static std::vector<float> peak(int classes, int winner, float others = -12.0f);
};

}  // namespace support
