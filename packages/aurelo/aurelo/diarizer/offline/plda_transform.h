#pragma once
// PLDATransform: projects 256-value speaker embeddings into the 128-value
// PLDA space ("rho") with the PldaRho model, up to 32 embeddings per model
// call, and carries the PLDA across-class variance psi that VBx takes as
// its prior. The model takes "embedding" [batch, 256] and gives "rho"
// [batch, 128], both 32-bit floats.
//
// A value; copies share the model and the buffer pool (which locks itself),
// so transforms may run from several threads at once. Cancellation, through
// the stop token, is honoured between batches.

#include <memory>
#include <stop_token>
#include <vector>

#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

class PLDATransform {
 public:
  static constexpr int64_t embeddingDimension = 256;
  static constexpr int64_t rhoDimension = 128;
  static constexpr int64_t maxBatchSize = 32;

  PLDATransform(std::shared_ptr<const coreml::MLModel> pldaRhoModel, std::vector<double> psi);

  // The phi of VBx: psi as loaded.
  const std::vector<double>& phiParameters() const { return psi_; }

  // One rho row per embedding, in order; none for none. Throws
  // OfflineDiarizationError (invalidConfiguration for an embedding of
  // another length, processingFailed for a model without a usable "rho"),
  // dispatch::CancellationError, or the model's error.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

  // Cosine similarity of two 128-value rho vectors; 0 for other lengths or a zero vector.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                                  size_t end) const;

  std::shared_ptr<const coreml::MLModel> model_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
};

}  // namespace aurelo
