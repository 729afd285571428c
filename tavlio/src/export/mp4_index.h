// A finished MP4's index (its moov box) moved in front of its media, so that
// a player reading the file from its start (a web page, a server without
// range requests) can show the first frame before it has the whole file.
#pragma once

#include "error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlio {

// Rewrites the finished MP4 open at `fd` (for reading and writing) in place
// as its leading boxes (ftyp), moov, then the media from the first mdat on;
// a free or skip box just before the media goes. The media bytes are moved
// by a streaming copy from the end backwards, and every track's chunk
// offsets follow them. A file whose index already leads is left as it is.
// On failure the file's bytes are left half moved: the caller discards it.
base::Status move_index_to_front(int fd);

// The index box `moov` (whole) for a file where it stands at byte `at` and is
// followed directly by the media bytes that stood at [media_start,
// media_end): every chunk offset (stco, co64 in each trak) moves with them.
// When an offset would not fit in 32 bits, the stco tables become co64.
base::Result<std::string> index_for_front(std::string_view moov, uint64_t at, uint64_t media_start,
                                          uint64_t media_end);

} // namespace tavlio
