/*
 * Builds a JSON value from property list XML while expat reports its elements. Each start pushes a
 * node on the parser's stack after checking that it may stand there, text gathers in the top node,
 * and each end pops the node and puts its value into the parent. The handlers record the first
 * error and stop expat; parsePropertyList turns it into an exception once expat has returned, so
 * these errors are not thrown through expat's C code.
 */
#include "service/property_list.h"

#include <expat.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/file_io.h"

namespace service {
namespace {

using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;

constexpr int kPropertyListReadCorrupt = 3840;
// Deeper documents are refused: values are freed and written recursively.
constexpr size_t kMaxDepth = 256;

// One open element. pendingKey holds a dict's last key until its value ends, also while elements
// nested in that value are open.
struct Node {
  std::string tag;
  std::string text;
  JSONArray array;
  JSONObject dict;
  std::optional<std::string> pendingKey;
};

struct Parser {
  XML_Parser xml = nullptr;
  std::vector<Node> stack;
  std::optional<JSONValue> root;
  std::string error;

  // Expat can still call some handlers after being stopped, so the first message is kept and the
  // element and text handlers return early once one is set.
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
    XML_StopParser(xml, XML_FALSE);
  }
};

bool isContainer(const std::string& tag) {
  return tag == "dict" || tag == "array" || tag == "plist";
}

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<std::int64_t> integerValue(const std::string& text) {
  size_t used = 0;
  try {
    // Base 0 reads "0x1F" as 31. Empty or overflowing text throws and is caught below; "12kg"
    // leaves used at 2 and is refused.
    const long long value = std::stoll(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> realValue(const std::string& text) {
  size_t used = 0;
  try {
    const double value = std::stod(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// Moves the contents out of the node, so it is called once, for an element that has ended. why is
// set only when no value is returned.
std::optional<JSONValue> valueOf(Node& node, std::string& why) {
  const std::string& tag = node.tag;
  if (tag == "dict") return JSONValue(std::move(node.dict));
  if (tag == "array") return JSONValue(std::move(node.array));
  if (tag == "string" || tag == "date") return JSONValue(std::move(node.text));
  if (tag == "true") return JSONValue(true);
  if (tag == "false") return JSONValue(false);
  if (tag == "data") {
    std::string compact;
    for (char c : node.text)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    return JSONValue(std::move(compact));
  }
  if (tag == "integer") {
    if (auto value = integerValue(node.text)) return JSONValue(*value);
    why = "invalid integer \"" + node.text + "\"";
    return std::nullopt;
  }
  if (tag == "real") {
    if (auto value = realValue(node.text)) return JSONValue(*value);
    why = "invalid real \"" + node.text + "\"";
    return std::nullopt;
  }
  why = "unknown element <" + tag + ">";
  return std::nullopt;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& p = *static_cast<Parser*>(data);
  if (!p.error.empty()) return;
  const std::string tag = name;
  if (p.stack.empty()) {
    if (tag != "plist") return p.fail("the document element is <" + tag + ">, not <plist>");
  } else {
    const Node& parent = p.stack.back();
    if (!isContainer(parent.tag)) return p.fail("<" + tag + "> inside <" + parent.tag + ">");
    // root is set when the first value ends, so a second one is caught at its start. The size test
    // refuses values inside a nested plist.
    if (parent.tag == "plist" && (p.root || p.stack.size() > 1))
      return p.fail("more than one value in <plist>");
    if (parent.tag == "dict" && tag != "key" && !parent.pendingKey)
      return p.fail("a value without its <key> in <dict>");
    if (parent.tag == "dict" && tag == "key" && parent.pendingKey)
      return p.fail("two <key> elements in a row in <dict>");
    if (parent.tag != "dict" && tag == "key") return p.fail("<key> outside <dict>");
  }
  // Checked before the push, so the stack holds at most 256 nodes, the plist one included.
  if (p.stack.size() >= kMaxDepth) return p.fail("nested more than 256 levels deep");
  p.stack.push_back(Node{.tag = tag});
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& p = *static_cast<Parser*>(data);
  // Expat may still deliver the end of an element whose start was refused.
  if (!p.error.empty() || p.stack.empty()) return;
  Node node = std::move(p.stack.back());
  p.stack.pop_back();
  // Indentation between child elements arrives as text too, so blank text is let through.
  if (isContainer(node.tag) && !isBlank(node.text))
    return p.fail("text directly inside <" + node.tag + ">");
  // The document element has no parent, so this return must come before the stack's back is taken
  // below.
  if (node.tag == "plist") return;
  Node& parent = p.stack.back();
  if (node.tag == "key") {
    parent.pendingKey = std::move(node.text);
    return;
  }
  std::string why;
  std::optional<JSONValue> value = valueOf(node, why);
  if (!value) return p.fail(why);
  if (parent.tag == "dict") {
    // onStart lets a value into a dict only after a key, so pendingKey is set here. A repeated key
    // takes its last value.
    parent.dict.insert_or_assign(*parent.pendingKey, std::move(*value));
    parent.pendingKey.reset();
  } else if (parent.tag == "array") {
    parent.array.push_back(std::move(*value));
  } else {
    p.root = std::move(*value);
  }
}

// Expat may split one run of text over several calls, so the pieces are appended.
void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& p = *static_cast<Parser*>(data);
  if (p.error.empty() && !p.stack.empty())
    p.stack.back().text.append(text, static_cast<size_t>(length));
}

void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                 const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
  // Stopping at the declaration keeps a later reference to the entity from being expanded.
  static_cast<Parser*>(data)->fail("entity declarations are not accepted");
}

[[noreturn]] void corrupt(const std::string& detail) {
  throw foundation::PlatformError(
      foundation::domains::kSystem, kPropertyListReadCorrupt,
      "The data couldn't be read because it isn't in the correct format. (" + detail + ")");
}

}  // namespace

JSONValue parsePropertyList(std::string_view text) {
  // Frees the parser on every way out, the throws of corrupt included.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> xml(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!xml) corrupt("the XML parser could not be created");
  Parser parser;
  parser.xml = xml.get();
  XML_SetUserData(xml.get(), &parser);
  XML_SetElementHandler(xml.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(xml.get(), onText);
  XML_SetEntityDeclHandler(xml.get(), onEntityDeclaration);
  XML_SetParamEntityParsing(xml.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes the length as an int, which a larger size would not fit.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) corrupt("too large");
  const XML_Status status =
      XML_Parse(xml.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Comes first because a stop from fail also makes XML_Parse report an error, whose words would
  // only say that parsing was aborted.
  if (!parser.error.empty()) corrupt(parser.error);
  if (status != XML_STATUS_OK)
    corrupt(std::string(XML_ErrorString(XML_GetErrorCode(xml.get()))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(xml.get())));
  // An empty plist element is well-formed XML and passes the checks above, but it holds no value.
  if (!parser.root) corrupt("no value in <plist>");
  return std::move(*parser.root);
}

JSONValue readPropertyList(const std::filesystem::path& path) {
  return parsePropertyList(foundation::readFile(path));
}

}  // namespace service
