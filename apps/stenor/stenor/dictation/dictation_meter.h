#pragma once
// DictationMeter: the level the dictation bar shows, from each buffer's
// root-mean-square amplitude. The scale runs from -48 dBFS (0) to -14 dBFS
// (1) on a 1.5 power curve; a peak decays with a 70 ms time constant, and
// levels below 0.008 read as 0 (a steady signal below about -46.6 dBFS).
// A plain value; one writer at a time.

namespace stenor {

struct DictationMeter {
  float level = 0;  // 0 to 1

  // The new level after a buffer of `durationSeconds` with amplitude `rms`;
  // also stored in `level`.
  float update(float rms, double durationSeconds);
};

}  // namespace stenor
