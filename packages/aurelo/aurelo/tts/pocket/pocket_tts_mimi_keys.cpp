/*
 * Works out which model output carries the next value of each streaming state, using the model
 * description alone. The audio output is picked first and set aside; the remaining outputs are
 * either matched to a state input by name or pooled by shape. The canonical list is then walked in
 * order, each state without a namesake taking the next output from its shape's pool. That order
 * therefore decides the pairing, and changing it would connect states to the wrong outputs.
 */
#include "aurelo/tts/pocket/pocket_tts_mimi_keys.h"

#include <algorithm>
#include <limits>
#include <set>

#include "aurelo/shared/shape_text.h"
#include "aurelo/tts/pocket/pocket_tts_layer_keys.h"

namespace aurelo {
namespace {

using Shape = std::vector<int64_t>;

}  // namespace

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
  return DiscoveryError(Kind::missingAudioOutput, "", {});
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name,
                                                                                       std::vector<int64_t> shape) {
  return DiscoveryError(Kind::unmatchedStateInput, std::move(name), std::move(shape));
}

// Name and shape are filled in for unmatchedStateInput alone, so the audio case returns before
// using them.
std::string PocketTtsMimiKeys::DiscoveryError::description() const {
  if (kind_ == Kind::missingAudioOutput) return "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output";
  return "PocketTTS Mimi decoder: no output of shape " + shapeText(shape_) + " for state input '" + name_ + "'";
}

// The order is part of the result: states of equal shape draw from one pool in this sequence.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateNames() {
  static const std::vector<std::string> names = {
      "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",     "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev", "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev", "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
  return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) {
  const auto& description = model.modelDescription();
  PocketTtsMimiKeys keys;
  // The model's own output order decides between several audio-shaped outputs.
  bool found = false;
  for (const auto& name : description.outputNames) {
    const auto& c = description.outputDescriptionsByName.at(name).multiArrayConstraint;
    // An output that is not a multi-array has no constraint and is passed over.
    if (c && c->shape == Shape{1, 1, 1920}) {
      keys.audioOutput = name;
      found = true;
      break;
    }
  }
  if (!found) throw DiscoveryError::missingAudioOutput();

  for (const auto& [name, feature] : description.inputDescriptionsByName)
    if (feature.multiArrayConstraint && name != "latent") keys.stateShapes[name] = feature.multiArrayConstraint->shape;

  std::set<std::string> exact;
  std::map<Shape, std::vector<std::string>> groups;
  for (const auto& name : description.outputNames) {
    // Keeps the audio output out of the pools, where a state of the same shape could otherwise
    // claim it.
    if (name == keys.audioOutput) continue;
    if (keys.stateShapes.count(name)) {
      // An output named like a state input is reserved for that input and never enters a pool.
      exact.insert(name);
      continue;
    }
    const auto& c = description.outputDescriptionsByName.at(name).multiArrayConstraint;
    if (c) groups[c->shape].push_back(name);
  }
  for (auto& [shape, names] : groups) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      // Sorts by number because text order would put a name ending in 10 before one ending in 9.
      // Names without a number get the largest value and go last, and equal numbers fall back to
      // the name.
      const auto ka = PocketTtsLayerKeys::trailingNumber(a).value_or(std::numeric_limits<std::int64_t>::max());
      const auto kb = PocketTtsLayerKeys::trailingNumber(b).value_or(std::numeric_limits<std::int64_t>::max());
      if (ka != kb) return ka < kb;
      return a < b;
    });
  }
  for (const auto& name : canonicalStateNames()) {
    auto shape = keys.stateShapes.find(name);
    // A canonical state that this model does not take is skipped without an error.
    if (shape == keys.stateShapes.end()) continue;
    if (exact.count(name)) {
      keys.stateMapping.push_back({name, name});
      continue;
    }
    auto group = groups.find(shape->second);
    if (group == groups.end() || group->second.empty())
      throw DiscoveryError::unmatchedStateInput(name, shape->second);
    keys.stateMapping.push_back({name, group->second.front()});
    // Removing the output gives it to one state only. If two states share a shape and the pool
    // holds outputs numbered 5 and 9, the earlier state gets 5 and the later one 9.
    group->second.erase(group->second.begin());
  }
  return keys;
}

}  // namespace aurelo
