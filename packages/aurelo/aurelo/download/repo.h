#pragma once
// Repo: the catalogue of model repositories on the public model hub. For each
// repository it names the identifier, the hub path and the folder inside it
// that holds the files, and the folder of the local copy in the model cache.
//
// Immutable value; safe to share. The catalogue itself is one constant table
// in repo.cpp, so a change of the catalogue is one edit there.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class Repo {
 public:
  // In catalogue order; the underlying value is the case index.
  enum class Case : int {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    styletts2,
    supertonic3,
  };
  using enum Case;

  constexpr Repo(Case c) : case_(c) {}  // NOLINT: a case is a Repo

  // The case whose rawValue equals `raw` exactly, or absent.
  static std::optional<Repo> fromRawValue(std::string_view raw);
  // All 32 cases in catalogue order.
  static const std::vector<Repo>& allCases();

  Case value() const { return case_; }
  int index() const { return static_cast<int>(case_); }

  std::string rawValue() const;           // "Sonhaus/" + name
  const std::string& name() const;        // repository name, "/" + sub-folder where it has one
  const std::string& remotePath() const;  // organisation "/" repository, no sub-folder
  const std::optional<std::string>& subPath() const;
  const std::string& folderName() const;  // relative to the models directory; may hold "/"

  friend bool operator==(Repo a, Repo b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

}  // namespace aurelo

template <>
struct std::hash<aurelo::Repo> {
  std::size_t operator()(aurelo::Repo repo) const {
    return std::hash<std::string>()(repo.rawValue());
  }
};
