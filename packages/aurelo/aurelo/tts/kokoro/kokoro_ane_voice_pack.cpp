/*
 * Loads a voice's style table and cuts out the row that suits a phoneme count. load() turns file
 * bytes into floats and passes them to the constructor, which is where the element count is
 * enforced. slice() does its pointer arithmetic without further checks because it relies on that
 * count.
 */
#include "aurelo/tts/kokoro/kokoro_ane_voice_pack.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "aurelo/tts/kokoro/kokoro_ane_constants.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

constexpr size_t kElements = size_t(KokoroAneConstants::voicePackRows) * KokoroAneConstants::voicePackCols;
constexpr size_t kHalf = KokoroAneConstants::voicePackCols / 2;

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
  if (storage_.size() != kElements)
    throw KokoroAneError::invalidVoicePack("expected " + std::to_string(kElements) + " fp32 elements, got " +
                                           std::to_string(storage_.size()));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) throw KokoroAneError::voicePackMissing(url);
  const std::string bytes = foundation::readRegularFile(url);
  // Tested before the division below, which would silently drop one to three trailing bytes.
  if (bytes.size() % sizeof(float) != 0)
    throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                           " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
  // The machine is little-endian, as the file is.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack::Style KokoroAneVoicePack::slice(long phonemeCount) const {
  // Count 1 maps to row 0 and 510 to row 509; an empty string (0 - 1 = -1) also takes row 0, and
  // 600 takes row 509.
  const long row = std::clamp(phonemeCount - 1, 0L, long(KokoroAneConstants::voicePackRows) - 1);
  const float* base = storage_.data() + size_t(row) * KokoroAneConstants::voicePackCols;
  Style style;
  style.styleTimbre.assign(base, base + kHalf);
  // assign() copies, so the Style does not depend on the pack's lifetime.
  style.styleS.assign(base + kHalf, base + 2 * kHalf);
  return style;
}

}  // namespace aurelo
