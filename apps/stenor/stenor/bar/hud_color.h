#pragma once
// HUDColor: the dictation bar's colour value, four channels nominally in
// 0...1, with its text form "#RRGGBB" / "#RRGGBBAA" used by the appearance
// file, the contract and the snapshot. In JSON a colour is one string. Text
// and value round-trip exactly for channels that are multiples of 1/255,
// which every colour read from text is. A plain value, safe to share.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

struct HUDColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  // "#" followed by three or six hexadecimal digits, or eight with alpha;
  // spaces and tabs around it are ignored, line breaks are not. Anything else
  // gives no colour.
  static std::optional<HUDColor> fromHexString(std::string_view text);

  // Upper-case "#RRGGBB", with "AA" only when alpha is below 1. Channels are
  // clamped to 0...1 and rounded to the nearest byte, halves away from zero.
  std::string hexString() const;
  // Relative luminance of the sRGB channels; alpha is ignored.
  double luminance() const;
  // The same red, green and blue with `alpha`.
  HUDColor withAlpha(double newAlpha) const { return {red, green, blue, newAlpha}; }

  foundation::JSONValue toJSON() const { return hexString(); }
  // Throws HUDColorDecodingError when the text is no colour, DecodingError
  // when the value is no string.
  static HUDColor fromJSON(const foundation::JSONValue& value, std::string_view key);

  friend bool operator==(const HUDColor&, const HUDColor&) = default;
};

// A colour text that is not one: the data is corrupt.
class HUDColorDecodingError : public DecodingError {
 public:
  HUDColorDecodingError(std::string key, std::string text)
      : DecodingError(std::move(key), "it is not a colour"), text_(std::move(text)) {}
  std::string description() const override { return text_ + " is not a #RRGGBB or #RRGGBBAA color"; }

 private:
  std::string text_;
};

}  // namespace stenor
