#pragma once
// StreamingModelVariant: the catalogue of the eleven selectable streaming
// recognition engines (identifier, display name, model repository, engine
// family, chunk setting) and the factory that builds a recogniser for one.
//
//   auto variant = StreamingModelVariant::fromRawValue("parakeet-eou-320ms");
//   std::shared_ptr<StreamingAsrManager> engine = variant->createManager();
//   engine->loadModels();  // fetches when missing; throws when it cannot
//
// createManager never fails, loads nothing and touches no file: every call
// gives a new, independent recogniser with no models loaded.
//
// Immutable value; safe to share.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aurelo/asr/streaming/eou/streaming_chunk_size.h"
#include "aurelo/asr/streaming/nemotron/nemotron_chunk_size.h"
#include "aurelo/asr/streaming/streaming_asr_manager.h"
#include "aurelo/asr/unified/unified_config.h"
#include "aurelo/download/repo.h"
#include "coreml/ml_model_configuration.h"

namespace aurelo {

class StreamingModelVariant {
 public:
  // In catalogue order.
  enum class Case : int {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
  };
  using enum Case;

  enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

  constexpr StreamingModelVariant(Case c) : case_(c) {}  // NOLINT: a case is a variant

  // The variant whose identifier is exactly `raw` (case-sensitive), or absent.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
  static const std::array<StreamingModelVariant, 11>& allCases();

  Case value() const { return case_; }
  const std::string& rawValue() const;     // "parakeet-eou-160ms", ...
  const std::string& displayName() const;  // "Parakeet EOU 120M (160ms)", ...
  Repo repo() const;
  EngineFamily engineFamily() const;
  // The chunk setting of the variant's family; absent for the others.
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;
  // The four streaming Unified variants only (not the offline one).
  std::optional<UnifiedConfig> unifiedConfig() const;

  // A new recogniser for the variant, models not loaded. Absent
  // configuration: the recogniser makes its own default one.
  std::shared_ptr<StreamingAsrManager> createManager(
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt) const;

  friend bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(StreamingModelVariant::EngineFamily family);
// Exactly one of those texts (case-sensitive); absent for anything else.
std::optional<StreamingModelVariant::EngineFamily> engineFamily(std::string_view rawValue);

}  // namespace aurelo

template <>
struct std::hash<aurelo::StreamingModelVariant> {
  // By identifier, as equal variants have equal identifiers.
  size_t operator()(aurelo::StreamingModelVariant variant) const noexcept {
    return std::hash<std::string>{}(variant.rawValue());
  }
};
