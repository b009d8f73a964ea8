#pragma once
// The log-mel front end of every Sortformer path (the streaming diarizer,
// the offline diarizer and the whole-signal feature loader): 16 kHz,
// 128 bands, a 512-point FFT over 400-sample symmetric windows every 160
// samples, pre-emphasis 0.97, frames not padded to a multiple, and 2^-24
// added before the logarithm. Each call makes a new front end of its own.

#include "aurelo/audio/audio_mel_spectrogram.h"

namespace aurelo::sortformer {

AudioMelSpectrogram sortformerMelSpectrogram();

}  // namespace aurelo::sortformer
