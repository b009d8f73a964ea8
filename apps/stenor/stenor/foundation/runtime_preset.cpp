/*
 * Loads and saves the runtime preset on top of the shared settings loader. On a load, an older
 * document passes through the migration until it reaches version 2, then fromJSON decodes it and
 * isValid decides whether it is accepted. Saving skips that check, so a preset without a usable
 * speech model id would be moved aside at the next load.
 */
#include "stenor/foundation/runtime_preset.h"

#include <chrono>

#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

const char* const kFile = "runtime-preset.json";

// A member of the wrong type counts as absent, so an odd value in an old document does not stop
// its upgrade. decodeSelection is stricter and throws.
std::optional<std::string> stringMember(const JSONObject& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = it->second.asString()) return *s;
  return std::nullopt;
}

// The runtime the old command template implies, with the family it implies.
void inferRuntime(const std::string& command, std::optional<std::string>& runtime,
                  std::optional<std::string>& family) {
  // A stored runtime id wins over the command, and the family is then left alone too.
  if (runtime && !runtime->empty()) return;
  const std::string lowered = foundation::lowercased(command);
  // These two names match in any case, whisper-cli below only as written. A command that holds
  // names from both branches gets the first.
  if (lowered.find("aurelo") != std::string::npos || lowered.find("sonobench") != std::string::npos) {
    runtime = "Aurelo";
    // Trimming only serves the blank test: "   " is replaced, while " Tiny " keeps its spaces.
    if (!family || foundation::trimmingWhitespace(*family).empty()) family = "NVIDIA Parakeet";
  } else if (command.find("whisper-cli") != std::string::npos) {
    runtime = "whisper.cpp";
  }
}

// The selection as the preset reads it: a member of the wrong type is a
// DecodingError, so the loader can tell invalid contents from a damaged file.
RuntimeModelSelection decodeSelection(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "selection");
  RuntimeModelSelection s;
  for (const auto& k : kRuntimeModelSelectionKeys) s.*k.field = decoding::optionalString(o, k.key);
  return s;
}

}  // namespace

JSONValue NativeRuntimePreset::toJSON() const {
  return JSONObject{{"schemaVersion", schemaVersion}, {"selection", selection.toJSON()}};
}

NativeRuntimePreset NativeRuntimePreset::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "NativeRuntimePreset");
  // The version is required even after an upgrade, which works because the loader sets the key
  // after each step.
  return {decoding::requireInt(o, "schemaVersion"),
          decodeSelection(decoding::require(o, "selection"))};
}

bool NativeRuntimePreset::isValid() const {
  return selection.asrModelId && !foundation::trimmingWhitespaceAndNewlines(*selection.asrModelId).empty();
}

JSONObject migrateLegacyRuntimePreset(JSONObject d) {
  // Makes the step harmless to repeat: a flat version 0 document is converted on the way to 1 and
  // passes through unchanged on the way to 2.
  if (d.count("selection")) return d;
  const std::string command = stringMember(d, "commandTemplate").value_or("");
  std::optional<std::string> runtime = stringMember(d, "runtimeId");
  // Must come before inferRuntime, so that "  " becomes empty and the command may decide. If the
  // command implies nothing, the id stays "" and does not become absent.
  if (runtime) runtime = foundation::trimmingWhitespaceAndNewlines(*runtime);
  std::optional<std::string> family = stringMember(d, "family");
  inferRuntime(command, runtime, family);
  const RuntimeModelSelection selection{.asrModelId = stringMember(d, "modelId"),
                                        .asrRuntimeId = runtime,
                                        .asrFamily = family,
                                        .asrArtifactPath = stringMember(d, "artifactPath")};
  return JSONObject{{"selection", selection.toJSON()}};
}

std::optional<NativeRuntimePreset> loadRuntimePreset(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return std::nullopt;
  const StateMigrations migrations{{0, migrateLegacyRuntimePreset}, {1, migrateLegacyRuntimePreset}};
  return NativeStateFile::load<NativeRuntimePreset>(
      *statusDir / kFile, "Speech model selection", NativeRuntimePreset::kSchemaVersion, "schemaVersion",
      migrations, [](const NativeRuntimePreset& p) { return p.isValid(); }, std::chrono::system_clock::now());
}

void persistRuntimePreset(const NativeRuntimePreset& preset, const std::optional<fs::path>& statusDir) {
  if (!statusDir) return;
  // The folder may not exist yet at the first save.
  foundation::createDirectories(*statusDir);
  foundation::writeFileAtomically(*statusDir / kFile, foundation::writeJSON(preset.toJSON(), {.pretty = true}));
}

}  // namespace stenor
