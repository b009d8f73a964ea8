#pragma once
// ParaformerCif: continuous integrate-and-fire. Per-frame weights are summed
// until they reach 1; each time they do, the weighted sum of the frames'
// rows so far (the crossing frame counted only up to the threshold) is one
// token's acoustic embedding, and the excess starts the next. A silent tail
// frame of weight 0.45 follows the last frame. Pure; safe from any thread.

#include <vector>

namespace aurelo::ParaformerCif {

// At most one embedding fires per frame; the excess carries to the next.
// Requires alphas.size() >= encRows.size() and every row at least as long
// as the first.
std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas);

}  // namespace aurelo::ParaformerCif
