#pragma once
// Readers of a contract request's parameters. Each reads one key strictly by
// its JSON kind and never fails: a value of another kind reads as absent (a
// number is not a string, an integer is not a boolean), and so does a key
// that is missing or a request without parameters.
//
//   std::optional<std::string> text = stringParam(request.params, "text");
//   bool hard = boolParam(request.params, "hard");
//
// runtimeSelection() reads the speech and cleanup model choice a request
// carries. Pure functions; safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stenor/foundation/json_value.h"
#include "stenor/foundation/runtime_model_selection.h"

namespace stenor {

// The "params" of a request: absent when the request had none.
using ContractParams = std::optional<JSONObject>;

// True when the parameters hold `key`, whatever its value.
bool hasParam(const ContractParams& params, std::string_view key);

// The text exactly as sent (not trimmed).
std::optional<std::string> stringParam(const ContractParams& params, std::string_view key);
// True only for the JSON value true; false for anything else or nothing.
bool boolParam(const ContractParams& params, std::string_view key);
// The boolean when the value is one.
std::optional<bool> optionalBoolParam(const ContractParams& params, std::string_view key);
// The object, else an empty one.
JSONObject objectParam(const ContractParams& params, std::string_view key);
// The members of an object whose values are texts; others are dropped.
std::map<std::string, std::string> stringMapParam(const ContractParams& params, std::string_view key);
// The texts of an array in their order; other elements are skipped, and a
// value that is no array gives an empty list.
std::vector<std::string> stringArrayParam(const ContractParams& params, std::string_view key);
// A JSON integer widened, or a JSON fraction.
std::optional<double> doubleParam(const ContractParams& params, std::string_view key);
// A JSON integer, or a finite fraction within the 64-bit range truncated
// toward zero (3.9 gives 3, -3.9 gives -3).
std::optional<std::int64_t> intParam(const ContractParams& params, std::string_view key);
// "sessionId" when it is a text, else "itemId".
std::optional<std::string> sessionIdParam(const ContractParams& params);

// The model choice a request carries, or none when it names neither
// "modelId" nor "installedModelIds". A model id that "installedModelIds"
// does not list is dropped (an empty list drops every id); the artifact
// paths come only from "modelArtifactPaths" at the kept ids.
std::optional<RuntimeModelSelection> runtimeSelection(const ContractParams& params);

}  // namespace stenor
