/*
 * Turns the options into a vocabulary file, a polyphone catalogue and a model that is two lookup
 * tables added together. Vocabulary order fixes the table rows and the sorted distinct readings
 * fix the columns, so the text files and the model must come from the same options. At run time
 * the model fetches one row for the target character and one for the character before it, and
 * their sum is the logits.
 */
#include "support/g2pw_model_builder.h"

#include <set>

#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace support {
namespace {

std::string t(const std::string& dtype, const std::string& dims) { return "tensor<" + dtype + ", [" + dims + "]>"; }

}  // namespace

void G2pwModelBuilder::write(const std::filesystem::path& folder, const G2pwModelOptions& options) {
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
  vocab.insert(vocab.end(), options.characters.begin(), options.characters.end());
  std::string vocabText;
  for (const std::string& token : vocab) vocabText += token + "\n";
  writeText(folder / "vocab.txt", vocabText);

  std::string catalogText = "# test polyphones\n";
  std::set<std::string> labelSet;  // the catalogue's order: by scalar value
  for (const auto& [hanzi, readingText] : options.catalogLines) {
    catalogText += hanzi + " " + readingText + "\n";
    // Lines with the same reading share one label: readings b, a, b give the columns a = 0 and b =
    // 1.
    labelSet.insert(readingText);
  }
  writeText(folder / "POLYPHONIC_CHARS.txt", catalogText);
  const std::vector<std::string> labels(labelSet.begin(), labelSet.end());

  const auto labelIndex = [&](const std::string& label) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == label) return static_cast<int64_t>(i);
    }
    return int64_t{-1};
  };
  const int64_t v = static_cast<int64_t>(vocab.size());
  const int64_t n = static_cast<int64_t>(labels.size());
  // Both tables are row-major, one row per vocabulary id: with n = 3, id 5 and label 1 sit at
  // index 16. Characters or readings that the vocabulary or catalogue lacks leave zeros.
  std::vector<float> own(static_cast<std::size_t>(v * n), 0.0f);
  std::vector<float> previous(own.size(), 0.0f);
  for (int64_t id = 0; id < v; ++id) {
    const std::string& token = vocab[static_cast<std::size_t>(id)];
    if (const auto found = options.reading.find(token); found != options.reading.end()) {
      if (const int64_t label = labelIndex(found->second); label >= 0) own[static_cast<std::size_t>(id * n + label)] = 1;
    }
    if (const auto found = options.afterPrevious.find(token); found != options.afterPrevious.end()) {
      if (const int64_t label = labelIndex(found->second); label >= 0) {
        // The weight 2 beats the 1 of the character's own reading, so the sums 1 and 2 let the
        // previous character decide; if both name one label it gets 3.
        previous[static_cast<std::size_t>(id * n + label)] = 2;
      }
    }
  }

  const std::string length = std::to_string(options.maxLength);
  const std::string width = std::to_string(n);
  MilText m;
  m.ints("flat", {-1}).intScalar("axis0", 0).intScalar("one_i", 1);
  m.floats("own_table", own, {v, n}).floats("previous_table", previous, {v, n});
  // target_position must be at least 1, because the model also reads the id just before it.
  m.op(t("int32", length), "ids", "reshape(x = input_ids, shape = flat)")
      .op(t("int32", "1"), "target_id", "gather(x = ids, indices = target_position, axis = axis0)")
      .op(t("int32", "1"), "previous_position", "sub(x = target_position, y = one_i)")
      .op(t("int32", "1"), "previous_id", "gather(x = ids, indices = previous_position, axis = axis0)")
      .op(t("fp32", "1, " + width), "own", "gather(x = own_table, indices = target_id, axis = axis0)")
      .op(t("fp32", "1, " + width), "before", "gather(x = previous_table, indices = previous_id, axis = axis0)")
      .op(t("fp32", "1, " + width), "logits", "add(x = own, y = before)");
  const std::string row = t("int32", "1, " + length);
  // attention_mask and token_type_ids are declared as inputs, but no operation reads them.
  MLModelWriter().write(folder / "g2pw.mlmodelc",
                        m.program(row + " input_ids, " + row + " attention_mask, " + row + " token_type_ids, " +
                                      t("int32", "1") + " target_position",
                                  "logits"));
}

}  // namespace support
