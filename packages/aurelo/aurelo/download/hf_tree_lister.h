#pragma once
// HFTreeLister: lists one model repository on the hub, page by page and
// directory by directory, depth first, as a flat list of RemoteFile.
//
// Entries whose path is empty, absolute, or has an empty, "." or ".." part
// are skipped with a warning (a listing must never name a place outside the
// repository folder it is copied into).
//
// Stateless; a call runs its pages one after another in the calling thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelo/download/retry_policy.h"
#include "net/http_types.h"
#include "net/session.h"

namespace aurelo {

struct RemoteFile {
  std::string path;        // from the repository root, as listed
  std::int64_t size = -1;  // -1 when the listing gives no integer size
  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

class HFTreeLister {
 public:
  // Asked for every directory (true) and file (false) entry met.
  using Include = std::function<bool(const std::string& path, bool isDirectory)>;
  using Fetch = std::function<std::pair<std::string, net::Response>(const net::URL&)>;

  static std::vector<RemoteFile> listTree(const std::string& repoRemotePath,
                                          const std::string& startingAt, const Include& include,
                                          const Fetch& fetch);

  // One GET per page on `session`, refused in offline mode.
  static Fetch fetch(const net::Session& session, const DownloadContext& context = {});

  // A listed path that stays inside the repository: not empty, not absolute,
  // no empty, "." or ".." part.
  static bool isSafeRelativePath(std::string_view path);
};

}  // namespace aurelo
