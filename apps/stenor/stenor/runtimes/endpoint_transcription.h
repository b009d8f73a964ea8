#pragma once
// transcribe-endpoint: one audio file through a remote OpenAI-compatible
// transcription service. The provider's base URL comes from the provider
// state file, its key from the user's keyring (never logged or written), the
// audio goes up as a multipart form streamed from an owner-only temporary
// file that is always removed, and the text lands in the output file.

#include <filesystem>
#include <optional>
#include <string>

#include "stenor/foundation/command_line.h"

namespace stenor {

namespace fs = std::filesystem;

// The keyring's service name for provider keys (the account is the provider id).
inline constexpr const char* kInferenceProviderService = "io.quorb.vantle.inference-provider";

// Runs the whole command; throws SpikeError or the platform's error.
void transcribeEndpoint(const EndpointTranscribeArguments& arguments);

// The transcription address for a provider's base URL: https, or http on a
// loopback host; trailing slashes and one "/v1" dropped, then
// "/v1/audio/transcriptions"; query and fragment removed.
std::string validatedEndpointURL(const std::string& baseUrl);

// The provider's key from the keyring, absent when there is none.
std::optional<std::string> endpointCredential(const std::string& providerId);

// Writes the multipart body to a new owner-only temporary file and returns it.
fs::path multipartUploadFile(const fs::path& audio, const std::string& modelId, const std::string& boundary);

}  // namespace stenor
