#pragma once
// Writes small streaming-recogniser model folders as ML Programs (the
// Parakeet end-of-utterance and the English Nemotron families) whose outputs
// follow the input audio in a way the test controls: "tone speech".
//
//   - Token k (1 ≤ k ≤ kToneTokens) is a sine at the centre frequency of mel
//     band toneBand(k); silence is token 0. toneSpeech() writes them in
//     units of kToneUnitSamples (80 ms), so every encoder frame of every
//     chunk size lies inside one tone.
//   - The recogniser computes the log-mel features itself. The encoder
//     takes one mel frame from the middle of each encoder frame, finds its
//     loudest band and maps it to the token k whose band it is (or is next
//     to), else 0; it writes k + 1 into every element of that encoder frame
//     (never zero, so the Nemotron load probe sees output). Each cache
//     output is its cache input plus one; the end-of-utterance encoder's
//     "new_pre_cache" is the chunk's last pre-cache frames.
//   - The prediction network writes the token it is fed into every element
//     of its output step and adds 1 to every LSTM value.
//   - The joint network emits k when k > 0 and k differs from the last
//     token, else the blank. The end-of-utterance joint emits the
//     end-of-utterance token 1024 instead for a silent frame once anything
//     has been said (the last token is not the blank), as the real model
//     keeps predicting it through the silence after an utterance.
//   - A "chatty" joint instead emits k after the blank and last + 1 after
//     any other token for as long as a tone sounds, so every step of a
//     frame emits: the decoders' per-frame symbol limits show.
//
// So toneSpeech({{3, 2}, {0, 1}, {5, 3}}) decodes to the tokens 3 and 5.
//
//   support::StreamingModelBuilder::writeEou(models / "160ms", support::eouModel(160));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

constexpr int kToneTokens = 15;
constexpr int kToneUnitSamples = 1280;

// The mel band of token k, 4 bands apart from its neighbours.
int toneBand(int token);
// Audio of (token, units) segments; token 0 is silence.
std::vector<float> toneSpeech(const std::vector<std::pair<int, int>>& segments);
// Token k is "\u2581w<k>" for k from 1 to kToneTokens.
std::string toneVocabularyJson();
// The text the tokens of toneSpeech() spell with toneVocabularyJson().
std::string toneText(const std::vector<std::pair<int, int>>& segments);

struct EouModelOptions {
  int melFrames = 17;           // mel frames of one chunk
  int preCacheSize = 16;
  int melFramesPerOutput = 4;   // mel frames of one encoder frame
  int hiddenSize = 512;
  bool writeFused = true;       // decoder_joint_decision_fused.mlmodelc
  bool chatty = false;
  std::set<std::string> omit;   // file names not to write
};

// The geometry of the 160, 320 (630 ms window) or 1280 ms model.
EouModelOptions eouModel(int chunkMs);

struct NemotronModelOptions {
  int chunkMelFrames = 56;
  int preEncodeCache = 9;
  int chunkMs = 560;
  int encoderDim = 64;
  int decoderHidden = 32;
  int decoderLayers = 2;
  int blankIdx = 1024;
  std::vector<int64_t> cacheChannelShape{1, 2, 7, 16};
  std::vector<int64_t> cacheTimeShape{1, 2, 16, 4};
  bool writeFused = false;  // decoder_joint.mlmodelc
  bool chatty = false;
  bool zeroEncoder = false;  // "encoded" all zeros: the load probe must refuse it
  // Written as given instead of the metadata of the fields above.
  std::optional<std::string> metadataJson;
  std::set<std::string> omit;
};

// The geometry of a model of 2240, 1120 or 560 ms chunks (small caches and
// widths; the chunk geometry of the real models).
NemotronModelOptions nemotronModel(int chunkMs);

// The multilingual family: the same tone speech, with a prompt input and an
// encoder projection [1, T, 640] (every element of a frame token + 1), the
// decoding models the options name, and a vocabulary in which tokens 14 and
// 15 are the language tags "<es>" and "<en>". The batched joint scores K
// projected frames against one prediction with the joint's rule.
struct MultilingualModelOptions {
  int chunkMelFrames = 112;
  int preEncodeCache = 9;
  int chunkMs = 1120;
  int encoderDim = 64;
  int decoderLayers = 2;  // the prediction network is 640 wide
  int blankIdx = 1024;
  std::vector<int64_t> cacheChannelShape{1, 2, 7, 16};
  std::vector<int64_t> cacheTimeShape{1, 2, 16, 4};
  bool stateful = false;    // the caches live in the encoder's state
  bool projection = true;   // the encoder returns "encoder_proj"
  // Any of decoder, joint, decoder_joint, decoder_joint_argmax,
  // decoder_joint_noencproj, joint_noencproj_batched.
  std::set<std::string> models{"decoder", "joint"};
  int batchWindow = 8;      // K of the batched joint
  bool chatty = false;      // the greedy joints emit on every step of a tone
  std::optional<std::string> metadataJson;
  std::set<std::string> omit;
};

inline constexpr int kSpanishTag = 14;
inline constexpr int kEnglishTag = 15;

// "\u2581w<k>" for k below 14, "<es>", "<en>", and "<blank>" at `blank`.
std::string multilingualVocabularyJson(int blank);

class StreamingModelBuilder {
 public:
  // streaming_encoder, decoder, joint_decision, the fused model and vocab.json.
  static void writeEou(const std::filesystem::path& folder, const EouModelOptions& options);
  // metadata.json, encoder/encoder_int8, decoder, joint, the fused model
  // and tokenizer.json.
  static void writeNemotron(const std::filesystem::path& folder, const NemotronModelOptions& options);
  // metadata.json, encoder and the named decoding models (compiled
  // bundles), tokenizer.json.
  static void writeMultilingual(const std::filesystem::path& folder, const MultilingualModelOptions& options);
  // The multilingual prediction network as a model package
  // ("decoder.mlpackage"), which loaders compile on the device.
  static void writeMultilingualDecoderPackage(const std::filesystem::path& folder,
                                              const MultilingualModelOptions& options);
};

}  // namespace support
