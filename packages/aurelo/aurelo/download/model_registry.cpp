#include "aurelo/download/model_registry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "aurelo/shared/app_logger.h"

namespace aurelo {
namespace {

std::mutex& customMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& customBase() {
  static std::optional<std::string> value;
  return value;
}

const AppLogger& logger() {
  static const AppLogger log(AppLogger::defaultSubsystem(), "ModelRegistry");
  return log;
}

// Present counts, even with an empty value.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

net::URL build(const std::string& text) {
  auto url = net::URL::parse(text);
  if (!url) throw ModelRegistry::Error(text);
  return *url;
}

// A proxy setting as it may be logged: everything between the scheme and the
// last "@" replaced by "***". A password may hold "/", "?" or "#" written
// as they are, so where the address's user part ends is not known; the last
// "@" is its latest possible end. Works on the raw text, because a setting
// that is refused need not parse as an address at all.
std::string withoutCredentials(const std::string& value) {
  const auto scheme = value.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = value.rfind('@');
  if (at == std::string::npos || at < start) return value;
  return value.substr(0, start) + "***" + value.substr(at);
}

std::optional<ProxyDictionary> parseProxyURL(const std::string& value, const std::string& type) {
  const auto url = net::URL::parse(value);
  if (!url || !url->host() || !url->port()) {
    logger().warning("Invalid " + type + " proxy URL: " + withoutCredentials(value));
    return std::nullopt;
  }
  const char* enable;
  const char* proxy;
  const char* port;
  if (type == "HTTPS") {
    enable = proxy_keys::kHTTPSEnable;
    proxy = proxy_keys::kHTTPSProxy;
    port = proxy_keys::kHTTPSPort;
  } else if (type == "HTTP") {
    enable = proxy_keys::kHTTPEnable;
    proxy = proxy_keys::kHTTPProxy;
    port = proxy_keys::kHTTPPort;
  } else {
    return std::nullopt;
  }
  logger().info("Configured " + type + " proxy: " + *url->host() + ":" +
                std::to_string(*url->port()));
  return ProxyDictionary{{enable, true}, {proxy, *url->host()}, {port, *url->port()}};
}

}  // namespace

std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(customMutex());
    if (customBase()) return *customBase();
  }
  if (auto value = variable("REGISTRY_URL")) return *value;
  if (auto value = variable("MODEL_REGISTRY_URL")) return *value;
  return kDefaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(customMutex());
  customBase() = std::move(url);
}

void ModelRegistry::resetBaseURLForTesting() {
  std::lock_guard lock(customMutex());
  customBase().reset();
}

net::URL ModelRegistry::resolveModel(const std::string& repo, const std::string& filePath) {
  return build(baseURL() + "/" + repo + "/resolve/main/" + filePath);
}

net::URL ModelRegistry::resolveDataset(const std::string& repo, const std::string& filePath) {
  return build(baseURL() + "/datasets/" + repo + "/resolve/main/" + filePath);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& repo) {
  return baseURL() + "/datasets/" + repo + "/resolve/main";
}

net::URL ModelRegistry::apiModels(const std::string& repo, const std::string& endpoint) {
  return build(baseURL() + "/api/models/" + repo + "/" + endpoint);
}

net::URL ModelRegistry::apiDatasets(const std::string& repo, const std::string& endpoint) {
  return build(baseURL() + "/api/datasets/" + repo + "/" + endpoint);
}

std::optional<ProxyDictionary> ModelRegistry::configureProxySettings() {
  ProxyDictionary settings;
  for (const auto& [name, type] :
       {std::pair{"https_proxy", "HTTPS"}, std::pair{"http_proxy", "HTTP"}}) {
    if (auto value = variable(name)) {
      if (auto parsed = parseProxyURL(*value, type)) settings.merge(*parsed);
    }
  }
  if (settings.empty()) return std::nullopt;
  return settings;
}

}  // namespace aurelo
