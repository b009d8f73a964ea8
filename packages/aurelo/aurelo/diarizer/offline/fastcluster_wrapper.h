#pragma once
// Centroid-linkage hierarchical clustering with a plain C interface: the
// full merge sequence of `n` points of `d` doubles, exact to the last bit
// (fused multiply-adds where the distances and centroids are formed, a
// binary heap of nearest-neighbour candidates whose sift rules fix the
// order of equal distances).
//
// `out` receives n-1 rows of 4 doubles, one per merge in merge order: the
// smaller and the larger merged node id (points 0..n-1, merge i creates node
// n+i), the Euclidean distance between the two centroids, and the number of
// points in the merged cluster. Centroid-linkage distances need not grow
// from one merge to the next.
//
// Status: 0 success (also for n 0 or 1, nothing written); 1 data or out
// null, or d 0; 2 n or d of 2^31 or more; 3 outCount below 4·(n-1); 4 memory
// exhausted; 5 a distance came out NaN or another library failure; 255 any
// other failure. `out` is written only on success. Nothing throws across
// this boundary. Reentrant.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d, double* out,
                                              uint64_t outCount);

#ifdef __cplusplus
}
#endif
