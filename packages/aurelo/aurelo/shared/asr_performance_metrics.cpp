/*
 * Turns a set of timings into readable text and into JSON and back. toJSON writes the float fields
 * through floatJSON, so that the text stays short, and fromJSON reads each number through required
 * or number and narrows those fields to float again. The GPU figure is the one optional value:
 * summary shows it as N/A, toJSON leaves its key out, and fromJSON accepts it missing or null.
 */
#include "aurelo/shared/asr_performance_metrics.h"

#include <charconv>

#include "foundation/numbers.h"

namespace aurelo {
namespace {

// A 32-bit float goes into JSON by its own shortest text (0.1f as 0.1), as
// the platform's encoder writes it, not widened to 0.10000000149011612.
foundation::JSONValue floatJSON(float value) {
  const std::string text = foundation::formatFloat(value);
  // Stays the plain widened value should from_chars not parse the text.
  double widened = value;
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return foundation::JSONValue(widened);
}

// Accepts integers too, since a whole number such as 2.0 is written as 2. A null pointer or a
// value of another kind gives nullopt.
std::optional<double> number(const foundation::JSONValue* value) {
  if (!value) return std::nullopt;
  if (const auto* d = value->asDouble()) return *d;
  if (const auto* i = value->asInt()) return static_cast<double>(*i);
  return std::nullopt;
}

// Tells a missing key from a value of the wrong kind, with a message for each.
double required(const foundation::JSONValue& json, const char* key) {
  const foundation::JSONValue* value = json.member(key);
  if (!value) throw foundation::JSONError(std::string("No value associated with key \"") + key + "\".");
  const auto result = number(value);
  if (!result) throw foundation::JSONError(std::string("Expected a number for key \"") + key + "\".");
  return *result;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  using foundation::formatFixed;
  const std::string gpu = gpuUtilization ? formatFixed(*gpuUtilization, 1) + "%" : "N/A";
  return "Performance Metrics:\n"
         "- Preprocessor: " + formatFixed(preprocessorTime, 3) + "s\n"
         "- Encoder: " + formatFixed(encoderTime, 3) + "s\n"
         "- Decoder: " + formatFixed(decoderTime, 3) + "s\n"
         "- Total: " + formatFixed(totalProcessingTime, 3) + "s\n"
         "- RTFx: " + formatFixed(rtfx, 1) + "x real-time\n"
         "- Peak Memory: " + formatFixed(peakMemoryMB, 1) + " MB\n"
         "- GPU Utilization: " + gpu;
}

foundation::JSONValue ASRPerformanceMetrics::toJSON() const {
  foundation::JSONObject object{
      {"preprocessorTime", preprocessorTime},
      {"encoderTime", encoderTime},
      {"decoderTime", decoderTime},
      {"totalProcessingTime", totalProcessingTime},
      {"rtfx", floatJSON(rtfx)},
      {"peakMemoryMB", floatJSON(peakMemoryMB)},
  };
  if (gpuUtilization) object.emplace("gpuUtilization", floatJSON(*gpuUtilization));
  return object;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJSON(const foundation::JSONValue& json) {
  // Refuses arrays and plain values before a key is looked up.
  if (!json.asObject()) throw foundation::JSONError("Expected an object of performance metrics.");
  // Braced initialisers run in order, so with several bad keys the error names the first in this
  // list.
  ASRPerformanceMetrics metrics{
      .preprocessorTime = required(json, "preprocessorTime"),
      .encoderTime = required(json, "encoderTime"),
      .decoderTime = required(json, "decoderTime"),
      .totalProcessingTime = required(json, "totalProcessingTime"),
      .rtfx = static_cast<float>(required(json, "rtfx")),
      .peakMemoryMB = static_cast<float>(required(json, "peakMemoryMB")),
      .gpuUtilization = std::nullopt,
  };
  const foundation::JSONValue* gpu = json.member("gpuUtilization");
  // A GPU value that is present but neither null nor a number is an error, not an absent value.
  if (gpu && !gpu->isNull()) {
    const auto value = number(gpu);
    if (!value) throw foundation::JSONError("Expected a number for key \"gpuUtilization\".");
    metrics.gpuUtilization = static_cast<float>(*value);
  }
  return metrics;
}

}  // namespace aurelo
