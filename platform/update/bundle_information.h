#pragma once
// The running bundle's information as the updater reads it: the contents of
// <bundle>/Contents/Info.plist (the bundle found as service::mainBundle()
// finds it), the bundle's folder and its identifier, and the names of the
// three update keys in that dictionary.
// Stateless; reads the file system on every call; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace update {

// The feed address (an HTTPS URL text).
inline constexpr const char* kFeedURLKey = "VantleUpdateFeedURL";
// The EdDSA (Ed25519) public key that signs updates, base64 of 32 bytes.
inline constexpr const char* kPublicEDKeyKey = "VantleUpdatePublicEDKey";
// Whether the updater checks on its own schedule (a Boolean).
inline constexpr const char* kAutomaticChecksKey = "VantleUpdateAutomaticChecks";

struct BundleInformation {
  foundation::JSONObject info;  // empty when the bundle has no readable Info.plist
  std::filesystem::path url;
  std::optional<std::string> identifier;
};

// The information of the bundle at `bundle`.
BundleInformation bundleInformation(const std::filesystem::path& bundle);

// The information of the running program's bundle.
BundleInformation mainBundleInformation();

}  // namespace update
