#pragma once
// The work of one sonobench run: the single-file transcription and its
// result files (plain text, the optional timed transcript, the optional
// adapter-output document), or the batch run when a manifest is given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "sonobench/config.h"

namespace sonobench {

// Checks the configuration, loads the model folder, transcribes and writes.
// Throws SonobenchError, or the loader's, recogniser's or file system's error;
// files written before a failure stay.
void run(const Config& config);

// The text trimmed plus one line feed, written atomically; parent folders are created.
void writeText(const std::string& text, const std::filesystem::path& to);

// The single-file adapter-output document for `config.audioURL`.
foundation::JSONObject adapterOutput(const Config& config, const std::string& transcript,
                                     std::optional<int64_t> audioSizeBytes);

// Pretty-printed with sorted keys, parent folders created, written in place.
void writeAdapterOutput(const foundation::JSONObject& document, const std::filesystem::path& to);

// The file's size in bytes, or none when it cannot be read. Never throws.
std::optional<int64_t> readAudioSizeBytes(const std::filesystem::path& url);

// What the single-file and per-sample documents share.
foundation::JSONValue audioFormat(const std::filesystem::path& audioURL);
foundation::JSONArray noticeIds();

}  // namespace sonobench
