// What a recording cut short left on disk: how much of each screen segment
// and sound file can be read, measured from the files themselves.
#pragma once

#include "error.h"
#include "model/meta.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavlio {

// The readable part of an MP4 screen segment: a plain file's samples, or the
// samples of the fragments that are whole on disk (a fragment cut off by a
// crash is left out).
struct SegmentLength {
  uint64_t frames = 0; // samples
  int64_t span_us = 0; // their durations added up
  // Where the last of them ends on the file's own time line, which counts
  // the slots the recorder skipped (they write nothing) and a late first
  // frame too.
  int64_t end_us = 0;
  // The picture size its sample description gives; 0 x 0 when it has none.
  uint32_t width = 0, height = 0;
};
// Fails when the file is missing or no plain file (never waiting on a FIFO),
// when a box's size cannot be right (smaller than its header, more than any
// file holds, or reaching past the box that holds it: a walk that trusted
// it would never end), or when no movie box lies whole in a file of 4096
// bytes or more. Boxes are walked with overflow-safe arithmetic.
base::Result<SegmentLength> measure_segment(const std::filesystem::path& file);

// How far an MP4 file's leading top-level boxes reach while each lies whole
// in its first `size` bytes, read through `fd`: where a file cut off while
// it was written stops being readable. A box whose size cannot be right
// ends the walk as a cut one does.
uint64_t whole_boxes_end(int fd, uint64_t size);

// The format and the whole frames in the data of a WAV file, however its
// size fields were left.
struct WavLength {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0;
};
std::optional<WavLength> measure_wav(const std::filesystem::path& file);

// Replaces the segments, frame counts, length and sound tracks of an
// incomplete recording by what its folder really holds: the listed segments
// and then "screen-{n:03}.mp4" files beyond them, as far as they have
// readable frames; the length from the times its segments hold (not their
// frame counts, which leave out skipped slots, nor the frame rate), each
// segment starting at the latest where the one before it ends, and one that
// cannot be measured holding nothing; the sound tracks cut to that length.
void recover_incomplete(const std::filesystem::path& folder, Meta& meta);

// The largest screen picture side a recording may have (no GPU texture is
// larger), the largest camera picture side (a camera gives 4K at most) and
// the fastest frame rate (the recorder writes 120 at most).
inline constexpr uint32_t kMaxScreenSide = 16384;
inline constexpr uint32_t kMaxCameraSide = 4096;
inline constexpr uint32_t kMaxRecordingFps = 1000;

// Holds the numbers of a "meta.json" that size work to what the folder's
// files hold, before anything is sized by them. Refuses, naming the file
// and the field, a value that cannot be right: a size or rate beyond the
// bounds above, a negative length, a segment starting before 0 or before the
// segment ahead of it, a screen segment whose pictures are not the size the
// document gives, a screen segment that is a plain file but does not
// measure (see measure_segment). Cuts, with a warning, what claims more than
// its file holds: a segment's or sound track's frame count, and the length
// of a complete recording beyond the end of its segments, where a segment
// that is missing or no plain file holds nothing (the warning names it; its
// reader fails on it if it is ever reached). A camera video that does not
// fit is left out with a warning.
base::Status hold_to_files(const std::filesystem::path& folder, Meta& meta);

} // namespace tavlio
