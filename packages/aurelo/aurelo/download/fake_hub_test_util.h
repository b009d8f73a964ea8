#pragma once
// Test helper: a model hub on 127.0.0.1 serving repositories from memory
// (tree listings and file bodies), reached through $REGISTRY_URL. Scripted
// routes of the server take precedence, to inject faults.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <mutex>
#include "aurelo/download/model_hub.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace aurelo::testing {

class FakeHub {
 public:
  explicit FakeHub(support::TempHome& home) {
    home.setEnv("REGISTRY_URL", server.baseURL());
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                             "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy"})
      home.setEnv(name, std::nullopt);
    server.setFallback([this](const support::HttpRequest& request) { return answer(request); });
  }

  void addFile(const std::string& repo, const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[repo][path] = content;
  }

  static std::string treeTarget(const std::string& repo, const std::string& dir = "") {
    return "/api/models/" + repo + "/tree/main" + (dir.empty() ? "" : "/" + dir);
  }
  static std::string fileTarget(const std::string& repo, const std::string& path) {
    return "/" + repo + "/resolve/main/" + path;
  }

  support::HttpServer server;

 private:
  support::HttpReply answer(const support::HttpRequest& request) {
    std::lock_guard lock(mu_);
    for (const auto& [repo, files] : files_) {
      const std::string tree = treeTarget(repo);
      if (request.target == tree || request.target.rfind(tree + "/", 0) == 0) {
        const std::string dir = request.target == tree ? "" : request.target.substr(tree.size() + 1);
        return support::HttpReply::ok(listing(files, dir), {{"Content-Type", "application/json"}});
      }
      const std::string prefix = "/" + repo + "/resolve/main/";
      if (request.target.rfind(prefix, 0) == 0) {
        auto it = files.find(request.target.substr(prefix.size()));
        if (it != files.end())
          return support::HttpReply::ok(it->second, {{"ETag", "\"" + std::to_string(it->second.size()) + "\""}});
      }
    }
    return support::HttpReply::withStatus(404, "{\"error\":\"not found\"}");
  }

  // Paths in tests need no JSON escaping.
  static std::string listing(const std::map<std::string, std::string>& files, const std::string& dir) {
    const std::string prefix = dir.empty() ? "" : dir + "/";
    std::string json = "[";
    std::set<std::string> directories;
    auto add = [&json](const std::string& entry) { json += (json.size() > 1 ? "," : "") + entry; };
    for (const auto& [path, content] : files) {
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) {
        add("{\"path\":\"" + path + "\",\"type\":\"file\",\"size\":" + std::to_string(content.size()) + "}");
      } else if (directories.insert(prefix + rest.substr(0, slash)).second) {
        add("{\"path\":\"" + prefix + rest.substr(0, slash) + "\",\"type\":\"directory\"}");
      }
    }
    return json + "]";
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> files_;
};

// Puts the hub's offline mode back as it was when the test leaves, however
// it leaves.
class ScopedOfflineMode {
 public:
  ScopedOfflineMode() : was_(ModelHub::offlineMode()) {}
  ~ScopedOfflineMode() { ModelHub::setOfflineMode(was_); }
  ScopedOfflineMode(const ScopedOfflineMode&) = delete;
  ScopedOfflineMode& operator=(const ScopedOfflineMode&) = delete;

 private:
  bool was_;
};

// Every file below `folder`, relative to it, sorted.
inline std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), folder));
  std::sort(files.begin(), files.end());
  return files;
}

// Serves every file below `published` from `repo`, each at `prefix` + its
// path below `published`.
inline void publishFolder(FakeHub& hub, const std::string& repo, const std::filesystem::path& published,
                          const std::string& prefix = "") {
  for (const auto& file : filesBelow(published))
    hub.addFile(repo, prefix + file.generic_string(), support::readText(published / file));
}

// Makes `cached` what a download of `published` cut off while `cut` was
// arriving leaves: every other file whole, `cut` absent and the first half
// of its bytes in its ".partial" beside it.
inline void cutOffCopy(const std::filesystem::path& published, const std::filesystem::path& cached,
                       const std::filesystem::path& cut) {
  namespace fs = std::filesystem;
  fs::remove_all(cached);
  fs::create_directories(cached.parent_path());
  fs::copy(published, cached, fs::copy_options::recursive);
  const std::string whole = support::readText(published / cut);
  fs::remove(cached / cut);
  support::writeText(cached / (cut.string() + ".partial"), whole.substr(0, whole.size() / 2));
}

}  // namespace aurelo::testing
