/*
 * Builds the defaults on first call, as a function-local static with thread-safe initialisation.
 */
#include "aurelo/asr/parakeet/tdt_config.h"

namespace aurelo {

const TdtConfig& TdtConfig::defaults() {
  static const TdtConfig config{};
  return config;
}

}  // namespace aurelo
