#pragma once
// transcribe-endpoint: one audio file through a remote OpenAI-compatible
// transcription service. The provider's base URL comes from the provider
// state file, its key from the user's keyring (never logged or written), the
// audio goes up as a multipart form streamed from an owner-only temporary
// file that is always removed, and the text lands in the output file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dispatch/clock.h"
#include "stenor/foundation/command_line.h"

namespace stenor {

namespace fs = std::filesystem;

// The keyring's service name for provider keys (the account is the provider id).
inline constexpr const char* kInferenceProviderService = "io.quorb.vantle.inference-provider";

// How long the upload and its answer may go without a byte moving either way.
inline constexpr std::chrono::seconds kUploadIdleLimit{300};

// Runs the whole command; throws SpikeError or the platform's error (a
// transfer idle for kUploadIdleLimit fails as timed out, -1001). The reply
// is read no further than its 8,000,000-byte cap.
void transcribeEndpoint(const EndpointTranscribeArguments& arguments,
                        dispatch::Clock& clock = dispatch::systemClock());

// Tells a transfer that still moves from one that has stopped: stalled()
// takes the bytes moved so far and is true once they have not changed for
// longer than kUploadIdleLimit. One transfer's thread only.
class UploadIdleWatch {
 public:
  explicit UploadIdleWatch(dispatch::Clock& clock);
  bool stalled(uint64_t bytesMoved);

 private:
  dispatch::Clock* clock_;
  uint64_t bytesMoved_ = 0;
  dispatch::SteadyTime lastMove_;
};

// The file name the form announces: the audio's last path component without
// double quotes or control characters.
std::string multipartFileName(const fs::path& audio);

// The transcription address for a provider's base URL: https, or http on a
// loopback host; trailing slashes and one "/v1" dropped, then
// "/v1/audio/transcriptions"; query and fragment removed.
std::string validatedEndpointURL(const std::string& baseUrl);

// The provider's key from the keyring, absent when there is none.
std::optional<std::string> endpointCredential(const std::string& providerId);

// Writes the multipart body to a new owner-only temporary file and returns it.
fs::path multipartUploadFile(const fs::path& audio, const std::string& modelId, const std::string& boundary);

}  // namespace stenor
