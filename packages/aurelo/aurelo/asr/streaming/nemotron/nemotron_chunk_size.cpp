/*
 * Ties each of the three chunk lengths to its millisecond number, its repository and its folder
 * name. rawValue() is the base: the reverse lookup compares against it and the folder name is
 * spelled from it.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_chunk_size.h"

namespace aurelo {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int64_t raw) {
  for (NemotronChunkSize size : allCases())
    if (size.rawValue() == raw) return size;
  return std::nullopt;
}

const std::array<NemotronChunkSize, 3>& NemotronChunkSize::allCases() {
  static constexpr std::array<NemotronChunkSize, 3> kAll{ms2240, ms1120, ms560};
  return kAll;
}

int64_t NemotronChunkSize::rawValue() const {
  switch (case_) {
    case ms2240:
      return 2240;
    case ms1120:
      return 1120;
    case ms560:
      return 560;
  }
  // Reached only when case_ holds a number outside the enum; it then counts as 2240, in step with
  // the fallback in repo().
  return 2240;
}

Repo NemotronChunkSize::repo() const {
  switch (case_) {
    case ms2240:
      return Repo::nemotronStreaming2240;
    case ms1120:
      return Repo::nemotronStreaming1120;
    case ms560:
      return Repo::nemotronStreaming560;
  }
  return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSize::subdirectory() const {
  return "nemotron_coreml_" + std::to_string(rawValue()) + "ms";
}

}  // namespace aurelo
