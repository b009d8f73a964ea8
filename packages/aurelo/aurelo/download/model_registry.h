#pragma once
// ModelRegistry: where the model registry lives and every address the engine
// requests from it, plus the proxy settings of the hub session.
//
// The base address is, first match wins: the custom value once set, then
// $REGISTRY_URL, then $MODEL_REGISTRY_URL (present counts, even empty), then
// the public hub. It is read afresh on every call and used as given: not
// trimmed, validated or normalised. The builders concatenate text and only
// parse it; nothing is percent-encoded here.
//
// Set the custom base before downloads start; the getter and setter are
// guarded by a lock, so a concurrent read sees the old or the new value.

#include <map>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "foundation/json.h"
#include "net/url.h"

namespace aurelo {

// A proxy dictionary: the network-proxy keys below mapped to their values
// (enable flag true, host text, port integer).
using ProxyDictionary = std::map<std::string, foundation::JSONValue>;

namespace proxy_keys {
inline constexpr const char* kHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kHTTPSPort = "HTTPSPort";
inline constexpr const char* kHTTPEnable = "HTTPEnable";
inline constexpr const char* kHTTPProxy = "HTTPProxy";
inline constexpr const char* kHTTPPort = "HTTPPort";
}  // namespace proxy_keys

class ModelRegistry {
 public:
  // The address text a builder's URL parser refused.
  class Error : public foundation::Error {
   public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    std::string description() const override { return "Invalid URL construction: " + text_; }
    std::string domain() const override { return "Aurelo.ModelRegistry.Error"; }
    int code() const override { return 0; }

   private:
    std::string text_;
  };

  static constexpr const char* kDefaultBaseURL = "https://huggingface.co";

  static std::string baseURL();
  // Overrides both environment variables for the rest of the process.
  static void setBaseURL(std::string url);
  // Returns to the environment lookup; only tests call this.
  static void resetBaseURLForTesting();

  static net::URL resolveModel(const std::string& repo, const std::string& filePath);
  static net::URL resolveDataset(const std::string& repo, const std::string& filePath);
  static std::string resolveDatasetBase(const std::string& repo);
  static net::URL apiModels(const std::string& repo, const std::string& endpoint);
  static net::URL apiDatasets(const std::string& repo, const std::string& endpoint);

  // The proxies named by $https_proxy and $http_proxy (lower case only), each
  // needing a host and an explicit port; absent when neither is usable.
  static std::optional<ProxyDictionary> configureProxySettings();
};

}  // namespace aurelo
