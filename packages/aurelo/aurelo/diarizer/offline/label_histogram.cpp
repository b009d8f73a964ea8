/*
 * Counts labels in an ordered map, whose iteration order then gives the text its ascending labels.
 */
#include "aurelo/diarizer/offline/label_histogram.h"

namespace aurelo {

std::map<int64_t, int64_t> labelCounts(std::span<const int64_t> labels) {
  std::map<int64_t, int64_t> counts;
  for (const int64_t label : labels) counts[label] += 1;
  return counts;
}

std::string histogramText(const std::map<int64_t, int64_t>& counts) {
  std::string text = "[";
  // A length above 1 means an entry follows the bracket, so a comma is due.
  for (const auto& [label, count] : counts)
    text += (text.size() > 1 ? ", " : "") + std::to_string(label) + ": " + std::to_string(count);
  return text + "]";
}

}  // namespace aurelo
