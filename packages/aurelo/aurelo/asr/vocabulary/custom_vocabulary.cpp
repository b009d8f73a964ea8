/*
 * Reads custom vocabularies from JSON or a plain line format and turns them into cleaned terms
 * with their thresholds. loadVocabularyFile picks the reader by the first significant byte, and
 * both readers pass terms and aliases through sanitizeVocabularyTerm. The JSON reader first
 * decodes into a CustomVocabularyConfig, whose optionals record what the file set, and then fills
 * the gaps with defaults. loadWithCtcTokens adds the last stage: it obtains the models, reads the
 * file and gives the terms their CTC token ids. Malformed JSON throws, while odd characters in a
 * JSON term are just logged.
 */
#include "aurelo/asr/vocabulary/custom_vocabulary.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "aurelo/asr/vocabulary/ctc_tokenizer.h"
#include "aurelo/shared/app_logger.h"
#include "foundation/file_io.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {

namespace {

using foundation::JSONError;
using foundation::JSONValue;

// Keeps a term's threshold within 0 to 1: 1.4 becomes 1 and -0.2 becomes 0. No value stays no
// value, so a term without its own threshold can still be told apart from one set to 0.
std::optional<float> clampedSimilarity(std::optional<float> value) {
  if (!value) return std::nullopt;
  return std::max(0.0f, std::min(1.0f, *value));
}

// --- JSON decoding -----------------------------------------------------------

std::optional<double> numberValue(const JSONValue& value) {
  // Integers and fractions are separate JSON types here; trying both lets a weight be written as 2
  // or as 2.0.
  if (const auto* i = value.asInt()) return static_cast<double>(*i);
  if (const auto* d = value.asDouble()) return *d;
  return std::nullopt;
}

// Treats an explicit null like an absent key, so {"weight": null} means that no weight is given.
// The optional readers below all rely on this.
const JSONValue* presentMember(const JSONValue& object, const char* key) {
  const JSONValue* value = object.member(key);
  return value == nullptr || value->isNull() ? nullptr : value;
}

std::optional<float> optionalFloat(const JSONValue& object, const char* key) {
  const JSONValue* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  const auto number = numberValue(*value);
  // A present value of the wrong type is an error, not a missing value; otherwise a setting
  // written as "0.5" in quotes would silently fall back to its default.
  if (!number) throw JSONError(std::string("Expected a number for key \"") + key + "\"");
  return static_cast<float>(*number);
}

std::optional<std::int64_t> optionalInteger(const JSONValue& object, const char* key) {
  const JSONValue* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  // Integers are taken directly, without a detour through double, which cannot hold all values
  // above 2^53 exactly.
  if (const auto* i = value->asInt()) return *i;
  // A whole number written with a fraction still decodes as an integer.
  if (const auto* d = value->asDouble(); d != nullptr && std::isfinite(*d) && std::trunc(*d) == *d &&
                                         std::fabs(*d) < 9.2e18) {
    // The conversion is defined because the bound lies just below the largest 64-bit integer,
    // about 9.223e18. So 5.0 gives 5, while 5.5 fails the trunc test and reaches the throw.
    return static_cast<std::int64_t>(*d);
  }
  throw JSONError(std::string("Expected an integer for key \"") + key + "\"");
}

// Elements must be stored as integers; there is no fallback for whole fractions as in
// optionalInteger. One bad element, null included, refuses the array, and an empty array gives an
// empty list rather than no list.
std::optional<std::vector<std::int64_t>> optionalIntegers(const JSONValue& object, const char* key) {
  const JSONValue* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->asArray() == nullptr) throw JSONError(std::string("Expected an array for key \"") + key + "\"");
  std::vector<std::int64_t> result;
  for (const JSONValue& element : *value->asArray()) {
    const auto* i = element.asInt();
    if (i == nullptr) throw JSONError(std::string("Expected integers in \"") + key + "\"");
    result.push_back(*i);
  }
  return result;
}

std::optional<std::vector<std::string>> optionalStrings(const JSONValue& object, const char* key) {
  const JSONValue* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->asArray() == nullptr) throw JSONError(std::string("Expected an array for key \"") + key + "\"");
  std::vector<std::string> result;
  for (const JSONValue& element : *value->asArray()) {
    const auto* s = element.asString();
    if (s == nullptr) throw JSONError(std::string("Expected strings in \"") + key + "\"");
    result.push_back(*s);
  }
  return result;
}

JSONValue integersJSON(const std::vector<std::int64_t>& ids) {
  foundation::JSONArray array;
  for (std::int64_t id : ids) array.emplace_back(id);
  return array;
}

// --- Character classes -------------------------------------------------------

bool isControl(char32_t c) {
  // Covers the general categories Cc and Cf, so a tab counts, and so do invisible format
  // characters such as the zero-width joiner.
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isLetter(char32_t c) {
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  // Marks count as letters, so a letter followed by a separate combining accent is not reported as
  // unusual.
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// White space without line breaks: space separators and tab.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isLineBreak(char32_t c) {
  // The first range is line feed, vertical tab, form feed and carriage return; the others are next
  // line, line separator and paragraph separator. CR LF counts as two breaks, but the empty piece
  // between them is dropped in lines().
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

std::string utf8(const std::vector<char32_t>& scalars) {
  icu::UnicodeString text;
  // Appending by code point lets ICU write a surrogate pair for characters above U+FFFF.
  for (char32_t c : scalars) text.append(static_cast<UChar32>(c));
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Diacritic-insensitive folding: decompose, drop the nonspacing marks, recompose.
std::string foldDiacritics(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without the normalisers the text comes back unchanged, so the caller sees no difference and
  // gives no diacritics warning.
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // "é" decomposes to "e" and U+0301, and the accent is dropped, leaving "e". A letter without a
    // decomposition, such as "ø", stays as it is.
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    // Moves on by one or two UTF-16 units; a fixed step of one would read the second half of a
    // surrogate pair as a character of its own.
    i += U16_LENGTH(c);
  }
  const icu::UnicodeString composed = nfc->normalize(kept, status);
  std::string out;
  (U_SUCCESS(status) ? composed : kept).toUTF8String(out);
  return out;
}

std::string joined(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Sanitises every alias, keeping the non-empty results; none left means no list.
std::optional<std::vector<std::string>> cleanedAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const std::string& alias : aliases) {
    // Takes the cleaned text and drops the warnings, so odd characters in an alias are not logged.
    std::string cleaned = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  // An alias list that cleans down to nothing becomes no list, so terms never get an empty one
  // from here.
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Pieces of `text` between line-break characters, empty pieces dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::vector<char32_t> current;
  for (char32_t c : foundation::unicodeScalars(text)) {
    if (isLineBreak(c)) {
      if (!current.empty()) result.push_back(utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last line may lack a line break, so what is left over is added here.
  if (!current.empty()) result.push_back(utf8(current));
  return result;
}

}  // namespace

// --- Terms and documents -----------------------------------------------------

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(foundation::lowercased(this->text)) {}

JSONValue CustomVocabularyTerm::toJSON() const {
  // Optional fields are written just when set, so reading the object back gives the same gaps. The
  // lowercased text is left out because the constructor derives it again from the text.
  foundation::JSONObject object{{"text", text}};
  // Widening a float to double is exact, so casting back on reading restores the same float, even
  // though 0.3 may be written with more digits.
  if (weight) object["weight"] = static_cast<double>(*weight);
  if (aliases) {
    foundation::JSONArray array(aliases->begin(), aliases->end());
    object["aliases"] = std::move(array);
  }
  if (tokenIds) object["tokenIds"] = integersJSON(*tokenIds);
  if (ctcTokenIds) object["ctcTokenIds"] = integersJSON(*ctcTokenIds);
  if (minSimilarity) object["minSimilarity"] = static_cast<double>(*minSimilarity);
  return object;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJSON(const JSONValue& json) {
  if (json.asObject() == nullptr) throw JSONError("Expected a term object");
  const JSONValue* text = json.member("text");
  // The text is the one required field of a term, and a null text counts as missing.
  if (text == nullptr || text->isNull()) throw JSONError("Missing key \"text\"");
  if (text->asString() == nullptr) throw JSONError("Expected a string for key \"text\"");
  // Goes through the constructor, which clamps the similarity and derives the lowercased text;
  // setting the fields one by one would skip both.
  return CustomVocabularyTerm(*text->asString(), optionalFloat(json, "weight"), optionalStrings(json, "aliases"),
                              optionalIntegers(json, "tokenIds"), optionalIntegers(json, "ctcTokenIds"),
                              optionalFloat(json, "minSimilarity"));
}

JSONValue CustomVocabularyConfig::toJSON() const {
  foundation::JSONArray termArray;
  for (const CustomVocabularyTerm& term : terms) termArray.push_back(term.toJSON());
  foundation::JSONObject object{{"terms", std::move(termArray)}};
  if (alpha) object["alpha"] = static_cast<double>(*alpha);
  if (minCtcScore) object["minCtcScore"] = static_cast<double>(*minCtcScore);
  if (minSimilarity) object["minSimilarity"] = static_cast<double>(*minSimilarity);
  if (minCombinedConfidence) object["minCombinedConfidence"] = static_cast<double>(*minCombinedConfidence);
  if (minTermLength) object["minTermLength"] = *minTermLength;
  return object;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJSON(const JSONValue& json) {
  if (json.asObject() == nullptr) throw JSONError("Expected a vocabulary object");
  // Settings the file does not give stay empty here rather than taking defaults, so toJSON writes
  // back just what was set; load fills in the defaults.
  CustomVocabularyConfig config;
  config.alpha = optionalFloat(json, "alpha");
  const JSONValue* terms = json.member("terms");
  if (terms == nullptr || terms->isNull()) throw JSONError("Missing key \"terms\"");
  if (terms->asArray() == nullptr) throw JSONError("Expected an array for key \"terms\"");
  // An invalid term throws and so refuses the whole document; no partial vocabulary is returned.
  for (const JSONValue& term : *terms->asArray()) config.terms.push_back(CustomVocabularyTerm::fromJSON(term));
  config.minCtcScore = optionalFloat(json, "minCtcScore");
  config.minSimilarity = optionalFloat(json, "minSimilarity");
  config.minCombinedConfidence = optionalFloat(json, "minCombinedConfidence");
  config.minTermLength = optionalInteger(json, "minTermLength");
  return config;
}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha,
                                                 float minCtcScore, float minSimilarity,
                                                 float minCombinedConfidence, std::int64_t minTermLength)
    : terms(std::move(terms)),
      alpha(alpha),
      minCtcScore(minCtcScore),
      minSimilarity(minSimilarity),
      minCombinedConfidence(minCombinedConfidence),
      minTermLength(minTermLength) {}

// --- Loading -----------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& text) {
  std::vector<std::string> warnings;
  std::string cleaned = text;
  std::vector<char32_t> scalars = foundation::unicodeScalars(text);
  if (std::any_of(scalars.begin(), scalars.end(), isControl)) {
    warnings.emplace_back("contains control characters");
    std::vector<char32_t> kept;
    for (char32_t c : scalars) {
      if (c == U' ' || !foundation::isWhitespaceOrNewline(c)) kept.push_back(c);
    }
    // The checks below look at scalars while the caller gets cleaned, so both have to be updated
    // together.
    scalars = std::move(kept);
    cleaned = utf8(scalars);
  }
  // Both sides are brought to the same composed form, so the comparison reacts to lost accents and
  // not to a different spelling of the same text, such as "é" stored as two code points.
  if (foundation::normalizeNFC(foldDiacritics(cleaned)) != foundation::normalizeNFC(cleaned)) {
    warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  }
  // These checks add warnings and leave the text alone. A digit also fails the letter test below,
  // so "B2" gets both the numbers and the unusual-characters warning.
  if (std::any_of(scalars.begin(), scalars.end(), isDecimalDigit)) warnings.emplace_back("contains numbers");
  if (std::any_of(scalars.begin(), scalars.end(),
                  [](char32_t c) { return !(isLetter(c) || isBlank(c) || c == U'-' || c == U'\''); })) {
    warnings.emplace_back("contains unusual characters");
  }
  return {cleaned, warnings};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& url) {
  const AppLogger logger("CustomVocabulary");
  const CustomVocabularyConfig config = CustomVocabularyConfig::fromJSON(foundation::parseJSON(foundation::readFile(url)));
  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : config.terms) {
    auto [text, warnings] = sanitizeVocabularyTerm(term.text);
    // Quotes the text as it stands in the file, so that the entry can be found there.
    if (!warnings.empty()) logger.warning("Term '" + term.text + "': " + joined(warnings, ", "));
    // Checked after cleaning, since a term can lose its last character there.
    if (text.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    std::optional<std::vector<std::string>> aliases = term.aliases ? cleanedAliases(*term.aliases) : std::nullopt;
    // Built anew from the cleaned text instead of copying the decoded term, so that the lowercased
    // form matches what was kept.
    terms.emplace_back(std::move(text), term.weight, std::move(aliases), term.tokenIds, term.ctcTokenIds,
                       term.minSimilarity);
  }
  // A default is used only where the file gives no value; an explicit 0 is kept.
  return CustomVocabularyContext(std::move(terms), config.alpha.value_or(defaultAlpha),
                                 config.minCtcScore.value_or(defaultMinCtcScore),
                                 config.minSimilarity.value_or(defaultMinSimilarity),
                                 config.minCombinedConfidence.value_or(defaultMinCombinedConfidence),
                                 config.minTermLength.value_or(defaultMinTermLength));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& url) {
  const std::string bytes = foundation::readFile(url);
  // The whole file is checked before it is split, so invalid bytes refuse the file instead of
  // producing damaged terms.
  if (!foundation::isValidUTF8(bytes)) {
    throw foundation::PlatformError(foundation::domains::kSystem, 261,
                                    "The file \u201C" + url.filename().string() +
                                        "\u201D couldn\u2019t be opened using text encoding Unicode (UTF-8).");
  }
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& rawLine : lines(bytes)) {
    const std::string line = foundation::trimmingWhitespaceAndNewlines(rawLine);
    // Runs after trimming, so an indented "#" line is a comment too. A "#" later in the line
    // belongs to the term.
    if (line.empty() || line.front() == '#') continue;
    // The first colon separates the term from its aliases; later ones stay in the alias, so "a:
    // b:c" gives "a" the alias "b:c".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      std::string text = sanitizeVocabularyTerm(line).first;
      if (!text.empty()) terms.emplace_back(std::move(text), 10.0f);
      continue;
    }
    std::string text = sanitizeVocabularyTerm(foundation::trimmingWhitespace(line.substr(0, colon))).first;
    // A line without a usable term, such as ": x", is dropped together with its aliases.
    if (text.empty()) continue;
    std::vector<std::string> aliases;
    const std::string rest = line.substr(colon + 1);
    size_t start = 0;
    // Equality is allowed because a trailing comma puts start at the end. For " x, y," start goes
    // 0, 3, 6: the pieces are "x", "y" and an empty one that is dropped, and the missing comma
    // then ends the loop.
    while (start <= rest.size()) {
      const size_t comma = rest.find(',', start);
      const size_t end = comma == std::string::npos ? rest.size() : comma;
      std::string alias = foundation::trimmingWhitespace(rest.substr(start, end - start));
      if (!alias.empty()) aliases.push_back(std::move(alias));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // For "term:" the alias list is empty and becomes no list, the same result as for "term"
    // alone.
    terms.emplace_back(std::move(text), 10.0f, cleanedAliases(aliases));
  }
  return CustomVocabularyContext(std::move(terms), defaultAlpha, defaultMinCtcScore, defaultMinSimilarity,
                                 defaultMinCombinedConfidence, defaultMinTermLength);
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& url) {
  const std::string bytes = foundation::readFile(url);
  const size_t first = bytes.find_first_not_of(" \t\n\r");
  // An opening brace selects JSON. A blank or empty file has no such byte and goes to the simple
  // reader, which returns a vocabulary without terms.
  if (first != std::string::npos && bytes[first] == '{') return load(url);
  return loadFromSimpleFormat(url);
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::filesystem::path& path,
                                                                                CtcModelVariant ctcVariant,
                                                                                AsrModelStore* store) {
  // The models come before the vocabulary file, so a failed download or load throws before that
  // file is read.
  const std::filesystem::path folder = CtcModels::download(std::nullopt, ctcVariant, false, store);
  CtcModels models = CtcModels::load(folder, ctcVariant, store);
  CustomVocabularyContext vocabulary = loadVocabularyFile(path);
  // Uses the requested variant's folder, because the load without arguments is tied to the 110M
  // folder and would give ids of the wrong vocabulary for another variant.
  const std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  std::vector<CustomVocabularyTerm> terms;
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    // Encodes the term's own text; aliases are carried over as text and get no ids.
    std::vector<std::int64_t> ids = tokenizer->encode(term.text);
    if (ids.empty()) continue;
    // Token ids from the file are dropped, and its CTC ids are replaced by the fresh ones, so that
    // the ids match the tokenizer of the loaded models.
    terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids), term.minSimilarity);
  }
  // Replaces just the terms; the thresholds read from the file stay in place.
  vocabulary.terms = std::move(terms);
  return {std::move(vocabulary), std::move(models)};
}

}  // namespace aurelo
