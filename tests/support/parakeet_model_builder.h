#pragma once
// Writes small Parakeet-shaped model folders as ML Programs (preprocessor,
// encoder, prediction network, joint network and the vocabulary file) whose
// outputs follow the input audio in a way the test controls: the "token
// audio" contract.
//
//   - Each 1280-sample encoder frame of the audio carries one value v; the
//     preprocessor averages each frame, the encoder spreads that mean over
//     its width, so every element of encoder frame t holds v(t).
//   - The prediction network writes the token it is fed into every element
//     of its "decoder" output and adds 1 to every LSTM value (so in-place
//     state carry is visible).
//   - The joint network reads k = round(v * kTokenScale) and the last token
//     from the prediction output: it emits k (probability kTokenProbability,
//     duration bin 1) when k > 0 and k differs from the last token, else the
//     blank (probability kBlankProbability, bin 1).
//
// So tokenWaveform({{0, 3}, {100, 4}, {200, 2}}) decodes to the tokens 100
// and 200 at encoder frames 3 and 7. Tokens must stay below the blank id.
//
//   support::ParakeetModelBuilder::write(models / "parakeet-tdt-0.6b-v3",
//                                        support::ParakeetModelBuilder::v3());

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ParakeetModelOptions {
  int hiddenSize = 1024;  // encoder width
  int blankId = 8192;
  int decoderLayers = 2;
  bool fusedEncoder = false;  // the preprocessor gives "encoder" and "encoder_length" itself
  std::string preprocessorFile = "Preprocessor.mlmodelc";
  std::string encoderFile = "Encoder.mlmodelc";
  std::string decoderFile = "Decoder.mlmodelc";
  std::string jointFile = "JointDecisionv3.mlmodelc";
  std::string vocabularyFile = "parakeet_vocab.json";
  std::string vocabularyJson = "{}";  // written as given
  std::set<std::string> omit;         // file names not to write
};

class ParakeetModelBuilder {
 public:
  static constexpr int kTokenScale = 8192;
  static constexpr float kTokenProbability = 0.75f;
  static constexpr float kBlankProbability = 0.5f;
  static constexpr int kSamplesPerFrame = 1280;

  // The settings of the v3 and tdtCtc110m generations.
  static ParakeetModelOptions v3();
  static ParakeetModelOptions tdtCtc110m();

  // Writes every stage not omitted, and the vocabulary, into `folder`.
  static void write(const std::filesystem::path& folder, const ParakeetModelOptions& options);

  // Audio of (token, frames) segments; token 0 is silence.
  static std::vector<float> tokenWaveform(const std::vector<std::pair<int, int>>& segments);
};

}  // namespace support
