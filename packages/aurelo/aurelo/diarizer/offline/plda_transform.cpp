/*
 * Runs the embedding-to-rho model in batches and compares the resulting vectors. The public
 * transform checks the input, attempts a warmup prediction, then hands consecutive ranges to
 * transformBatch, which packs them into one input array and copies the checked output into rows of
 * doubles. The single-embedding overload goes through the same path, while score works on finished
 * vectors and needs no model.
 */
#include "aurelo/diarizer/offline/plda_transform.h"

#include <cmath>
#include <cstring>
#include <string>

#include "accelerate/linear_algebra.h"
#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/shared/shape_text.h"
#include "aurelo/shared/zero_copy_feature_provider.h"
#include "dispatch/cancellation_error.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<const coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)), psi_(std::move(psi)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  if (embeddings.empty()) return {};
  // Every length is checked before the first model call, because transformBatch copies a fixed 256
  // floats from each vector and would read past the end of a shorter one.
  for (const auto& e : embeddings)
    if (int64_t(e.size()) != embeddingDimension)
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
  try {
    // Warmup is optional: a failure is only logged, and the batches below still run and report
    // their own errors. It is repeated on every call with a non-empty list, ahead of the first
    // stop check.
    performWarmup();
  } catch (const std::exception& e) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  // The last batch may be short: 70 embeddings run as [0, 32), [32, 64) and [64, 70). Appending
  // the batches in this order keeps row i matched to embedding i.
  for (size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
    // Throwing drops the rows gathered so far, so a caller gets either the full result or none.
    if (stop.stop_requested()) throw dispatch::CancellationError();
    auto batch = transformBatch(embeddings, start, std::min(start + size_t(maxBatchSize), embeddings.size()));
    for (auto& row : batch) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
  if (int64_t(embedding.size()) != embeddingDimension)
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Divides the dot product by the product of the two lengths. Vectors starting 3, 4 and 4, 3 with
// zeros after them give 24 / (5 * 5) = 0.96. The test on the product avoids dividing by zero.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  if (int64_t(a.size()) != rhoDimension || a.size() != b.size()) return 0;
  const double d = accelerate::ddot(a.data(), b.data(), a.size());
  const double x = std::sqrt(accelerate::ddot(a.data(), a.data(), a.size())) *
                   std::sqrt(accelerate::ddot(b.data(), b.data(), b.size()));
  return x <= 0 ? 0 : d / x;
}

// Runs one prediction on an all-zero embedding and discards the output. The buffer comes from the
// pool under a fixed name, so it is cleared before use.
void PLDATransform::performWarmup() const {
  auto input = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                 {1, embeddingDimension}, MLMultiArrayDataType::float32);
  std::memset(input->dataPointer(), 0, size_t(embeddingDimension) * sizeof(float));
  const ZeroCopyDiarizerFeatureProvider features({{"embedding", MLFeatureValue::featureValue(input)}});
  model_->prediction(features);
}

// Handles the half-open range [begin, end) of the list, whose embeddings must already have the
// right length; only the batch size is checked here.
std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               size_t begin, size_t end) const {
  if (begin >= end) return {};
  const auto batch = int64_t(end - begin);
  if (batch > maxBatchSize)
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(batch));
  auto input = memoryOptimizer_->createAlignedArray({batch, embeddingDimension}, MLMultiArrayDataType::float32);
  auto* in = static_cast<float*>(input->dataPointer());
  // Packs the embeddings back to back, so the third one starts at float 512.
  for (int64_t i = 0; i < batch; ++i)
    std::memcpy(in + i * embeddingDimension, embeddings[begin + size_t(i)].data(), sizeof(float) * embeddingDimension);
  const ZeroCopyDiarizerFeatureProvider features({{"embedding", MLFeatureValue::featureValue(input)}});
  const auto output = model_->prediction(features);
  const auto rho = output->featureValue("rho");
  if (!rho || !rho->multiArrayValue()) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // The reference points into the model's output, which stays in scope until the rows have been
  // copied out.
  const coreml::MLMultiArray& array = *rho->multiArrayValue();
  // The rows are read as contiguous floats, so anything else is refused.
  if (array.dataType() != MLMultiArrayDataType::float32 || !array.isContiguous() ||
      array.count() != batch * rhoDimension)
    throw OfflineDiarizationError::processingFailed("PldaRho model produced rho of " + coreml::dataTypeName(array.dataType()) +
                                                    " " + shapeText(array.shape()) + ", expected Float32 [" +
                                                    std::to_string(batch) + ", " + std::to_string(rhoDimension) + "]");
  const auto* values = static_cast<const float*>(array.dataPointer());
  std::vector<std::vector<double>> rows(static_cast<size_t>(batch));
  // The count check above bounds these reads: a batch of 6 has exactly 768 floats, and row 1 takes
  // values 128 to 255, widened to double.
  for (int64_t i = 0; i < batch; ++i)
    rows[size_t(i)].assign(values + i * rhoDimension, values + (i + 1) * rhoDimension);
  return rows;
}

}  // namespace aurelo
