/*
 * Decides whether the running bundle can update itself and carries that verdict to JSON and back.
 * `updateConfiguration` judges only its arguments, and `currentUpdateConfiguration` feeds it the
 * main bundle and the framework's version. The bundle is judged first, then the feed, then the
 * key; the first failure gives the reason, while the other facts are still reported. `toJSON`
 * leaves out absent optional values, and `updateConfigurationFromJSON` reads the same shape,
 * throwing JSONError when a required member is missing or a type is wrong.
 */
#include "stenor/update/update_configuration.h"

#include <cctype>
#include <string_view>

#include "stenor/dictation/desktop_app_activation.h"  // kDesktopBundleIdentifier
#include "update/bundle_information.h"
#include "update/framework.h"

namespace stenor {

namespace {

// Raw length of an Ed25519 public key; in base64 that is 44 characters ending in one "=".
constexpr std::size_t kEdDSAPublicKeyBytes = 32;

// Null when the key is missing. The pointer leads into `info`, so it must not outlive it.
const foundation::JSONValue* lookup(const foundation::JSONObject& info, const std::string& key) {
  const auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

// A value of another type is treated like a missing key, so a malformed entry makes updates
// unavailable instead of throwing.
std::optional<std::string> stringValue(const foundation::JSONObject& info, const std::string& key) {
  const auto* value = lookup(info, key);
  if (!value || !value->asString()) return std::nullopt;
  return *value->asString();
}

// Only spaces and tabs: a line break at either end stays and fails later.
std::string trimSpacesAndTabs(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The decoded length of strict standard base64 (padding required, nothing
// but the 64 letters and "="), or none.
std::optional<std::size_t> base64DecodedLength(std::string_view text) {
  // Empty text passes this test and yields a length of 0, which the caller's comparison with 32
  // then refuses.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Looks only at what precedes the padding, so a "=" further in, or a third one at the end, is
  // refused as a foreign character.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  // 44 characters with one "=" give 44 / 4 * 3 - 1 = 32 bytes.
  return text.size() / 4 * 3 - padding;
}

// Takes an unsigned char because std::isalnum is undefined for the negative values a plain char
// can hold.
bool isURLCharacter(unsigned char c) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// The scheme of `text` when it parses as a URL (RFC 3986 characters only,
// percent signs followed by two hex digits), else none; "" for a relative
// reference.
std::optional<std::string> urlScheme(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isURLCharacter(c)) return std::nullopt;
    // The length test comes first, so a text ending in "%4" is refused without reading past its
    // end.
    if (c == '%' &&
        (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
      return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::string();
  // A colon alone does not make a scheme: in "a/b:c" the slash before it shows a relative
  // reference, so the answer is "".
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::string();
  return std::string(text.substr(0, colon));
}

// The last path component's extension as the platform gives it: the text
// after its last ".", none for a component that only starts with one.
std::string pathExtension(const std::filesystem::path& url) {
  std::filesystem::path last = url.filename();
  // A path ending in a slash has an empty filename; the parent path then ends in the bundle's own
  // name, so "/x/Some.app/" still yields "app".
  if (last.empty()) last = url.parent_path().filename();
  return last.has_extension() ? last.extension().string().substr(1) : std::string();
}

}  // namespace

// Uses nothing but its arguments, so a verdict can be had for any dictionary, path and identifier
// without a real bundle.
UpdateConfiguration updateConfiguration(const foundation::JSONObject& info,
                                        const std::filesystem::path& bundleURL,
                                        const std::optional<std::string>& bundleIdentifier,
                                        const std::optional<std::string>& updaterVersion) {
  std::optional<std::string> feed;
  if (const auto text = stringValue(info, update::kFeedURLKey)) feed = trimSpacesAndTabs(*text);
  const std::string key =
      trimSpacesAndTabs(stringValue(info, update::kPublicEDKeyKey).value_or(""));
  // An absent identifier compares unequal to the constant, so it counts as not being in the
  // bundle.
  const bool inBundle =
      pathExtension(bundleURL) == "app" && bundleIdentifier == kDesktopBundleIdentifier;
  // Malformed base64 gives no length, which is unequal to 32, so one comparison covers both a bad
  // encoding and a wrong size.
  const bool keyOK = base64DecodedLength(key) == kEdDSAPublicKeyBytes;
  const bool httpsFeed = feed && urlScheme(*feed) == "https";

  UpdateConfiguration out;
  // The order sets which reason is shown when several things are wrong: outside the app bundle, a
  // missing feed or key is not mentioned.
  if (!inBundle) {
    out.reason = "Updates need the installed Vantle.app.";
  } else if (!httpsFeed) {
    out.reason = std::string("This build has no HTTPS update feed (") + update::kFeedURLKey + ").";
  } else if (!keyOK) {
    out.reason =
        std::string("This build has no EdDSA update key (") + update::kPublicEDKeyKey + ").";
  } else {
    out.available = true;
    out.reason = "Updates are signed and checked against " + *feed + ".";
  }
  out.bundlePath = bundleURL.string();
  // Feed and key state are filled in whatever the verdict. The feed is the trimmed text even when
  // it was refused as not HTTPS, and absent only if the dictionary has no string for it.
  out.feedURL = feed;
  out.publicKeyConfigured = keyOK;
  const auto* automatic = lookup(info, update::kAutomaticChecksKey);
  // `asBool` returns a pointer, so both it and the lookup are tested before reading. A missing key
  // or a value that is not a Boolean means off.
  out.automaticChecks = automatic && automatic->asBool() && *automatic->asBool();
  out.currentVersion = stringValue(info, "CFBundleShortVersionString");
  out.currentBuild = stringValue(info, "CFBundleVersion");
  out.updaterVersion = updaterVersion;
  return out;
}

UpdateConfiguration currentUpdateConfiguration() {
  const update::BundleInformation bundle = update::mainBundleInformation();
  return updateConfiguration(bundle.info, bundle.url, bundle.identifier,
                             update::defaultFramework().version());
}

foundation::JSONValue toJSON(const UpdateConfiguration& configuration) {
  foundation::JSONObject out{{"available", configuration.available},
                             {"reason", configuration.reason},
                             {"bundlePath", configuration.bundlePath},
                             {"publicKeyConfigured", configuration.publicKeyConfigured},
                             {"automaticChecks", configuration.automaticChecks}};
  // Leaves the key out instead of writing a null, because `optionalString` takes only a missing
  // key as "no value".
  const auto optional = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out.emplace(key, *value);
  };
  optional("feedURL", configuration.feedURL);
  optional("currentVersion", configuration.currentVersion);
  optional("currentBuild", configuration.currentBuild);
  optional("updaterVersion", configuration.updaterVersion);
  return out;
}

namespace {

// Throws with the key's name when the member is missing. The reference points into `value` and is
// valid only as long as that is.
const foundation::JSONValue& required(const foundation::JSONValue& value, const char* key) {
  const auto* member = value.member(key);
  if (!member) throw foundation::JSONError(std::string("missing key \"") + key + "\"");
  return *member;
}

bool requiredBool(const foundation::JSONValue& value, const char* key) {
  const auto* flag = required(value, key).asBool();
  if (!flag) throw foundation::JSONError(std::string("\"") + key + "\" is not a Boolean");
  return *flag;
}

std::string requiredString(const foundation::JSONValue& value, const char* key) {
  const auto* text = required(value, key).asString();
  if (!text) throw foundation::JSONError(std::string("\"") + key + "\" is not a string");
  return *text;
}

// Optional means that the key may be missing, not that its type is free: a present member that is
// not a string throws.
std::optional<std::string> optionalString(const foundation::JSONValue& value, const char* key) {
  const auto* member = value.member(key);
  if (!member) return std::nullopt;
  return requiredString(value, key);
}

}  // namespace

// Takes `available` and `reason` as written and does not judge the feed or key again. Unknown
// members are ignored.
UpdateConfiguration updateConfigurationFromJSON(const foundation::JSONValue& value) {
  if (!value.asObject()) throw foundation::JSONError("the update configuration is not an object");
  // Braced initializers run in the order written, so with several bad members the error names the
  // first one in this list.
  return UpdateConfiguration{.available = requiredBool(value, "available"),
                             .reason = requiredString(value, "reason"),
                             .bundlePath = requiredString(value, "bundlePath"),
                             .feedURL = optionalString(value, "feedURL"),
                             .publicKeyConfigured = requiredBool(value, "publicKeyConfigured"),
                             .automaticChecks = requiredBool(value, "automaticChecks"),
                             .currentVersion = optionalString(value, "currentVersion"),
                             .currentBuild = optionalString(value, "currentBuild"),
                             .updaterVersion = optionalString(value, "updaterVersion")};
}

}  // namespace stenor
