#pragma once
// The check that keeps a wave file the audio library would never finish
// parsing away from it: libsndfile's chunk parsers (1.2.0) can be sent back
// onto bytes they have already read (a chunk size taken as a negative jump,
// a LIST sub-chunk whose size wraps round) and then go round for ever
// inside their header buffer, without a single read or seek we could count.
// So before a wave file is opened its header parse is followed as the
// library follows it, step for step over the same bytes (the library's
// header buffer included, see library_header_cursor.h), and only a parse
// that comes back to a state it was in before is refused. Every file whose
// parse ends, however odd (bytes after the RIFF form, an ID3v1 trailer, a
// header lagging its samples, odd-sized chunks without their pad byte), is
// left to the library, which reads it as plain sf_open does or refuses it
// itself.
//
// Knows the layouts the library parses this way: RIFF and RIFX, RF64 and
// Wave64, also behind ID3v2 tags; any other file passes unchecked. Reads
// what the library's header parse reads, at most about 64 KiB of header
// fields through one read-ahead window, whatever the file's size.
// Stateless; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "audio/library_header_cursor.h"

namespace audio {

// Why the library's header parse of these bytes would never end ("its LIST
// chunk sends the audio library's parser round for ever"), or nothing.
std::optional<std::string> endlessHeaderParse(uint64_t fileLength, const ByteSource& read, LibraryAccess access);

}  // namespace audio
