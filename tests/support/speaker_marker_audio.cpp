/*
 * Synthesises recordings in which each speaker is a fixed sine tone, finds the mel band where such
 * a tone weighs most, and adds noise at a chosen ratio. markerRecording and markerMelBand read the
 * same frequency table, so the band found for a speaker fits the tone in the samples. Noise goes
 * in last, since addWhiteNoise takes samples of exactly zero for silence when it measures the
 * speech power.
 */
#include "support/speaker_marker_audio.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "support/slaney_mel.h"

namespace support {

std::vector<float> markerRecording(const std::vector<SpeakerTurn>& turns, double seconds, int sampleRate) {
  std::vector<float> samples(size_t(std::lround(seconds * sampleRate)), 0.0f);
  const double edge = 0.005 * sampleRate;
  for (const SpeakerTurn& turn : turns) {
    if (turn.speaker < 0 || size_t(turn.speaker) >= kMarkerFrequencies.size())
      throw std::invalid_argument("no marker for speaker " + std::to_string(turn.speaker));
    const double frequency = kMarkerFrequencies[size_t(turn.speaker)];
    const auto first = size_t(std::max(0L, std::lround(turn.start * sampleRate)));
    const auto last = std::min(samples.size(), size_t(std::lround(turn.end * sampleRate)));
    for (size_t n = first; n < last; ++n) {
      // Distance in samples to the nearer end of the turn. At 16 kHz the edge is 80 samples: gain
      // 0 at the first and last sample, 0.5 at 40 in.
      const double fromEdge = std::min(double(n - first), double(last - 1 - n));
      const double gain = fromEdge >= edge ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * fromEdge / edge);
      samples[n] += float(kMarkerAmplitude * gain * std::sin(2 * M_PI * frequency * double(n) / sampleRate));
    }
  }
  return samples;
}

int markerMelBand(int speaker, int nMels, double sampleRate) {
  const double f = kMarkerFrequencies.at(size_t(speaker));
  const double top = slaneyHzToMel(sampleRate / 2);
  auto edge = [&](int i) { return slaneyMelToHz(top * i / (nMels + 1)); };
  int best = 0;
  double bestWeight = -1;
  for (int band = 0; band < nMels; ++band) {
    const double lower = edge(band), centre = edge(band + 1), upper = edge(band + 2);
    const double rise = (f - lower) / (centre - lower), fall = (upper - f) / (upper - centre);
    const double weight = std::max(0.0, std::min(rise, fall)) * 2 / (upper - lower);
    if (weight > bestWeight) {
      bestWeight = weight;
      best = band;
    }
  }
  return best;
}

void addWhiteNoise(std::vector<float>& samples, double snrDb, unsigned seed) {
  double power = 0;
  size_t voiced = 0;
  for (float s : samples) {
    if (s == 0.0f) continue;
    power += double(s) * s;
    ++voiced;
  }
  // An all-zero recording has no level to set the noise against and stays unchanged.
  if (voiced == 0) return;
  // A full-gain tone of amplitude 0.3 has mean power 0.045, so 10 dB gives a noise variance of
  // 0.0045.
  const double noisePower = power / double(voiced) / std::pow(10.0, snrDb / 10.0);
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, std::sqrt(noisePower));
  for (float& s : samples) s += float(noise(generator));
}

}  // namespace support
