/*
 * Lists the files of a hub repository by walking its folders depth first, page by page. listTree
 * sets up one Walk, and listFolder and takeEntry call each other on it: the first fetches and
 * checks pages, the second sorts each entry into a file to keep, a folder to enter or something to
 * skip. Page and depth limits and the set of visited folders bound the walk whatever the server
 * answers. The caller supplies the fetch function, normally the one made by HFTreeLister::fetch,
 * which also enforces offline mode.
 */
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

// Converts the whole page before an entry is used, so one element that is not an object refuses
// the page. The objects are copied because the parsed value ends with this function.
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

// Null stands both for a missing key and for a value that is not a string. The pointer refers into
// object and lives no longer than it.
const std::string* stringMember(const foundation::JSONObject& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.asString();
}

// A control character at `at`: C0 or DEL, or C1 in UTF-8 (C2 80 to C2 9F);
// its length in bytes, else 0.
std::size_t controlAt(std::string_view text, std::size_t at) {
  // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass for
  // C0 controls.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// The server's text as it may go into a log line: each control character
// written as "\u{XX}" and a backslash doubled, so nothing it holds can end
// the line or drive a terminal.
std::string shownInLog(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t control = controlAt(text, at);
    if (control == 0) {
      if (text[at] == '\\') out.push_back('\\');
      out.push_back(text[at]);
      continue;
    }
    const auto code = static_cast<unsigned char>(text[at + control - 1]);  // the code point
    out += "\\u{";
    out.push_back(hex[code >> 4]);
    out.push_back(hex[code & 15]);
    out.push_back('}');
    at += control - 1;
  }
  return out;
}

}  // namespace

bool HFTreeLister::isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::size_t at = 0; at < path.size(); ++at)
    if (controlAt(path, at) != 0) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the length is clamped to the rest of the path. Empty parts are
    // refused, which rules out "a//b" and "a/"; a name such as "..a" passes, since only whole
    // parts are compared.
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// One call of listTree: what every folder of it shares.
struct Walk {
  // These references point at listTree's arguments, so a Walk must not outlive that call.
  const std::string& repo;
  const HFTreeLister::Include& include;
  const HFTreeLister::Fetch& fetch;
  std::set<std::string> folders;  // listed so far, the start included
  // Counted over all folders together, not for each one.
  int pages = 0;
  std::vector<RemoteFile> files;
};

// Ends the whole listing and drops the files gathered so far, unlike takeEntry, which leaves out a
// single unsuitable entry.
[[noreturn]] void refuse(const Walk& walk, const std::string& why) {
  logger().error("Refusing the listing of " + walk.repo + ": " + why);
  throw DownloadError::invalidResponse();
}

void listFolder(Walk& walk, const std::string& startingAt, int depth);

void takeEntry(Walk& walk, const foundation::JSONObject& entry, int depth) {
  const std::string* path = stringMember(entry, "path");
  const std::string* type = stringMember(entry, "type");
  if (!path || !type || (*type != "directory" && *type != "file")) return;
  if (!HFTreeLister::isSafeRelativePath(*path)) {
    logger().warning("Skipping unsafe path in listing of " + walk.repo + ": " + shownInLog(*path));
    return;
  }
  if (*type == "file") {
    if (!walk.include(*path, false)) return;
    auto size = entry.find("size");
    const std::int64_t* bytes = size == entry.end() ? nullptr : size->second.asInt();
    // A size of -1 marks a file whose entry has no integer size.
    walk.files.push_back(RemoteFile{*path, bytes ? *bytes : -1});
    return;
  }
  // A folder turned down here is neither recorded nor fetched, so it costs no pages.
  if (!walk.include(*path, true)) return;
  // The start folder is in the set from the beginning, so a listing that names it again is caught
  // as well. The path may be logged as it is, since control characters were refused above.
  if (!walk.folders.insert(*path).second) refuse(walk, "the folder " + *path + " is listed twice");
  // The start folder has depth 0, so folders up to kMaxDepth levels below it are still listed.
  if (depth >= HFTreeLister::kMaxDepth)
    refuse(walk, "folders nest more than " + std::to_string(HFTreeLister::kMaxDepth) +
                     " levels deep at " + *path);
  listFolder(walk, *path, depth + 1);
}

void listFolder(Walk& walk, const std::string& startingAt, int depth) {
  const net::URL first = ModelRegistry::apiModels(
      walk.repo, startingAt.empty() ? "tree/main" : "tree/main/" + startingAt);
  net::URL page = first;
  std::set<std::string> fetched;
  for (;;) {
    // Counted before the fetch, so no request goes out beyond the limit.
    if (++walk.pages > HFTreeLister::kMaxPages)
      refuse(walk, "more than " + std::to_string(HFTreeLister::kMaxPages) + " pages");
    fetched.insert(page.absoluteString());
    // The folder's first address stays the origin for all its pages, so a chain of links cannot
    // move the token to another host step by step.
    const auto [body, response] = walk.fetch(page, first);
    // Checked before the body, because a rate-limit answer may carry an HTML page and would
    // otherwise be reported as markup.
    if (response.statusCode == 429 || response.statusCode == 503)
      throw DownloadError::rateLimited(response.statusCode,
                                       rateLimitMessage(startingAt, response.statusCode));
    HFClient::validateJSONResponse(body, startingAt);
    for (const foundation::JSONObject& entry : pageEntries(body)) takeEntry(walk, entry, depth);
    const std::optional<net::URL> next = HFClient::nextPageURL(response);
    if (!next) return;
    // A link back to a page already read would loop. The folder ends here, but its files are kept
    // and the walk goes on.
    if (fetched.count(next->absoluteString())) {
      logger().warning("Pagination cursor for " + (startingAt.empty() ? "repo root" : startingAt) +
                       " repeats " + shownInLog(next->absoluteString()) + "; stopping after " +
                       std::to_string(fetched.size()) + " page(s).");
      return;
    }
    page = *next;
  }
}

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath,
                                               const std::string& startingAt,
                                               const Include& include, const Fetch& fetch) {
  Walk walk{repoRemotePath, include, fetch, {startingAt}, 0, {}};
  listFolder(walk, startingAt, 0);
  // A member is not moved implicitly on return; without the move the list would be copied.
  return std::move(walk.files);
}

HFTreeLister::Fetch HFTreeLister::fetch(const net::Session& session,
                                        const DownloadContext& context) {
  // The session is held by reference and must outlive the returned function; of the context only
  // stop is kept.
  return [&session, stop = context.stop](const net::URL& url, const net::URL& origin) {
    // Asked again for each page, so going offline during a walk stops it at the next fetch.
    if (HFClient::offlineMode())
      throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
    return session.data(HFClient::makeRequest(url, origin), stop, HFTreeLister::kMaxPageBytes);
  };
}

}  // namespace aurelo
