#pragma once
// The embeddings export: every speaker embedding of a run, with the
// speaker it was assigned to, written as one JSON array for offline study.
// Each object holds "chunkIndex", "speakerIndex", "startFrame", "endFrame",
// "startTime", "endTime", "embedding256", "rho128" and "cluster" (-1 when
// the assignments run short).
//
// A value that is not finite (a NaN embedding, say) is written as null and
// reported with one warning, so a study export never costs the run its
// result. The file is replaced in one write; missing folders are not made.

#include <cstdint>
#include <string>
#include <vector>

#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

// The compact JSON text of the export.
std::string encodeEmbeddingsExport(const std::vector<TimedEmbedding>& embeddings,
                                   const std::vector<int64_t>& assignments, int64_t* nonFiniteValues = nullptr);

// Writes the export to `path` (relative to the working folder when
// relative). Throws foundation::PlatformError naming the path.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace aurelo
