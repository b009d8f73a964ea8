#pragma once
// Writes small Parakeet Unified model folders as ML Programs whose outputs
// follow the input audio in a way the test controls: "pulse speech".
//
// The recogniser normalises every mel band over each window it encodes, so
// a model cannot read levels; it can read the order of values within one
// band, which that normalisation never changes. So:
//
//   - Token k (1 ≤ k ≤ kPulseTokens) is a short tone burst in the carrier
//     band kPulseBand, centred on mel frame k of each 1280-sample encoder
//     frame (a frame's mel frames are 160 samples apart); silence is token
//     0. Bursts stay inside their encoder frame, so what a frame carries
//     does not depend on where a window starts or ends.
//   - The encoder takes, for each encoder frame, the position of the
//     carrier band's largest value among the frame's 8 mel frames: the
//     burst's position, or 0 for silence (equal values, or only the tail of
//     the burst before it). It writes that position into every element of
//     its output frame, and encoder_length = mel_length / 8.
//   - The prediction network writes the token it is fed into every element
//     of "decoder" and adds 1 to every state value.
//   - The joint emits k (probability kPulseTokenProbability) when k > 0 and
//     k differs from the last token, else the blank (1024, probability
//     kPulseBlankProbability). A "chatty" joint emits k after the blank and
//     last + 1 after any other token for as long as a burst sounds.
//
// So pulseSpeech({{0, 2}, {3, 4}, {0, 1}, {5, 2}}) decodes to the tokens 3
// and 5 at frames 2 and 7, whatever the window geometry.
//
//   support::UnifiedModelBuilder::writeOffline(models / "parakeet-unified-en-0.6b", {});

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

constexpr int kPulseTokens = 7;
constexpr int kPulseBand = 100;
constexpr int kPulseFrameSamples = 1280;
constexpr float kPulseTokenProbability = 0.75f;
constexpr float kPulseBlankProbability = 0.5f;

// Audio of (token, encoder frames) segments; token 0 is silence.
std::vector<float> pulseSpeech(const std::vector<std::pair<int, int>>& segments);
// Token k is "\u2581w<k>" for k from 1 to kPulseTokens.
std::string pulseVocabularyJson();
// The text the tokens of pulseSpeech() spell with pulseVocabularyJson().
std::string pulseText(const std::vector<std::pair<int, int>>& segments);
// Random words over `seconds` of audio (2 to 5 frames each, 1 to 3 silent
// frames after each, never the same word twice in a row) and their text.
std::pair<std::vector<std::pair<int, int>>, std::string> pulseWords(int seconds, unsigned seed);

struct UnifiedModelOptions {
  int encoderWidth = 8;
  int decoderWidth = 16;
  bool chatty = false;
  bool jointGivesProbability = true;
  bool jointGivesTokenId = true;  // else its token output is named "token"
  bool encoderGivesLength = true;
  bool decoderGivesState = true;
  std::string vocabularyJson = pulseVocabularyJson();
  std::set<std::string> omit;  // file names not to write
};

class UnifiedModelBuilder {
 public:
  // The offline encoder of the precision ("int8" or "fp16"), the
  // prediction network, the joint, vocab.json and metadata.json.
  static void writeOffline(const std::filesystem::path& folder, const UnifiedModelOptions& options,
                           const std::string& precision = "int8");
  // The streaming encoder of one geometry (left, chunk and right frames).
  static void writeStreaming(const std::filesystem::path& folder, int left, int chunk, int right,
                             const UnifiedModelOptions& options, const std::string& precision = "int8");
  // One model each, for decoder tests.
  static void writeEncoder(const std::filesystem::path& folder, int melFrames, const UnifiedModelOptions& options);
  static void writeDecoder(const std::filesystem::path& folder, const UnifiedModelOptions& options);
  static void writeJoint(const std::filesystem::path& folder, const UnifiedModelOptions& options);
};

}  // namespace support
