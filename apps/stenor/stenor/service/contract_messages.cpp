/*
 * Turns requests and responses into JSON lines and back, and decides whether a request may go on
 * to its method. Reading parses the text first and then checks field by field, throwing at the
 * first key that does not fit, so a caller gets a whole record or none. Writing goes through
 * toJSON() and line(), which both records share. The gate works on a decoded request and reports a
 * refusal as a value, not as an exception.
 */
#include "stenor/service/contract_messages.h"

#include <utility>

#include "foundation/unicode.h"

namespace stenor {
namespace {

// The repair runs on the finished text, so it covers keys and values alike. Newlines inside
// strings are already escaped by then, which leaves the appended one as the line's only raw
// newline.
std::string line(const JSONValue& object) {
  // Texts may carry bytes that are not UTF-8 (a file name in an error); the
  // line must stay JSON a client can read.
  return foundation::repairUTF8(foundation::writeJSON(object, {.pretty = false, .sortedKeys = true, .escapeSlashes = true})) +
         "\n";
}

// An empty object comes back engaged, so "params":{} stays distinct from missing params and is
// written out again as {}.
std::optional<JSONObject> optionalObject(const JSONObject& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->second.isNull()) return std::nullopt;
  if (const auto* object = it->second.asObject()) return *object;
  throw DecodingError(std::string(key), "it isn't an object");
}

// Takes a value of any kind. Since null reads as absent, a response written with "result":null
// does not decode to an equal record.
std::optional<JSONValue> optionalValue(const JSONObject& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->second.isNull()) return std::nullopt;
  return it->second;
}

}  // namespace

JSONValue ContractRequest::toJSON() const {
  JSONObject o;
  encoding::setOptional(o, "version", version);
  encoding::setOptional(o, "id", id);
  o["method"] = method;
  encoding::setOptional(o, "params", params);
  return o;
}

ContractRequest ContractRequest::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "request");
  return ContractRequest{
      .version = decoding::optionalInt(o, "version"),
      .id = decoding::optionalString(o, "id"),
      .method = decoding::requireString(o, "method"),
      .params = optionalObject(o, "params"),
  };
}

ContractRequest ContractRequest::decode(std::string_view text) { return fromJSON(foundation::parseJSON(text)); }

std::string ContractRequest::encodedLine() const { return line(toJSON()); }

// Leaves version at its default and result empty, so a failure line carries no "result" key.
ContractResponse ContractResponse::failure(std::string error, std::optional<std::string> id) {
  return ContractResponse{.id = std::move(id), .ok = false, .error = std::move(error)};
}

JSONValue ContractResponse::toJSON() const {
  JSONObject o;
  o["version"] = version;
  encoding::setOptional(o, "id", id);
  o["ok"] = ok;
  encoding::setOptional(o, "result", result);
  encoding::setOptional(o, "error", error);
  return o;
}

ContractResponse ContractResponse::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "response");
  return ContractResponse{
      .version = decoding::requireInt(o, "version"),
      .id = decoding::optionalString(o, "id"),
      .ok = decoding::requireBool(o, "ok"),
      .result = optionalValue(o, "result"),
      .error = decoding::optionalString(o, "error"),
  };
}

ContractResponse ContractResponse::decode(std::string_view text) { return fromJSON(foundation::parseJSON(text)); }

std::string ContractResponse::encodedLine() const { return line(toJSON()); }

const std::set<std::string, std::less<>>& forbiddenRequestParams() {
  // Built on the first call and shared afterwards; the language makes that first initialisation
  // safe between threads.
  static const std::set<std::string, std::less<>> names = {
      "commandTemplate",
      "cleanupCommandTemplate",
      "modelCommandTemplates",
      "rewriteCommandTemplate",
  };
  return names;
}

std::optional<ContractResponse> protocolRejection(const ContractRequest& request) {
  const std::string supported = std::to_string(kContractProtocolVersion);
  // Checked before the parameters: a request with neither a version nor acceptable params is told
  // about the version.
  if (!request.version) {
    return ContractResponse::failure(
        "Request is missing the protocol version. This Vantle agent speaks protocol version " + supported + ".",
        request.id);
  }
  // Lower versions are refused as well as higher ones; there is no range of accepted versions.
  if (*request.version != kContractProtocolVersion) {
    return ContractResponse::failure("Unsupported protocol version " + std::to_string(*request.version) +
                                         ". This Vantle agent speaks protocol version " + supported +
                                         "; update Vantle so the app and agent match.",
                                     request.id);
  }
  if (request.params) {
    // Keys come in byte order, so of several forbidden keys the first is named.
    for (const auto& [key, value] : *request.params) {
      // Only the key counts, compared exactly: "rewriteCommandTemplate":null is refused, while
      // "CommandTemplate" passes.
      if (forbiddenRequestParams().contains(key)) {
        return ContractResponse::failure(
            key + " is not accepted. The Vantle agent runs only models from its own runtime catalog.", request.id);
      }
    }
  }
  return std::nullopt;
}

}  // namespace stenor
