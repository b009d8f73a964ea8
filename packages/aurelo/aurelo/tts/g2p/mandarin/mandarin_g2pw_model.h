#pragma once
// MandarinG2pwModel: reads Mandarin polyphones in their sentence with the
// g2pW BERT classifier. One model run per polyphone: inputs "input_ids",
// "attention_mask", "token_type_ids" (int32 [1, maxLength]) and
// "target_position" (int32 [1], the token to classify); output "logits",
// one score per catalogue label in label order. The best-scoring of the
// character's own candidates wins (the first of equal scores).
//
// Immutable after construction; calls from several threads may run at once
// (the model allows concurrent predictions). disambiguate() throws the
// model's MLModelError or MandarinG2pwModel::InferenceError.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_bert_tokenizer.h"
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"
#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"
#include "foundation/error.h"

namespace aurelo {

class MandarinG2pwModel {
 public:
  class InferenceError : public foundation::Error {
   public:
    enum class Kind { missingOutput, shapeMismatch };
    InferenceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    std::string description() const override;
    std::string domain() const override { return "Aurelo.MandarinG2pwModel.InferenceError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    Kind kind_;
    std::string text_;
  };

  MandarinG2pwModel(std::shared_ptr<const coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                    MandarinPolyphoneCatalog catalog, std::size_t maxLength = MandarinBertTokenizer::defaultMaxLength);

  const MandarinPolyphoneCatalog& catalog() const { return catalog_; }

  // Catalogue labels for the answered positions of `targets` (indices into
  // `chars`); positions outside the sentence, cut by the sequence length or
  // without candidates are left out.
  std::map<long, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<long>& targets) const;

 private:
  // `sentence`: the encoded sentence's inputs, the same for every target.
  std::vector<float> runOne(const std::map<std::string, coreml::MLFeatureValue>& sentence,
                            std::size_t targetPosition) const;

  std::shared_ptr<const coreml::MLModel> model_;
  MandarinBertTokenizer tokenizer_;
  MandarinPolyphoneCatalog catalog_;
  std::size_t maxLength_;
};

}  // namespace aurelo
