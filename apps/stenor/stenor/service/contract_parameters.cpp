/*
 * Reads typed values out of a request's loosely typed parameters and gathers the model choice from
 * them. The readers do not report a value of the wrong kind: it is treated like a missing one,
 * giving none, false or an empty container. They all look keys up through value(), directly or by
 * way of another reader, and runtimeSelection() is built on top of them.
 */
#include "stenor/service/contract_parameters.h"

#include <algorithm>
#include <cmath>

namespace stenor {
namespace {

// The pointer leads into the caller's params and holds only while they live unchanged. A key
// holding null gives a non-null pointer, so hasParam() counts it as present.
const JSONValue* value(const ContractParams& params, std::string_view key) {
  if (!params) return nullptr;
  auto it = params->find(std::string(key));
  return it == params->end() ? nullptr : &it->second;
}

// The id when the installed list, if the request has one, names it.
std::optional<std::string> installedOnly(std::optional<std::string> id, bool filtered,
                                         const std::vector<std::string>& installed) {
  // With a filter and an empty list, no id gets through.
  if (!id || !filtered) return id;
  if (std::find(installed.begin(), installed.end(), *id) == installed.end()) return std::nullopt;
  return id;
}

std::optional<std::string> pathFor(const std::optional<std::string>& id,
                                   const std::map<std::string, std::string>& paths) {
  if (!id) return std::nullopt;
  auto it = paths.find(*id);
  if (it == paths.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool hasParam(const ContractParams& params, std::string_view key) { return value(params, key) != nullptr; }

std::optional<std::string> stringParam(const ContractParams& params, std::string_view key) {
  const JSONValue* v = value(params, key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

bool boolParam(const ContractParams& params, std::string_view key) {
  return optionalBoolParam(params, key).value_or(false);
}

std::optional<bool> optionalBoolParam(const ContractParams& params, std::string_view key) {
  const JSONValue* v = value(params, key);
  if (!v || !v->asBool()) return std::nullopt;
  return *v->asBool();
}

JSONObject objectParam(const ContractParams& params, std::string_view key) {
  const JSONValue* v = value(params, key);
  if (!v || !v->asObject()) return {};
  return *v->asObject();
}

std::map<std::string, std::string> stringMapParam(const ContractParams& params, std::string_view key) {
  std::map<std::string, std::string> result;
  // Members that are not strings are skipped one by one; the rest of the map is kept.
  for (const auto& [name, member] : objectParam(params, key))
    if (const auto* text = member.asString()) result.emplace(name, *text);
  return result;
}

std::vector<std::string> stringArrayParam(const ContractParams& params, std::string_view key) {
  std::vector<std::string> result;
  const JSONValue* v = value(params, key);
  if (!v || !v->asArray()) return result;
  for (const auto& element : *v->asArray())
    if (const auto* text = element.asString()) result.push_back(*text);
  return result;
}

std::optional<double> doubleParam(const ContractParams& params, std::string_view key) {
  const JSONValue* v = value(params, key);
  if (!v) return std::nullopt;
  // Integers beyond 2^53 may be rounded here; intParam() returns them exactly.
  if (const auto* i = v->asInt()) return static_cast<double>(*i);
  if (const auto* d = v->asDouble()) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> intParam(const ContractParams& params, std::string_view key) {
  const JSONValue* v = value(params, key);
  if (!v) return std::nullopt;
  if (const auto* i = v->asInt()) return *i;
  const auto* d = v->asDouble();
  // 2^63 itself does not fit; -2^63 does.
  constexpr double kLimit = 9223372036854775808.0;
  // The range is checked before the cast, because converting a double that does not fit is
  // undefined behaviour.
  if (!d || !std::isfinite(*d) || *d < -kLimit || *d >= kLimit) return std::nullopt;
  // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::optional<std::string> sessionIdParam(const ContractParams& params) {
  // An empty "sessionId" string still wins; "itemId" is read only if "sessionId" is missing or not
  // a string.
  if (auto id = stringParam(params, "sessionId")) return id;
  return stringParam(params, "itemId");
}

std::optional<RuntimeModelSelection> runtimeSelection(const ContractParams& params) {
  // Presence alone turns the filter on. With "installedModelIds":null the list reads as empty, so
  // both model ids are dropped, yet a selection is still returned.
  const bool filtered = hasParam(params, "installedModelIds");
  // A "cleanupModelId" on its own does not make a selection.
  if (!params || params->empty() || (!hasParam(params, "modelId") && !filtered)) return std::nullopt;
  const auto paths = stringMapParam(params, "modelArtifactPaths");
  const auto installed = stringArrayParam(params, "installedModelIds");
  RuntimeModelSelection selection;
  selection.asrModelId = installedOnly(stringParam(params, "modelId"), filtered, installed);
  selection.cleanupModelId = installedOnly(stringParam(params, "cleanupModelId"), filtered, installed);
  // The runtime, family and template texts are copied as sent, even when the filter has dropped
  // the model id they go with.
  selection.asrRuntimeId = stringParam(params, "asrRuntimeId");
  selection.asrFamily = stringParam(params, "asrFamily");
  selection.cleanupRuntimeId = stringParam(params, "cleanupRuntimeId");
  selection.cleanupFamily = stringParam(params, "cleanupFamily");
  selection.cleanupTemplate = stringParam(params, "cleanupTemplate");
  // Looked up by the filtered id: if "modelId" is "a" and the installed list holds only "b", there
  // is no path even when the paths name "a".
  selection.asrArtifactPath = pathFor(selection.asrModelId, paths);
  selection.cleanupArtifactPath = pathFor(selection.cleanupModelId, paths);
  return selection;
}

}  // namespace stenor
