/*
 * Reads a voice style from JSON, checks its shape and flattens it for synthesis. Data passes from
 * file bytes to parsed JSON, to nested Supertonic3VoiceStyleData, to the flat vectors of
 * Supertonic3VoiceStyle. Decoding checks only structure and types; load then compares the declared
 * dims with the constants before flattening. Read and decode errors become voiceStyleLoadFailed,
 * while wrong dims give voiceStyleShapeMismatch.
 */
#include "aurelo/tts/supertonic/supertonic3_voice_style.h"

#include "aurelo/tts/supertonic/supertonic3_constants.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_json_members.h"
#include "foundation/file_io.h"

namespace aurelo {
namespace {

using Component = Supertonic3VoiceStyleData::Component;

// Accepts both numeric forms of a JSON value, so whole numbers in the file need no decimal point.
float number(const foundation::JSONValue& value) {
  if (const double* d = value.asDouble()) return static_cast<float>(*d);
  if (const std::int64_t* i = value.asInt()) return static_cast<float>(*i);
  throw foundation::JSONError("member \"data\" holds a value that is not a number");
}

// Returns a reference into the given value, which must outlive its use.
const foundation::JSONArray& array(const foundation::JSONValue& value) {
  const foundation::JSONArray* items = value.asArray();
  if (items == nullptr) throw foundation::JSONError("member \"data\" is not nested three deep");
  return *items;
}

Component decodeComponent(const foundation::JSONValue& json, std::string_view key) {
  using namespace supertonic3_json;
  // Held in a local so that it outlives the loops reading its members.
  foundation::JSONValue object(requiredObject(json, key));
  Component component;
  // Row lengths are not compared with each other or with dims, so uneven rows decode without an
  // error.
  for (const foundation::JSONValue& plane : requiredArray(object, "data")) {
    auto& rows = component.data.emplace_back();
    for (const foundation::JSONValue& row : array(plane)) {
      auto& values = rows.emplace_back();
      for (const foundation::JSONValue& value : array(row)) values.push_back(number(value));
    }
  }
  for (const foundation::JSONValue& dim : requiredArray(object, "dims")) {
    const std::int64_t* size = dim.asInt();
    if (size == nullptr) throw foundation::JSONError("member \"dims\" holds a value that is not an integer");
    component.dims.push_back(*size);
  }
  component.type = requiredString(object, "type");
  return component;
}

foundation::JSONValue encodeComponent(const Component& component) {
  foundation::JSONArray data;
  for (const auto& plane : component.data) {
    foundation::JSONArray rows;
    for (const auto& row : plane) {
      foundation::JSONArray values;
      // Widening float to double is exact, so narrowing it again gives the same float.
      for (float value : row) values.emplace_back(static_cast<double>(value));
      rows.emplace_back(std::move(values));
    }
    data.emplace_back(std::move(rows));
  }
  foundation::JSONArray dims;
  for (int64_t dim : component.dims) dims.emplace_back(dim);
  return foundation::JSONObject{{"data", std::move(data)}, {"dims", std::move(dims)}, {"type", component.type}};
}

// Joins rows in order, last dimension fastest. With dims 1, 50, 256, element [0][1][1] lands at
// index 1 * 256 + 1 = 257.
std::vector<float> flattened(const Component& component) {
  size_t expected = 1;
  // The product only sizes the reservation; the result's length comes from the data. A negative
  // dim counts as zero instead of wrapping to a huge size_t.
  for (int64_t dim : component.dims) expected *= static_cast<size_t>(dim > 0 ? dim : 0);
  std::vector<float> values;
  values.reserve(expected);
  for (const auto& plane : component.data) {
    for (const auto& row : plane) values.insert(values.end(), row.begin(), row.end());
  }
  return values;
}

void checkDims(const Component& component, const std::string& name, std::vector<int64_t> expected) {
  if (component.dims != expected) {
    throw Supertonic3Error::voiceStyleShapeMismatch(name, std::move(expected), component.dims);
  }
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJSON(const foundation::JSONValue& json) {
  if (json.asObject() == nullptr) throw foundation::JSONError("voice style is not an object");
  // Braced initialisers run left to right, so a problem in style_ttl is reported before one in
  // style_dp.
  return {decodeComponent(json, "style_ttl"), decodeComponent(json, "style_dp")};
}

foundation::JSONValue Supertonic3VoiceStyleData::toJSON() const {
  return foundation::JSONObject{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}};
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = foundation::readRegularFile(file);
  } catch (const foundation::Error& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.description());
  }
  // Parsing has its own try block so that its failures carry the "decode: " prefix, which tells
  // them apart from read failures.
  Supertonic3VoiceStyleData data;
  try {
    data = Supertonic3VoiceStyleData::fromJSON(foundation::parseJSON(bytes));
  } catch (const foundation::Error& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), "decode: " + error.description());
  }
  // Must come before flattened, which reserves memory from the dims: a file declaring enormous
  // dims is refused before that allocation. These calls sit outside the try blocks, so the
  // mismatch keeps its own kind.
  checkDims(data.styleTtl, "style_ttl",
            {1, Supertonic3Constants::ttlStyleTokens, Supertonic3Constants::ttlStyleDim});
  checkDims(data.styleDp, "style_dp", {1, Supertonic3Constants::dpStyleTokens, Supertonic3Constants::dpStyleDim});
  return {file.stem().string(), flattened(data.styleTtl), data.styleTtl.dims, flattened(data.styleDp),
          data.styleDp.dims};
}

}  // namespace aurelo
