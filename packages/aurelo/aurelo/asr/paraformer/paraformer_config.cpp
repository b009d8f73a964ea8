#include "aurelo/asr/paraformer/paraformer_config.h"

#include "aurelo/asr/bundled/frame_features.h"

namespace aurelo {

int ParaformerConfig::pickEncoderBucket(int frames) { return pickBucket(encoderBuckets, frames); }

}  // namespace aurelo
