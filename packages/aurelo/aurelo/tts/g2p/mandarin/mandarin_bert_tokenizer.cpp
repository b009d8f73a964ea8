/*
 * Turns a vocabulary file into a token-to-id map, and characters into BERT inputs of a fixed
 * length. load numbers the lines and passes the map to the constructor, which copies out the four
 * special ids or throws. A tokenizer that exists therefore has all four, and encode uses them
 * unchecked, reading but not changing the object.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_bert_tokenizer.h"

#include <algorithm>
#include <utility>

#include "foundation/text_file.h"

namespace aurelo {

std::string MandarinBertTokenizer::LoadError::description() const {
  if (kind_ == Kind::missingSpecialToken) return "BERT vocab is missing required special token '" + text_ + "'";
  return "BERT vocab at " + text_ + " is empty";
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab) : vocab_(std::move(vocab)) {
  // The order decides which token is reported when several are missing: the first one not found
  // throws.
  const std::pair<const char*, int32_t*> specials[] = {
      {"[CLS]", &clsId_}, {"[SEP]", &sepId_}, {"[PAD]", &padId_}, {"[UNK]", &unkId_}};
  for (const auto& [token, id] : specials) {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) throw LoadError(LoadError::Kind::missingSpecialToken, token);
    *id = found->second;
  }
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
  // A model file, every byte of it needed: never a FIFO, which would hold the load for good.
  const std::string text =
      foundation::readRegularUTF8File(vocabFile, std::string::npos, foundation::NotUTF8Text::couldNotReadAsUTF8);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    std::string line = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
    // Without this, tokens from a file with CRLF line ends would keep the carriage return and
    // match no character.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  if (lines.empty()) throw LoadError(LoadError::Kind::emptyVocab, vocabFile.string());
  std::unordered_map<std::string, int32_t> vocab;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // A closing newline leaves one empty piece at the end, which is not a token. Inner empty lines
    // stay, since each id is a line number.
    if (k + 1 == lines.size() && lines[k].empty()) continue;
    vocab[lines[k]] = static_cast<int32_t>(k);
  }
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::size_t maxLength) const {
  // Room for "[CLS]" and "[SEP]" is the least a sequence needs.
  maxLength = std::max<std::size_t>(maxLength, 2);
  // The raise to 2 above must come first, or this subtraction would wrap. Three characters at
  // length 4 keep two.
  const std::size_t kept = std::min(chars.size(), maxLength - 2);
  Encoded out;
  out.inputIds.reserve(maxLength);
  out.inputIds.push_back(clsId_);
  out.tokenPositionForChar.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    // Taken before the id is added, so it is that id's own index: 1 for the first character, after
    // "[CLS]" at 0.
    out.tokenPositionForChar.push_back(out.inputIds.size());
    const auto found = vocab_.find(chars[i]);
    out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
  }
  out.inputIds.push_back(sepId_);
  // The ones must be set before the padding goes in, while inputIds holds real tokens only: three
  // characters at length 8 give five ones, then three zeros.
  out.attentionMask.assign(out.inputIds.size(), 1);
  out.inputIds.resize(maxLength, padId_);
  out.attentionMask.resize(maxLength, 0);
  out.tokenTypeIds.assign(maxLength, 0);
  return out;
}

}  // namespace aurelo
