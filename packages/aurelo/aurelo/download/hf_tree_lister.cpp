#include "aurelo/download/hf_tree_lister.h"

#include <set>

#include "aurelo/download/download_error.h"
#include "aurelo/download/hf_client.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

const AppLogger& logger() {
  static const AppLogger log(AppLogger::defaultSubsystem(), "HFTreeLister");
  return log;
}

std::string rateLimitMessage(const std::string& startingAt, int status) {
  const std::string what = startingAt.empty() ? "listing files" : "listing files in " + startingAt;
  return "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")";
}

std::vector<foundation::JSONObject> pageEntries(const std::string& body) {
  const foundation::JSONValue json = foundation::parseJSON(body);
  const foundation::JSONArray* array = json.asArray();
  if (!array) throw DownloadError::invalidResponse();
  std::vector<foundation::JSONObject> entries;
  for (const foundation::JSONValue& element : *array) {
    if (!element.asObject()) throw DownloadError::invalidResponse();
    entries.push_back(*element.asObject());
  }
  return entries;
}

const std::string* stringMember(const foundation::JSONObject& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.asString();
}

}  // namespace

bool HFTreeLister::isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath,
                                               const std::string& startingAt,
                                               const Include& include, const Fetch& fetch) {
  net::URL page = ModelRegistry::apiModels(
      repoRemotePath, startingAt.empty() ? "tree/main" : "tree/main/" + startingAt);
  std::vector<RemoteFile> files;
  std::set<std::string> fetched;
  for (;;) {
    fetched.insert(page.absoluteString());
    const auto [body, response] = fetch(page);
    if (response.statusCode == 429 || response.statusCode == 503)
      throw DownloadError::rateLimited(response.statusCode,
                                       rateLimitMessage(startingAt, response.statusCode));
    HFClient::validateJSONResponse(body, startingAt);
    for (const foundation::JSONObject& entry : pageEntries(body)) {
      const std::string* path = stringMember(entry, "path");
      const std::string* type = stringMember(entry, "type");
      if (!path || !type || (*type != "directory" && *type != "file")) continue;
      if (!isSafeRelativePath(*path)) {
        logger().warning("Skipping unsafe path in listing of " + repoRemotePath + ": " + *path);
        continue;
      }
      if (*type == "directory") {
        if (!include(*path, true)) continue;
        std::vector<RemoteFile> below = listTree(repoRemotePath, *path, include, fetch);
        files.insert(files.end(), below.begin(), below.end());
      } else if (include(*path, false)) {
        auto size = entry.find("size");
        const std::int64_t* bytes = size == entry.end() ? nullptr : size->second.asInt();
        files.push_back(RemoteFile{*path, bytes ? *bytes : -1});
      }
    }
    const std::optional<net::URL> next = HFClient::nextPageURL(response);
    if (!next) return files;
    if (fetched.count(next->absoluteString())) {
      logger().warning("Pagination cursor for " + (startingAt.empty() ? "repo root" : startingAt) +
                       " repeats " + next->absoluteString() + "; stopping after " +
                       std::to_string(fetched.size()) + " page(s).");
      return files;
    }
    page = *next;
  }
}

HFTreeLister::Fetch HFTreeLister::fetch(const net::Session& session,
                                        const DownloadContext& context) {
  return [&session, stop = context.stop](const net::URL& url) {
    if (HFClient::offlineMode())
      throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
    return session.data(HFClient::makeRequest(url), stop);
  };
}

}  // namespace aurelo
