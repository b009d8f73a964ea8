/*
 * Sends an audio file to a configured speech endpoint and saves the text it returns.
 * transcribeEndpoint drives the steps: it finds the provider in the state file, turns its base URL
 * into the request URL, builds the multipart body on disk, looks up the key and uploads. The body
 * and the Content-Type header must carry the same boundary, so one string is passed to both.
 * libcurl's callbacks report back through Transfer and Progress, which upload reads after the
 * transfer to tell a deliberate stop from a network failure. The output file is written last, once
 * the reply has proved usable.
 */
#include "stenor/runtimes/endpoint_transcription.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "foundation/text_units.h"
#include "foundation/tool_table.h"
#include "foundation/unicode.h"
#include "foundation/unique_fd.h"
#include "foundation/uuid.h"
#include "posix/child_process.h"
#include "stenor/foundation/audio_file_check.h"
#include "stenor/foundation/native_state_file.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using foundation::PlatformError;
using foundation::UniqueFd;

// Caps the reply held in memory; the request body is streamed from disk and has no cap here.
constexpr size_t kMaxResponseBytes = 8'000'000;
constexpr size_t kCopyChunk = 1'048'576;
// Limits the connecting phase alone. Once connected, a transfer is ended by UploadIdleWatch, not
// by its total time.
constexpr long kConnectTimeoutSeconds = 300;

std::string trimmed(const std::string& text) { return foundation::trimmingWhitespaceAndNewlines(text); }


// Holds copies of the strings, so it stays valid after the parsed state is gone.
struct ProviderEntry {
  std::string id;
  std::string baseUrl;
};

// The first provider with `providerId`; decode errors are the JSON reader's.
std::optional<ProviderEntry> findProvider(const fs::path& stateFile, const std::string& providerId) {
  // A path the user names: refused when unusable, never moved.
  const foundation::JSONValue state =
      foundation::parseJSON(foundation::readRegularFile(stateFile, NativeStateFile::kReadLimit));
  const auto* providers = state.member("providers");
  if (!providers || !providers->asArray())
    throw foundation::JSONError("The provider state has no \"providers\" list.");
  std::optional<ProviderEntry> found;
  // Goes through the whole list even after a match, so a malformed entry anywhere is an error.
  // With duplicate ids the first one wins.
  for (const auto& provider : *providers->asArray()) {
    const auto* id = provider.member("id");
    const auto* baseUrl = provider.member("baseUrl");
    if (!id || !id->asString() || !baseUrl || !baseUrl->asString())
      throw foundation::JSONError("A provider needs the text values \"id\" and \"baseUrl\".");
    if (!found && *id->asString() == providerId) found = ProviderEntry{*id->asString(), *baseUrl->asString()};
  }
  return found;
}

// Owns one libcurl URL handle. Copying is off because two owners would free the same handle.
class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  CURLU* get() const { return handle_; }
  // Gives nullopt for a part that is absent or cannot be read. libcurl allocates the string, so it
  // is copied and then released with curl_free.
  std::optional<std::string> part(CURLUPart which) const {
    char* value = nullptr;
    if (curl_url_get(handle_, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }

 private:
  CURLU* handle_;
};

// What came back from the endpoint. When tooLarge is set, body holds just the first
// kMaxResponseBytes bytes and must not be parsed as a full reply.
struct Transfer {
  long status = 0;
  std::string body;
  bool tooLarge = false;
};

// idleTooLong records that watchProgress ended the transfer, which libcurl's result code alone
// would not explain.
struct Progress {
  UploadIdleWatch watch;
  bool idleTooLong = false;
};

// A body past the cap ends the transfer at once: the status line has arrived
// by then, and nothing more of the body is wanted.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A reply of exactly 8,000,000 bytes still fits. With 7,999,000 held and 16,384 arriving, the
  // first 1,000 are kept and the transfer stops.
  if (transfer->body.size() + bytes > kMaxResponseBytes) {
    transfer->tooLarge = true;
    transfer->body.append(data, std::min(bytes, kMaxResponseBytes - transfer->body.size()));
    // Any count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR; upload looks
    // for that code together with tooLarge.
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// libcurl calls this about once a second even while nothing moves.
int watchProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* progress = static_cast<Progress*>(user);
  // Both directions are added up, so a slow reply after the upload counts as movement too.
  if (progress->watch.stalled(static_cast<uint64_t>(downloaded) + static_cast<uint64_t>(uploaded))) {
    progress->idleTooLong = true;
    // A non-zero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

// Feeds the body file to libcurl from the descriptor's current position. Returning 0 at the end of
// the file tells libcurl the body is complete; a read error aborts the request rather than sending
// a short body.
size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t n = ::read(fd, buffer, size * count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
  }
}

// A redirect that keeps the method (307, 308) sends the body again: libcurl
// rewinds it through this.
int seekBody(void* user, curl_off_t offset, int origin) {
  const int fd = *static_cast<int*>(user);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// Returns for any HTTP status, leaving its judgement to responseText; it throws when the file
// cannot be opened or the transfer itself fails.
Transfer upload(const std::string& url, const fs::path& bodyFile, const std::string& boundary,
                const std::optional<std::string>& key, dispatch::Clock& clock) {
  UniqueFd body(::open(bodyFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!body) throw PlatformError::fromErrno(errno, "open", bodyFile.string());
  const auto size = static_cast<curl_off_t>(fs::file_size(bodyFile));
  // The callbacks receive a pointer to this variable, so it has to live until the transfer ends.
  // `body` remains the owner that closes the descriptor.
  int fd = body.get();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  if (key) headers = curl_slist_append(headers, ("Authorization: Bearer " + *key).c_str());
  // A header name with nothing after the colon removes the header. Otherwise libcurl may send
  // "Expect: 100-continue" with a large body and wait for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it must stay alive until curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

  Transfer transfer;
  Progress progress{UploadIdleWatch(clock)};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &fd);
  curl_easy_setopt(curl.get(), CURLOPT_SEEKFUNCTION, seekBody);
  curl_easy_setopt(curl.get(), CURLOPT_SEEKDATA, &fd);
  // The known size lets libcurl send a Content-Length; without it the length of a body from a read
  // callback would be unknown.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, size);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // A long meeting on a slow link may take far longer than the limit to go
  // up; only a transfer that stops moving is given up.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Progress calls are off by default; without this line watchProgress would not run and a stalled
  // upload could hang.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
  // Keeps libcurl from using signals, which would affect the whole process and not just this
  // transfer.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, but the bearer header never goes to another host
  // (libcurl drops custom Authorization headers across hosts unless told
  // otherwise), and the audio, which a 307 or 308 sends on, never leaves
  // HTTPS for plain HTTP (only a loopback endpoint speaks HTTP).
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");

  const CURLcode result = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
  // Comes before the error checks because the cap shows up as a write error. The status is already
  // known, and responseText decides what to report.
  if (result == CURLE_WRITE_ERROR && transfer.tooLarge) return transfer;
  // Tested before the general failure, where the abort would read as a mere callback error and not
  // as a timeout.
  if (progress.idleTooLong)
    throw PlatformError(foundation::domains::kURL, foundation::codes::kURLTimedOut,
                        "The request to " + url + " timed out: nothing was sent or received for " +
                            std::to_string(kUploadIdleLimit.count()) + " seconds");
  if (result != CURLE_OK) {
    // No limit on the total time is set, so libcurl's own timeout here stems from the connecting
    // phase.
    const int code = result == CURLE_OPERATION_TIMEDOUT ? foundation::codes::kURLTimedOut : -1;
    throw PlatformError(foundation::domains::kURL, code,
                        std::string("The request to ") + url + " failed: " + curl_easy_strerror(result));
  }
  return transfer;
}

// Checks the status before the size, so an oversized error page is still reported as its HTTP
// status with the start of its text.
std::string responseText(const Transfer& transfer) {
  if (transfer.status < 200 || transfer.status > 299) {
    // The cut at 500 bytes can fall inside a multi-byte character; the repair makes the excerpt
    // valid UTF-8 again.
    const std::string head = foundation::repairUTF8(transfer.body.substr(0, 500));
    throw SpikeError::socketFailed("endpoint transcription returned HTTP " + std::to_string(transfer.status) +
                                   ": " + head);
  }
  const auto unusable = [] { return SpikeError::socketFailed("endpoint returned no usable transcription text"); };
  if (transfer.tooLarge) throw unusable();
  const foundation::JSONValue reply = foundation::parseJSON(transfer.body);
  const auto* text = reply.member("text");
  if (!text || !text->asString()) throw unusable();
  std::string result = trimmed(*text->asString());
  // Text of white space alone counts as no transcription, so no blank file is written for it.
  if (result.empty()) throw unusable();
  return result;
}

// write may accept less than asked: if 1,000,000 of 1,048,576 bytes go out, the loop sends the
// other 48,576. `path` serves the error message alone.
void writeAll(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError::fromErrno(errno, "write", path.string());
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Removes the temporary body file whatever happens after it was made.
struct RemoveOnExit {
  fs::path path;
  // May run while another exception is on its way, so a failed removal is swallowed instead of
  // thrown.
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

// Idle time counts from construction, so a transfer that has yet to move its first byte can stall
// too. The clock is kept by pointer and must outlive the watch.
UploadIdleWatch::UploadIdleWatch(dispatch::Clock& clock) : clock_(&clock), lastMove_(clock.now()) {}

bool UploadIdleWatch::stalled(uint64_t bytesMoved) {
  const auto now = clock_->now();
  // Compares for difference, not growth: a counter that starts again from a lower value also
  // counts as movement.
  if (bytesMoved != bytesMoved_) {
    bytesMoved_ = bytesMoved;
    lastMove_ = now;
    return false;
  }
  // Idle for exactly the limit is not yet stalled; it has to be exceeded.
  return now - lastMove_ > kUploadIdleLimit;
}

// The name goes between double quotes in a part header, so quotes and control characters are
// dropped: a"b<TAB>.wav becomes ab.wav. The result may be empty.
std::string multipartFileName(const fs::path& audio) {
  std::string name = audio.filename().string();
  // A CR or LF would end the header line and let the name write headers of its own.
  std::erase_if(name, [](char c) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass the <
    // 0x20 test; the cast keeps such names whole.
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || byte < 0x20 || byte == 0x7f;
  });
  return name;
}

std::string validatedEndpointURL(const std::string& baseUrl) {
  CurlUrl url;
  // The flag lets unfamiliar schemes parse, so they are refused below with the message about HTTPS
  // and not as an invalid URL.
  if (curl_url_set(url.get(), CURLUPART_URL, baseUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw SpikeError::socketFailed("invalid endpoint base URL");
  const auto host = url.part(CURLUPART_HOST);
  if (!host || host->empty()) throw SpikeError::socketFailed("invalid endpoint base URL");
  const std::string lowerHost = foundation::lowercased(*host);
  // The whole host has to match; a longer name that merely begins with "localhost" is not
  // loopback.
  const bool loopback = lowerHost == "127.0.0.1" || lowerHost == "[::1]" || lowerHost == "::1" ||
                        lowerHost == "localhost";
  const std::string scheme = url.part(CURLUPART_SCHEME).value_or("");
  if (!(scheme == "https" || (scheme == "http" && loopback)))
    throw SpikeError::socketFailed("endpoint must use HTTPS; HTTP is allowed only for loopback");

  std::string path = url.part(CURLUPART_PATH).value_or("");
  // Plain scans: the path is the user's and may be any length.
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A base given with or without the version ends up the same: "/api/v1/" and "/api" both become
  // "/api/v1/audio/transcriptions".
  if (path.ends_with("/v1")) path.resize(path.size() - 3);
  path += "/v1/audio/transcriptions";
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    throw SpikeError::socketFailed("invalid endpoint transcription URL");
  auto full = url.part(CURLUPART_URL);
  if (!full) throw SpikeError::socketFailed("invalid endpoint transcription URL");
  return *full;
}

// No key is not an error: nullopt makes upload leave out the Authorization header, as an endpoint
// without a login needs.
std::optional<std::string> endpointCredential(const std::string& providerId) {
  // The keyring tool prints the secret on standard output; its diagnostics are not ours to show.
  const posix::CapturedRun run =
      posix::runCaptured(foundation::toolPath("secret-tool"),
                         {"lookup", "service", kInferenceProviderService, "account", providerId},
                         {.input = posix::Stdio::null(),
                          .output = posix::Stdio::pipe(),
                          .error = posix::Stdio::null(),
                          .diesWithParent = true});
  if (run.status != 0) return std::nullopt;
  // The trim drops a line end after the secret, which would otherwise land inside the
  // Authorization header.
  std::string key = trimmed(foundation::repairUTF8(run.output));
  if (key.empty()) return std::nullopt;
  return key;
}

// Builds the whole request body as a file, which gives upload a known size and something to
// rewind. On success the caller must delete it; on failure it is removed here.
fs::path multipartUploadFile(const fs::path& audio, const std::string& modelId, const std::string& boundary) {
  if (!fs::exists(audio)) throw SpikeError::socketFailed("audio file does not exist: " + audio.string());
  const fs::path body =
      foundation::paths::privateScratchDirectory() / ("vantle-endpoint-" + foundation::newUUIDString() + ".multipart");
  // O_EXCL refuses a path that already exists, and mode 0600 keeps the copied audio readable by
  // its owner alone.
  UniqueFd out(::open(body.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) throw PlatformError::fromErrno(errno, "create", body.string());
  try {
    UniqueFd in(::open(audio.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw PlatformError::fromErrno(errno, "open", audio.string());
    const std::string name = multipartFileName(audio);
    // The model part comes first, then the file part, whose header ends in a blank line; the audio
    // bytes follow directly.
    const std::string head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\n" +
                             modelId + "\r\n" + "--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n" +
                             "Content-Type: application/octet-stream\r\n\r\n";
    writeAll(out.get(), head.data(), head.size(), body);
    // One buffer of 1 MiB serves the whole copy, so memory use does not grow with the recording.
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
      ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PlatformError::fromErrno(errno, "read", audio.string());
      if (n == 0) break;
      writeAll(out.get(), chunk.data(), static_cast<size_t>(n), body);
    }
    // The leading CRLF belongs to the delimiter, not to the audio, and the final "--" marks the
    // end of the last part.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    writeAll(out.get(), tail.data(), tail.size(), body);
    if (::fsync(out.get()) != 0) throw PlatformError::fromErrno(errno, "fsync", body.string());
  } catch (...) {
    ::unlink(body.c_str());
    throw;
  }
  return body;
}

// Local checks run first, so a missing argument, unknown provider or refused URL ends the call
// before the audio is copied, the keyring asked or anything sent.
void transcribeEndpoint(const EndpointTranscribeArguments& arguments, dispatch::Clock& clock) {
  if (!arguments.audio) throw SpikeError::missingRequired("--audio");
  if (!arguments.providerState) throw SpikeError::missingRequired("--provider-state");
  if (arguments.providerId.empty()) throw SpikeError::missingRequired("--provider-id");
  if (arguments.modelId.empty()) throw SpikeError::missingRequired("--model-id");
  checkAudioFile(*arguments.audio);

  const auto provider = findProvider(*arguments.providerState, arguments.providerId);
  if (!provider) throw SpikeError::socketFailed("configured endpoint provider was not found");
  const std::string url = validatedEndpointURL(provider->baseUrl);

  // A fresh UUID for each call makes it practically impossible for the boundary to occur inside
  // the audio.
  const std::string boundary = "Vantle-" + foundation::newUUIDString();
  // The guard takes over once the file is complete, and removes it on success and on any later
  // throw.
  RemoveOnExit body{multipartUploadFile(*arguments.audio, arguments.modelId, boundary)};
  const auto key = endpointCredential(provider->id);
  const std::string text = responseText(upload(url, body.path, boundary, key, clock));
  // Reached only with usable text, so a failed request leaves an existing output file as it was.
  foundation::writeFileAtomically(arguments.output, text + "\n", foundation::kPrivateFileMode,
                                  foundation::kPrivateFolderMode);
}

}  // namespace stenor
