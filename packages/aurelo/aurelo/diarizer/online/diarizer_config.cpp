/*
 * Provides one shared default configuration, built on first use.
 */
#include "aurelo/diarizer/online/diarizer_config.h"

namespace aurelo {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
  static const DiarizerConfig config;
  return config;
}

}  // namespace aurelo
