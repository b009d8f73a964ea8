#pragma once
// HFTreeLister: lists one model repository on the hub, page by page and
// directory by directory, depth first, as a flat list of RemoteFile.
//
// Entries whose path is empty, absolute, or has an empty, "." or ".." part
// are skipped with a warning (a listing must never name a place outside the
// repository folder it is copied into).
//
// The listing is the server's word, so it is bounded: a folder listed twice
// (an entry naming its own folder, or any other cycle), folders nested more
// than kMaxDepth below the start, or more than kMaxPages pages in one call
// end the listing with DownloadError::invalidResponse and an error line that
// says which bound was crossed. A next-page link that repeats a page of the
// same folder only ends that folder's listing, with a warning.
//
// The bearer token goes with the first page of each folder, built from the
// registry; a next-page link goes with it only while it stays on that first
// page's origin (scheme, host, port).
//
// Stateless; a call runs its pages one after another in the calling thread.

#include <cstddef>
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
  // One GET of `page`; `origin` is the first page of the folder being listed.
  using Fetch =
      std::function<std::pair<std::string, net::Response>(const net::URL& page, const net::URL& origin)>;

  static constexpr int kMaxDepth = 32;    // folder levels below the start
  static constexpr int kMaxPages = 1000;  // pages of one call, sub-folders included
  // A page of the hub holds about a thousand entries, some hundred kilobytes.
  static constexpr std::size_t kMaxPageBytes = 16 << 20;

  static std::vector<RemoteFile> listTree(const std::string& repoRemotePath,
                                          const std::string& startingAt, const Include& include,
                                          const Fetch& fetch);

  // One GET per page on `session`, refused in offline mode; the token only
  // on `origin`'s scheme, host and port. A page body over kMaxPageBytes is not
  // read on: the URL-domain error kDataLengthExceedsMaximum.
  static Fetch fetch(const net::Session& session, const DownloadContext& context = {});

  // A listed path that stays inside the repository and is a plain file
  // name: not empty, not absolute, no empty, "." or ".." part, and no
  // control character (C0, DEL or C1: a NUL cuts the name short, a line
  // feed or an escape forges log lines and terminal output).
  static bool isSafeRelativePath(std::string_view path);
};

}  // namespace aurelo
