/*
 * Turns text into subword ids by applying ranked pair merges taken from a JSON file. load checks
 * the required fields, then hands the tables to the constructor, which indexes each merge by its
 * position. encode normalises the text, splits it into characters, joins the best-ranked
 * neighbours until no known pair is left, and resolves each remaining symbol through idFor. Its
 * working state is all local, so concurrent calls share only tables that are read.
 */
#include "aurelo/asr/vocabulary/bpe_tokenizer.h"

#include <limits>
#include <optional>

#include "aurelo/asr/vocabulary/vocabulary_text.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text_units.h"

namespace aurelo {

namespace {

// A merge string split once at a space, empty pieces omitted: "a b c" gives
// ("a", "b c"); anything but exactly two pieces is dropped.
std::optional<std::pair<std::string, std::string>> mergePair(const std::string& text) {
  std::vector<std::string> pieces;
  size_t position = 0;
  while (position <= text.size()) {
    // Once one piece is held, the rest of the string is taken whole, further spaces included.
    // Leading spaces are skipped, while "a " ends with a single piece and is dropped.
    if (pieces.size() == 1) {
      if (position < text.size()) pieces.push_back(text.substr(position));
      break;
    }
    const size_t space = text.find(' ', position);
    const size_t end = space == std::string::npos ? text.size() : space;
    if (end > position) pieces.push_back(text.substr(position, end - position));
    if (space == std::string::npos) break;
    position = space + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  return std::make_pair(pieces[0], pieces[1]);
}

}  // namespace

std::string BpeTokenizer::Error::description() const {
  switch (case_) {
    case Case::fileNotFound: return "tokenizer.json not found at " + value_;
    case Case::invalidJSON: return "Invalid JSON: " + value_;
    case Case::missingField: return "Missing required field: " + value_;
    case Case::unsupportedTokenizerType:
      return "Unsupported tokenizer type: " + value_ + ". Only 'BPE' is supported.";
  }
  return {};
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "tokenizer.json";
  std::error_code ignored;
  // The error_code overload does not throw on a file-system error but returns false, so a path
  // that cannot be examined is also reported as not found.
  if (!std::filesystem::exists(file, ignored)) throw Error::fileNotFound(file);
  const foundation::JSONValue root = foundation::parseJSON(foundation::readRegularFile(file));
  if (root.asObject() == nullptr) throw Error::invalidJSON("Root is not a dictionary");

  const foundation::JSONValue* model = root.member("model");
  if (model == nullptr || model->asObject() == nullptr) throw Error::missingField("model");
  const foundation::JSONValue* type = model->member("type");
  if (type == nullptr || type->asString() == nullptr) throw Error::missingField("model.type");
  if (*type->asString() != "BPE") throw Error::unsupportedTokenizerType(*type->asString());

  const foundation::JSONValue* vocabJSON = model->member("vocab");
  if (vocabJSON == nullptr || vocabJSON->asObject() == nullptr) throw Error::missingField("model.vocab");
  std::unordered_map<std::string, std::int64_t> vocab;
  for (const auto& [token, id] : *vocabJSON->asObject()) {
    // One id that is not an integer fails the whole load, under the same field name as a missing
    // table.
    if (id.asInt() == nullptr) throw Error::missingField("model.vocab");
    vocab[token] = *id.asInt();
  }

  const foundation::JSONValue* mergesJSON = model->member("merges");
  if (mergesJSON == nullptr || mergesJSON->asArray() == nullptr) throw Error::missingField("model.merges");
  std::vector<std::pair<std::string, std::string>> merges;
  // Every entry must be a string before any is split, which is what allows the next loop to
  // dereference asString() unchecked. A string that does not split into a pair is left out, and
  // later merges move up one rank while keeping their relative order.
  for (const foundation::JSONValue& entry : *mergesJSON->asArray()) {
    if (entry.asString() == nullptr) throw Error::missingField("model.merges");
  }
  for (const foundation::JSONValue& entry : *mergesJSON->asArray()) {
    if (auto pair = mergePair(*entry.asString())) merges.push_back(std::move(*pair));
  }

  std::unordered_map<std::string, std::int64_t> addedTokens;
  if (const foundation::JSONValue* added = root.member("added_tokens"); added != nullptr && added->asArray() != nullptr) {
    for (const foundation::JSONValue& entry : *added->asArray()) {
      const foundation::JSONValue* content = entry.member("content");
      const foundation::JSONValue* id = entry.member("id");
      // Added tokens are optional: an incomplete entry is skipped instead of failing the load, and
      // a repeated content keeps the last id.
      if (content == nullptr || id == nullptr || content->asString() == nullptr || id->asInt() == nullptr) continue;
      addedTokens[*content->asString()] = *id->asInt();
    }
  }
  return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, std::int64_t> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
  // Reads the member merges_, since the parameter of similar name has already been moved from. A
  // pair listed at positions 3 and 9 keeps rank 3.
  for (std::size_t i = 0; i < merges_.size(); ++i) mergeRank_.emplace(merges_[i], i);  // keeps the first index
}

// Added tokens take precedence over the vocabulary, both for the symbol and for the unknown token.
// If neither table has the unknown token the id is 0, so every symbol yields exactly one id.
std::int64_t BpeTokenizer::idFor(const std::string& symbol) const {
  if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
  const std::string unknown(unknownToken);
  if (auto it = addedTokens_.find(unknown); it != addedTokens_.end()) return it->second;
  if (auto it = vocab_.find(unknown); it != vocab_.end()) return it->second;
  return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
  // Folding comes before the space replacement because NFKC turns compatibility spaces such as
  // U+00A0 into plain ones, which then become markers too.
  const std::string folded = vocabulary_text::nfkc(foundation::lowercased(text));
  std::string marked;
  if (prependWordBoundary) marked += wordBoundary;
  for (char c : folded) {
    // Comparing single bytes is enough, as 0x20 never occurs inside a multi-byte UTF-8 character.
    if (c == ' ') marked += wordBoundary; else marked += c;
  }
  std::vector<std::string> symbols = vocabulary_text::characters(marked);

  // Each pass joins one pair and shortens the list, so the loop ends. With merges (a, b) at rank 0
  // and (ab, c) at rank 1, "a b a b c" becomes "ab ab c", then "ab abc", and stops because (ab,
  // abc) has no rank.
  while (symbols.size() >= 2) {
    std::size_t bestRank = std::numeric_limits<std::size_t>::max();
    std::size_t bestIndex = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = mergeRank_.find({symbols[i], symbols[i + 1]});
      if (it != mergeRank_.end() && it->second < bestRank) {
        bestRank = it->second;
        bestIndex = i;
      }
    }
    if (bestRank == std::numeric_limits<std::size_t>::max()) break;
    const std::string left = symbols[bestIndex];
    const std::string right = symbols[bestIndex + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // All occurrences of the chosen pair are joined in one sweep from the left without overlap:
      // for the pair (a, a), "a a a" becomes "aa a".
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(symbols[i]);
        ++i;
      }
    }
    symbols = std::move(merged);
  }

  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& symbol : symbols) ids.push_back(idFor(symbol));
  return ids;
}

}  // namespace aurelo
