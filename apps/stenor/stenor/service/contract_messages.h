#pragma once
// The contract's two records and its protocol gate. Every exchange on the
// contract socket is one ContractRequest line from the desktop application
// and one ContractResponse line from the agent, each a JSON object written
// compact with sorted keys and followed by one newline:
//
//   {"id":"r1","method":"getCaptureSnapshot","params":{},"version":1}
//   {"id":"r1","ok":true,"result":{...},"version":1}
//
// Absent optional fields are left out, never written as null; on reading, a
// key holding null counts as absent and a present key of the wrong JSON kind
// makes the whole record invalid. Keys a record does not name are ignored.
// "/" inside strings is written escaped ("\/"), as the platform's encoder
// does; readers accept both forms.
//
// protocolRejection() is the gate every request passes before its method
// runs: it refuses a request without the protocol version, of another
// version, or carrying a command template among its parameters.
//
// Plain values and pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/json_value.h"

namespace stenor {

// The protocol version this agent speaks and writes in every response.
inline constexpr std::int64_t kContractProtocolVersion = 1;

struct ContractRequest {
  std::optional<std::int64_t> version;
  std::optional<std::string> id;  // echoed in the response
  std::string method;             // "subscribe" or a dispatcher method
  std::optional<JSONObject> params;

  friend bool operator==(const ContractRequest&, const ContractRequest&) = default;

  JSONValue toJSON() const;
  // Throws DecodingError naming the key at fault; "method" is required.
  static ContractRequest fromJSON(const JSONValue& value);
  // One line as read from the socket (trailing white space and the newline
  // allowed). Throws JSONError when it is not one JSON value, else as fromJSON.
  static ContractRequest decode(std::string_view line);
  // The JSON object and one newline.
  std::string encodedLine() const;
};

struct ContractResponse {
  std::int64_t version = kContractProtocolVersion;
  std::optional<std::string> id;
  bool ok = false;
  std::optional<JSONValue> result;  // may hold null: a handler's null result
  std::optional<std::string> error;  // a sentence for the user

  friend bool operator==(const ContractResponse&, const ContractResponse&) = default;

  // A refusal: ok false with the error text and the request's id.
  static ContractResponse failure(std::string error, std::optional<std::string> id = std::nullopt);

  JSONValue toJSON() const;
  // "version" and "ok" are required; a null "result" reads as absent.
  static ContractResponse fromJSON(const JSONValue& value);
  static ContractResponse decode(std::string_view line);
  // The JSON object and one newline. Bytes that are not UTF-8 in a text are
  // written as U+FFFD, so the line is always valid JSON. Throws JSONError
  // for a non-finite number in the result.
  std::string encodedLine() const;
};

// The parameter names no request may carry: each would hand the agent a
// command template to run instead of a model of its own runtime catalog.
// Only the top-level keys of "params" are checked.
const std::set<std::string, std::less<>>& forbiddenRequestParams();

// The refusal of `request`, or none when it may proceed.
std::optional<ContractResponse> protocolRejection(const ContractRequest& request);

}  // namespace stenor
