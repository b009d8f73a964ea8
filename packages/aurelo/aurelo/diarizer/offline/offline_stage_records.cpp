/*
 * Flattens nested rows into one block as wide as the first row, cutting longer rows: {{1, 2}, {3},
 * {4, 5, 6}} becomes 1, 2, 3, 0, 4, 5.
 */
#include "aurelo/diarizer/offline/offline_stage_records.h"

namespace aurelo {

FrameMatrix FrameMatrix::fromRows(const std::vector<std::vector<float>>& rows) {
  FrameMatrix m;
  m.rows = static_cast<int64_t>(rows.size());
  m.columns = rows.empty() ? 0 : static_cast<int64_t>(rows.front().size());
  m.values.reserve(static_cast<size_t>(m.rows * m.columns));
  for (const auto& r : rows)
    for (size_t c = 0; c < static_cast<size_t>(m.columns); ++c) m.values.push_back(c < r.size() ? r[c] : 0.0f);
  return m;
}

}  // namespace aurelo
