/*
 * Transcribes the samples of a JSON manifest in order and gathers the results into one document.
 * runBatch() drives it: the manifest is decoded completely before the recogniser is built, then
 * each sample passes through path lookup, an existence check, timed transcription and two nested
 * JSON builders, adapterOutput() inside batchResultEntry(). Errors are thrown, not recorded per
 * sample, so one failing sample ends the run and the results gathered so far are dropped, because
 * writing comes after the loop.
 */
#include "sonobench/batch.h"

#include <chrono>
#include <cmath>

#include "foundation/file_io.h"
#include "sonobench/real_sonobench.h"
#include "sonobench/run.h"

namespace sonobench {

namespace fs = std::filesystem;
using foundation::JSONArray;
using foundation::JSONError;
using foundation::JSONObject;
using foundation::JSONValue;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so an interval cannot come out
// negative. The result keeps fractions of a millisecond.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An absent value becomes an explicit JSON null, so the output documents keep the same keys
// whatever the manifest left out.
JSONValue orNull(const std::optional<std::string>& value) { return value ? JSONValue(*value) : JSONValue(nullptr); }
JSONValue orNull(const std::optional<double>& value) { return value ? JSONValue(*value) : JSONValue(nullptr); }

// Reads a manifest member, naming where a fault sits.
class SampleReader {
 public:
  // Keeps a reference to `object`, so the parsed JSON must outlive the reader. The index counts
  // from 0: the third sample is reported as samples[2].
  SampleReader(const JSONObject& object, std::size_t index) : object_(object), where_("samples[" + std::to_string(index) + "]") {}

  std::string required(const std::string& key) const {
    const JSONValue* value = present(key);
    if (!value) throw JSONError("batch manifest: " + where_ + " has no value for key \"" + key + "\"");
    return text(key, *value);
  }
  std::optional<std::string> optionalText(const std::string& key) const {
    const JSONValue* value = present(key);
    if (!value) return std::nullopt;
    return text(key, *value);
  }
  // Integers and doubles are separate kinds of JSONValue, so both are tried: 12 is read as 12.0
  // and 12.5 as it stands. A string such as "12" is an error, not converted.
  std::optional<double> optionalNumber(const std::string& key) const {
    const JSONValue* value = present(key);
    if (!value) return std::nullopt;
    if (const auto* i = value->asInt()) return static_cast<double>(*i);
    if (const auto* d = value->asDouble()) return *d;
    throw JSONError("batch manifest: " + where_ + " key \"" + key + "\" is not a number");
  }

 private:
  // Treats a missing key and a null value alike by returning nullptr for both. required() turns
  // that into an error, the optional readers into nullopt. The pointer refers into object_.
  const JSONValue* present(const std::string& key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->second.isNull()) return nullptr;
    return &it->second;
  }
  std::string text(const std::string& key, const JSONValue& value) const {
    if (const auto* s = value.asString()) return *s;
    throw JSONError("batch manifest: " + where_ + " key \"" + key + "\" is not a string");
  }

  const JSONObject& object_;
  std::string where_;
};

}  // namespace

// Stops at the first fault, so a manifest is decoded whole or not at all. An empty "samples" array
// is valid and gives a manifest without samples.
BatchManifest BatchManifest::decode(const JSONValue& json) {
  const JSONObject* root = json.asObject();
  if (!root) throw JSONError("batch manifest: the document is not an object");
  const JSONValue* samples = json.member("samples");
  if (!samples || samples->isNull()) throw JSONError("batch manifest: no value for key \"samples\"");
  const JSONArray* list = samples->asArray();
  if (!list) throw JSONError("batch manifest: key \"samples\" is not an array");
  BatchManifest manifest;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JSONObject* object = (*list)[i].asObject();
    if (!object) throw JSONError("batch manifest: samples[" + std::to_string(i) + "] is not an object");
    SampleReader reader(*object, i);
    // Braced initialisers run in order, so a sample lacking both required keys is reported for
    // "id". The strings are copied out, and the manifest does not depend on `json` afterwards.
    manifest.samples.push_back({
        .id = reader.required("id"),
        .audio = reader.required("audio"),
        .reference = reader.optionalText("reference"),
        .category = reader.optionalText("category"),
        .language = reader.optionalText("language"),
        .durationSeconds = reader.optionalNumber("duration_seconds"),
    });
  }
  return manifest;
}

// For "a.wav" and a manifest at /data/m.json, the result is a.wav in the current directory if it
// exists there, else /data/a.wav. That last path is not checked for existence; runBatch() does so.
fs::path resolveSampleAudio(const BatchSample& sample, const fs::path& relativeTo) {
  if (sample.audio.starts_with("/")) return fs::path(sample.audio);
  // The error_code overloads report failure without throwing. If the current directory cannot be
  // read, the lookup there is skipped and the manifest's folder is used.
  std::error_code error;
  fs::path inCurrent = fs::current_path(error) / sample.audio;
  if (!error && fs::exists(inCurrent, error)) return inCurrent;
  return relativeTo.parent_path() / sample.audio;
}

JSONObject adapterOutput(const BatchSample& sample, const Config& config, const std::string& transcript,
                         const fs::path& audioURL, std::optional<int64_t> audioSizeBytes, double inferenceMs,
                         double totalMs) {
  const std::optional<double> duration = sample.durationSeconds;
  // Stays null when the duration is absent, zero or negative, which also avoids dividing by zero.
  // Otherwise 3000 ms spent on 12 s of audio gives 3 / 12 = 0.25; a value below 1 means faster
  // than real time.
  JSONValue realtimeFactor = nullptr;
  // A duration so small that the factor overflows has no factor to write:
  // JSON holds no infinity, and the batch's transcripts must still be kept.
  if (duration && *duration > 0) {
    const double factor = totalMs / 1000.0 / *duration;
    if (std::isfinite(factor)) realtimeFactor = factor;
  }
  // The whole transcript goes out as a single segment from 0 to the manifest's duration, or to
  // null when none was given.
  JSONObject segment{
      {"id", sample.id + "-segment-0"}, {"start_seconds", 0}, {"end_seconds", orNull(duration)},
      {"text", transcript},            {"confidence", nullptr}, {"speaker_label", nullptr},
  };
  JSONObject metrics{
      {"load_ms", nullptr},
      {"inference_ms", inferenceMs},
      {"total_ms", totalMs},
      {"peak_memory_mb", nullptr},
      {"audio_duration_seconds", orNull(duration)},
      {"realtime_factor", realtimeFactor},
      {"audio_size_bytes", audioSizeBytes ? JSONValue(*audioSizeBytes) : JSONValue(nullptr)},
  };
  // The sample's own language wins over the one from the command line. "errors" is an empty array
  // because a failed transcription throws before this document is built.
  return JSONObject{
      {"audio_path", audioURL.string()},
      {"audio_format", audioFormat(audioURL)},
      {"task", "asr"},
      {"session_id", sample.id},
      {"transcript_text", transcript},
      {"segments", JSONArray{segment}},
      {"language", orNull(sample.language ? sample.language : config.language)},
      {"duration_seconds", orNull(duration)},
      {"model_id", config.modelId},
      {"runtime_id", config.runtimeId},
      {"model_family", config.modelFamily},
      {"metrics", metrics},
      {"errors", JSONArray{}},
      {"notice_ids", noticeIds()},
  };
}

JSONObject batchResultEntry(const BatchSample& sample, const fs::path& audioURL, JSONObject adapterOutput,
                            double elapsedMs) {
  return JSONObject{
      {"id", sample.id},
      {"category", orNull(sample.category)},
      {"audio", audioURL.string()},
      {"reference", orNull(sample.reference)},
      {"adapter_output", std::move(adapterOutput)},
      {"elapsed_seconds", elapsedMs / 1000.0},
  };
}

// The caller must have set batchManifestURL, which is dereferenced without a check; a missing
// output path is reported before any work starts.
void runBatch(const Config& config) {
  if (!config.batchOutputURL) throw SonobenchError::missingBatchOutput();
  const fs::path& manifestURL = *config.batchManifestURL;
  std::error_code ignored;
  if (!fs::exists(manifestURL, ignored)) throw SonobenchError::invalidBatchManifest(manifestURL);
  const BatchManifest manifest = BatchManifest::decode(foundation::parseJSON(foundation::readFile(manifestURL)));
  // Starts after the manifest is decoded but before the recogniser is constructed, so the batch's
  // elapsed_seconds covers that construction while the samples' own times do not.
  const Clock::time_point runStart = Clock::now();

  RealSonobench sonobench(config.modelDirectoryURL);
  JSONArray results;
  for (const BatchSample& sample : manifest.samples) {
    const fs::path audioURL = resolveSampleAudio(sample, manifestURL);
    if (!fs::exists(audioURL, ignored)) throw SonobenchError::missingAudio(audioURL);
    const Clock::time_point start = Clock::now();
    const std::string transcript = sonobench.transcribe(audioURL);
    // Taken right after transcribe(), which keeps the file size lookup and JSON building out of
    // the sample's time. The one figure serves as both inference_ms and total_ms.
    const double elapsedMs = millisecondsSince(start);
    const std::optional<int64_t> audioSizeBytes = readAudioSizeBytes(audioURL);
    results.push_back(batchResultEntry(
        sample, audioURL, adapterOutput(sample, config, transcript, audioURL, audioSizeBytes, elapsedMs, elapsedMs),
        elapsedMs));
  }

  // sample_count has to stay above "results": the entries are evaluated in order, and after the
  // move the size would be read from a moved-from array.
  JSONObject document{
      {"sample_count", static_cast<int64_t>(results.size())},
      {"model_id", config.modelId},
      {"runtime_id", config.runtimeId},
      {"model_family", config.modelFamily},
      {"elapsed_seconds", millisecondsSince(runStart) / 1000.0},
      {"results", std::move(results)},
  };
  writeAdapterOutput(document, *config.batchOutputURL);
}

}  // namespace sonobench
