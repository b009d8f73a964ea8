#pragma once
// The check that keeps a damaged wave file away from the audio library:
// libsndfile's chunk parser can spin for ever on a RIFF file whose LIST
// chunk claims far more bytes than the file holds. Before such a file is
// opened, its chunk headers (and those inside its LIST chunks, both as the
// format lays them out and as the library reads them) are walked with every
// size bounded by the file's own length; a chunk that runs past the end is
// damage.
//
// Knows RIFF and RIFX (little- and big-endian sizes), RF64 (a data size of
// 0xFFFFFFFF taken from its ds64 chunk) and Wave64 (GUID ids, 64-bit sizes
// that count their own header, 8-byte alignment); any other file passes
// unchecked. The audio data chunk is left to the library: a recording cut
// short, or one still being written (size 0 or 0xFFFFFFFF), reads as it
// always has, and the walk ends there when the data runs to the end.
// Stateless; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace audio {

// Reads up to `length` bytes at `offset` into `into`; returns how many it
// read (fewer only at the end of the file or on a read error).
using ByteSource = std::function<size_t(uint64_t offset, uint8_t* into, size_t length)>;

// Why the file is damaged ("its LIST chunk claims 4294966943 bytes past the
// end of the file"), or nothing when no chunk but the audio data runs past
// its end. Reads headers only: at most two reads per eight bytes of file.
std::optional<std::string> overlongChunk(uint64_t fileLength, const ByteSource& read);

}  // namespace audio
