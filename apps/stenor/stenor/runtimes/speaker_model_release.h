#pragma once
// The one speaker-model release meeting diarization accepts: the relative
// path, byte size and SHA-256 of each of its 21 files. Constant table.

#include <vector>

#include "stenor/runtimes/meeting_diarizer.h"

namespace stenor {

const std::vector<MeetingDiarizer::ArtifactFile>& speakerModelRelease();

}  // namespace stenor
