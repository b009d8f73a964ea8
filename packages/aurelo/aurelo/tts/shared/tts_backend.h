#pragma once
// TtsBackend: the synthesis back ends of the engine, in a fixed order.

#include <array>

namespace aurelo {

enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

inline constexpr std::array<TtsBackend, 4> allTtsBackends{TtsBackend::pocketTts, TtsBackend::kokoroAne,
                                                          TtsBackend::styletts2, TtsBackend::supertonic3};

}  // namespace aurelo
