#pragma once
// The floating-bar preset a "configureTray" request carries, decoded and
// checked before it is stored: the schema, the anchor and mode words, the
// geometry and the appearance ranges. The bar draws whatever is stored, so
// a value outside these ranges never reaches tray-preset.json.
//
// Pure; safe from any thread.

#include <string>

#include "foundation/error.h"
#include "stenor/foundation/tray_preset.h"
#include "stenor/service/contract_parameters.h"

namespace stenor {

// A preset refused by its checks; description() is the reason
// ("unsupported tray anchor", ...).
class TrayPresetRejection : public foundation::Error {
 public:
  explicit TrayPresetRejection(std::string reason) : reason_(std::move(reason)) {}
  std::string description() const override { return reason_; }
  std::string domain() const override { return "Stenor.TrayPreset"; }
  int code() const override { return 1; }

 private:
  std::string reason_;
};

// The preset under the "preset" key, decoded by the stored document's rules
// and checked. Throws TrayPresetRejection ("configureTray requires a preset"
// without one, else the first check that fails) or the decoder's
// DecodingError unchanged.
TrayPreset decodeTrayPreset(const ContractParams& params);

}  // namespace stenor
