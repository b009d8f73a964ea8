#pragma once
// PocketTTSError: the error the PocketTTS synthesiser throws: the generic
// synthesis cases and texts (TTSError's) under its own domain. Immutable
// value.

#include "aurelo/tts/shared/tts_error.h"

namespace aurelo {

inline constexpr char kPocketTTSErrorDomain[] = "Aurelo.PocketTTSError";
using PocketTTSError = BasicTTSError<kPocketTTSErrorDomain>;

}  // namespace aurelo
