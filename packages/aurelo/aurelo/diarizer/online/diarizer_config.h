#pragma once
// DiarizerConfig: the online chunked diarizer's settings. Plain value; no
// range checks here: DiarizerManager refuses chunk sizes it cannot step
// through.

#include <cstdint>

namespace aurelo {

struct DiarizerConfig {
  float clusteringThreshold = 0.7f;         // database limits: 1.2 x (match) and 0.8 x (update)
  float minSpeechDuration = 1.0f;           // seconds: new database speaker, shortest segment
  float minEmbeddingUpdateDuration = 2.0f;  // seconds, handed to the speaker database
  float minSilenceGap = 0.5f;               // seconds; not read by the online diarizer
  int64_t numClusters = -1;                 // not read by the online diarizer
  float minActiveFramesCount = 10.0f;       // frames: activity gate of masks, matching and segments
  bool debugMode = false;                   // results carry the speaker database and timings
  float chunkDuration = 10.0f;              // seconds, taken to the nearest whole second
  float chunkOverlap = 0.0f;                // seconds, taken to the nearest whole second

  static const DiarizerConfig& defaultConfig();  // `default` is a keyword
};

}  // namespace aurelo
