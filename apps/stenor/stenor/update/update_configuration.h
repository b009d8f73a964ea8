#pragma once
// Whether updates can run in the running bundle, and why or why not.
//
// updateConfiguration() is pure: it judges a bundle's information
// dictionary (the feed address, the EdDSA public key, the automatic-check
// setting and the versions under the key names of update/bundle_information.h)
// together with the bundle's folder and identifier. Updates need the
// installed "Vantle.app" ("io.quorb.vantle.desktop"), an HTTPS feed and a
// key of exactly 32 bytes, so that nothing unsigned or fetched in the clear
// is ever offered.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace stenor {

struct UpdateConfiguration {
  bool available = false;
  std::string reason;
  std::string bundlePath;
  std::optional<std::string> feedURL;  // trimmed, also when rejected
  bool publicKeyConfigured = false;
  bool automaticChecks = false;
  std::optional<std::string> currentVersion;
  std::optional<std::string> currentBuild;
  std::optional<std::string> updaterVersion;

  bool operator==(const UpdateConfiguration&) const = default;
};

UpdateConfiguration updateConfiguration(const foundation::JSONObject& info,
                                        const std::filesystem::path& bundleURL,
                                        const std::optional<std::string>& bundleIdentifier,
                                        const std::optional<std::string>& updaterVersion);

// The configuration of the running program's bundle, with the version of
// update::defaultFramework().
UpdateConfiguration currentUpdateConfiguration();

// The printed form: absent optional fields are left out.
foundation::JSONValue toJSON(const UpdateConfiguration& configuration);

// Reads the printed form back; optional keys may be missing. Throws
// foundation::JSONError naming the key when a required key is missing or of
// another type.
UpdateConfiguration updateConfigurationFromJSON(const foundation::JSONValue& value);

}  // namespace stenor
