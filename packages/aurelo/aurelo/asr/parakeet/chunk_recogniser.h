#pragma once
// How the recogniser front door takes part in long-audio chunking: AsrManager
// defines its transcribeChunked in chunk_recogniser.cpp on top of
// ChunkProcessor, and every chunk's hypothesis becomes chunk token entries
// here.

#include "aurelo/asr/parakeet/chunk_merging.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"

namespace aurelo {

// The tokens of one chunk's hypothesis, paired by position: empty when it
// has no ids or the encoder gave no frames; durations of 0 when their count
// differs. Throws ASRError::processingFailed("Token, timestamp, and
// confidence arrays are misaligned") when ids, timestamps and confidences
// differ in count.
TokenList chunkTokenEntries(const TdtHypothesis& hypothesis, int encoderSequenceLength);

}  // namespace aurelo
