#pragma once
// TtsConstants: engine-wide synthesis defaults for clients.

namespace aurelo {

struct TtsConstants {
  // A voice of the Kokoro synthesiser.
  static constexpr const char* recommendedVoice = "af_heart";
};

}  // namespace aurelo
