#pragma once
// Recordings of "marked" speakers for the diarization tests: speaker k
// speaks by sounding its own marker tone, kMarkerFrequencies[k], so the
// test models can tell speakers apart by frequency alone and a recording's
// true speaker turns are known exactly.
//
//   auto audio = support::markerRecording({{0, 0.4, 3.2}, {1, 3.6, 6.0}}, 8.0, 16000);
//   support::addWhiteNoise(audio, 10.0, 7);  // 10 dB below the speech

#include <array>
#include <vector>

namespace support {

// Each lies on a bin of a 512-point transform at 16 kHz and at 8 kHz, far
// enough apart that no two share a mel band of the test front ends.
constexpr std::array<double, 4> kMarkerFrequencies{500.0, 1000.0, 2000.0, 3500.0};
constexpr float kMarkerAmplitude = 0.3f;

struct SpeakerTurn {
  int speaker;   // index into kMarkerFrequencies
  double start;  // seconds
  double end;    // seconds
};

// `seconds` of mono audio at `sampleRate`: silence, plus each turn's marker
// tone over the turn (5 ms raised-cosine edges, so a turn change sounds no
// broadband click). Overlapping turns sound both tones.
std::vector<float> markerRecording(const std::vector<SpeakerTurn>& turns, double seconds, int sampleRate);

// The band of an area-normalised Slaney mel filterbank (nMels bands from 0 Hz
// to half the sample rate) that weighs speaker `speaker`'s marker most.
int markerMelBand(int speaker, int nMels, double sampleRate);

// Adds white Gaussian noise whose power is `snrDb` below the mean power of
// the recording's non-silent samples. The same seed gives the same noise.
void addWhiteNoise(std::vector<float>& samples, double snrDb, unsigned seed);

}  // namespace support
