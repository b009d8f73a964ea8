/*
 * Writes a DictationTiming as JSON text, reads it back by key and stores it in the status
 * directory. encoded() appends the members one after another, so the order of its calls is the
 * order of the keys. persist() stores exactly that text, and fromJSON() accepts it again.
 */
#include "stenor/dictation/dictation_timing.h"

#include "foundation/file_io.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {
namespace {

// Appends "key":value with the platform encoder's spelling of each.
void member(std::string& out, const char* key, const JSONValue& value) {
  // The text begins as "{", so a size of 1 means that no member is written yet and no comma is
  // due. This also holds when modelId is absent and cleanup comes first.
  if (out.size() > 1) out += ',';
  out += foundation::writeJSON(JSONValue(key));
  out += ':';
  out += foundation::writeJSON(value);
}

template <class T>
void optionalMember(std::string& out, const char* key, const std::optional<T>& value) {
  if (value) member(out, key, JSONValue(*value));
}

}  // namespace

std::string DictationTiming::encoded() const {
  std::string out = "{";
  optionalMember(out, "modelId", modelId);
  // Written even at its default, like totalSeconds and outcome, because fromJSON() requires these
  // three.
  member(out, "cleanup", cleanup);
  optionalMember(out, "modelWaitSeconds", modelWaitSeconds);
  optionalMember(out, "recognitionSeconds", recognitionSeconds);
  optionalMember(out, "cleanupSeconds", cleanupSeconds);
  member(out, "totalSeconds", totalSeconds);
  member(out, "outcome", outcome);
  return out + "}";
}

DictationTiming DictationTiming::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "DictationTiming");
  return {.modelId = decoding::optionalString(o, "modelId"),
          .cleanup = decoding::requireString(o, "cleanup"),
          .modelWaitSeconds = decoding::optionalDouble(o, "modelWaitSeconds"),
          .recognitionSeconds = decoding::optionalDouble(o, "recognitionSeconds"),
          .cleanupSeconds = decoding::optionalDouble(o, "cleanupSeconds"),
          .totalSeconds = decoding::requireDouble(o, "totalSeconds"),
          .outcome = decoding::requireString(o, "outcome")};
}

void DictationTiming::persist(const std::optional<std::filesystem::path>& statusDir) const {
  if (!statusDir) return;
  try {
    foundation::writeFileAtomically(*statusDir / "last-dictation-timing.json", encoded());
  } catch (const foundation::Error&) {
    // Ignored on purpose: the dictation itself succeeded or failed already.
  }
}

}  // namespace stenor
