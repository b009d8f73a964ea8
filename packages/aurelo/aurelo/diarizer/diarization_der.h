#pragma once
// DiarizationDER: scores a diarization against a reference with the
// frame-based diarization error rate. Reference boundaries get a forgiveness
// collar, and hypothesis speakers are mapped one-to-one onto reference
// speakers by the largest total overlap (Hungarian method).
//
// Pure functions; safe on any thread.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace aurelo {

struct DERSpeakerSegment {
  std::string speaker;
  double start;  // seconds
  double end;    // seconds

  friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
  double der = 0;             // fraction: 1.0 is 100 %
  double confusion = 0;       // seconds
  double falseAlarm = 0;      // seconds
  double miss = 0;            // seconds
  double totalRefSpeech = 0;  // seconds
  std::map<std::string, std::string> mapping;  // hypothesis label -> reference label
};

class DiarizationDER {
 public:
  DiarizationDER() = delete;

  // Frames of `frameStep` seconds; `collar` is the total width (half on each
  // side) around every reference boundary that is not scored. Overlapped
  // speech counts once per speaker.
  // Throws std::invalid_argument unless frameStep > 0, collar >= 0, every
  // time and half the collar lie within 4e18 frames of 0, and the frame
  // count times the speakers of either side is at most 2^30.
  static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                           double frameStep, double collar);
};

}  // namespace aurelo

template <>
struct std::hash<aurelo::DERSpeakerSegment> {
  size_t operator()(const aurelo::DERSpeakerSegment& s) const noexcept {
    size_t h = std::hash<std::string>()(s.speaker);
    h ^= std::hash<double>()(s.start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<double>()(s.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
