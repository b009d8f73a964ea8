/*
 * Chooses the encoder's input length for a frame count from the bucket table.
 */
#include "aurelo/asr/paraformer/paraformer_config.h"

#include "aurelo/asr/fixed_shape_bundles/frame_features.h"

namespace aurelo {

int ParaformerConfig::pickEncoderBucket(int frames) { return pickBucket(encoderBuckets, frames); }

}  // namespace aurelo
