#pragma once
// The cluster-label histogram the offline diarizer's debug lines show: how
// often each label occurs, written "[0: 12, 1: 7]" in label order. Pure;
// safe from any thread.

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace aurelo {

// How often each label occurs, by label.
std::map<int64_t, int64_t> labelCounts(std::span<const int64_t> labels);

// "[label: count, ...]" in label order; "[]" for no labels.
std::string histogramText(const std::map<int64_t, int64_t>& counts);

}  // namespace aurelo
