#include "model/segments.h"

#include "fileio.h"
#include "log.h"
#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace tavlio {
namespace {

// Boxes read whole (moov, moof) are small; anything larger is not a segment.
constexpr uint64_t kMaxReadBox = 64ull << 20;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct Box {
  std::string type;
  uint64_t start = 0;   // of the header
  uint64_t payload = 0; // first byte after the header
  uint64_t end = 0;     // one past the box
};

// No file holds more bytes than a signed 64-bit offset reaches.
constexpr uint64_t kMaxFileBytes = uint64_t(std::numeric_limits<int64_t>::max());

enum class Fit {
  Whole, // the box lies whole inside its parent
  Cut,   // its header or its end reaches past the parent's end
  Wrong, // its size cannot be right wherever it lies
};

struct Header {
  Fit fit = Fit::Cut;
  Box box;              // start and type set unless the header itself is cut
  uint64_t claimed = 0; // the size the header gives
};

// The box whose header starts at `at` inside its parent's [at, limit), from
// `bytes`, which hold [base, base + size) of the file. Overflow-safe: the
// size is compared with what is left of the parent, never added first.
Header box_at(const uint8_t* bytes, uint64_t base, uint64_t size, uint64_t at, uint64_t limit) {
  Header h;
  if (at < base || at - base > size || at > limit) return h;
  const uint64_t held = std::min(size - (at - base), limit - at);
  if (held < 8) return h;
  const uint8_t* p = bytes + (at - base);
  h.box.type.assign(reinterpret_cast<const char*>(p + 4), 4);
  h.box.start = at;
  uint64_t length = be32(p), header = 8;
  if (length == 1) {
    if (held < 16) {
      h.claimed = 16; // its header alone does not fit
      return h;
    }
    length = be64(p + 8);
    header = 16;
  } else if (length == 0) {
    length = limit - at; // to the end of its parent
  }
  h.claimed = length;
  if (length < header || length > kMaxFileBytes) {
    h.fit = Fit::Wrong;
    return h;
  }
  if (length > limit - at) return h;
  h.box.payload = at + header;
  h.box.end = at + length;
  h.fit = Fit::Whole;
  return h;
}

// A box type as text, its bytes outside printable ASCII shown as '?'.
std::string printable(std::string type) {
  for (char& c : type)
    if (c < 0x20 || c > 0x7e) c = '?';
  return type;
}

// What is wrong with a box that is not whole inside `parent_end`, for an error.
std::string what_is_wrong(const Header& h, uint64_t parent_end, std::string_view parent) {
  const std::string box = fmt::format("the MP4 box \"{}\" at byte {}", printable(h.box.type), h.box.start);
  if (h.fit == Fit::Wrong)
    return h.claimed > kMaxFileBytes
               ? fmt::format("{} claims {} bytes, more than any file holds", box, h.claimed)
               : fmt::format("{} claims {} bytes, less than its own header", box, h.claimed);
  return fmt::format("{} claims {} bytes, past the end of the \"{}\" box that holds it (byte {})", box,
                     h.claimed, parent, parent_end);
}

// The children of the box held whole in `bytes` (the box starts at `base`),
// as far as they lie whole inside it (check_children says when they do not).
std::vector<Box> children(const std::vector<uint8_t>& bytes, uint64_t base, const Box& parent) {
  std::vector<Box> out;
  for (uint64_t at = parent.payload;;) {
    const Header h = box_at(bytes.data(), base, bytes.size(), at, parent.end);
    if (h.fit != Fit::Whole) break;
    out.push_back(h.box);
    at = h.box.end;
  }
  return out;
}

// The boxes our readers look inside.
bool is_container(std::string_view type) {
  for (std::string_view c : {"moov", "trak", "mdia", "minf", "stbl", "edts", "mvex", "moof", "traf"})
    if (type == c) return true;
  return false;
}

// Fails, naming the box, when a box inside `parent` (held whole in `bytes`,
// which start at `base`) does not lie whole inside it, down through the
// containers our readers walk. Fewer than 8 bytes left over are padding.
base::Status check_children(const std::vector<uint8_t>& bytes, uint64_t base, const Box& parent,
                            int depth = 0) {
  for (uint64_t at = parent.payload; parent.end - at >= 8;) {
    const Header h = box_at(bytes.data(), base, bytes.size(), at, parent.end);
    if (h.fit != Fit::Whole) return base::fail(what_is_wrong(h, parent.end, printable(parent.type)));
    // Our readers go at most five deep (moov, trak, mdia, minf, stbl).
    if (depth < 6 && is_container(h.box.type)) TRY_STATUS(check_children(bytes, base, h.box, depth + 1));
    at = h.box.end;
  }
  return {};
}

std::optional<Box> child(const std::vector<uint8_t>& bytes, uint64_t base, const Box& parent,
                         std::string_view type) {
  for (const Box& b : children(bytes, base, parent))
    if (b.type == type) return b;
  return std::nullopt;
}

// Reads [b.start, b.end) of the file whole.
base::Result<std::vector<uint8_t>> read_box(int fd, const Box& b) {
  if (b.end - b.start > kMaxReadBox)
    return base::failf("the MP4 box \"{}\" at byte {} holds {} bytes, more than the {} MiB it may",
                       printable(b.type), b.start, b.end - b.start, kMaxReadBox >> 20);
  std::vector<uint8_t> bytes(b.end - b.start);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(b.start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error(errno));
    if (n == 0)
      return base::failf("the file ends inside the MP4 box \"{}\" at byte {}", printable(b.type), b.start);
    done += size_t(n);
  }
  return bytes;
}

// The header of the top-level box at `at` of a file of `size` bytes.
base::Result<Header> top_level_box(int fd, uint64_t at, uint64_t size) {
  uint8_t header[16] = {};
  const uint64_t want = std::min<uint64_t>(16, size - at);
  for (;;) {
    const ssize_t n = ::pread(fd, header, size_t(want), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error(errno));
    // A file that shrank while it was read ends here.
    return box_at(header, at, uint64_t(n), at, size);
  }
}

// The bytes of a box's payload, checked to hold at least `need` bytes.
const uint8_t* payload(const std::vector<uint8_t>& bytes, uint64_t base, const Box& b, uint64_t need) {
  if (b.end - b.payload < need) return nullptr;
  return bytes.data() + (b.payload - base);
}

struct Movie {
  uint32_t timescale = 0;
  uint32_t default_duration = 0; // trex
  uint64_t samples = 0;          // of a plain file (stsz)
  uint64_t ticks = 0;            // their durations (stts)
  uint64_t presented_end = 0;    // where the last of them shown ends (stts, ctts)
  // The edit list: an empty edit first (in the movie's time scale) puts the
  // first frame later than 0, and the media edit may start past media time 0.
  uint32_t movie_timescale = 0;
  uint64_t empty_edit = 0;
  uint64_t media_start = 0;
  uint32_t width = 0, height = 0; // of the first sample description
};

// The track whose handler is "vide", else the first one.
std::optional<Box> video_track(const std::vector<uint8_t>& bytes, uint64_t base, const Box& moov) {
  std::optional<Box> first;
  for (const Box& trak : children(bytes, base, moov)) {
    if (trak.type != "trak") continue;
    if (!first) first = trak;
    if (auto mdia = child(bytes, base, trak, "mdia"))
      if (auto hdlr = child(bytes, base, *mdia, "hdlr"))
        if (const uint8_t* p = payload(bytes, base, *hdlr, 12); p && std::memcmp(p + 8, "vide", 4) == 0)
          return trak;
  }
  return first;
}

Movie read_movie(const std::vector<uint8_t>& bytes, const Box& moov) {
  Movie m;
  const uint64_t base = moov.start;
  if (auto mvex = child(bytes, base, moov, "mvex"))
    if (auto trex = child(bytes, base, *mvex, "trex"))
      if (const uint8_t* p = payload(bytes, base, *trex, 24)) m.default_duration = be32(p + 12);
  if (auto mvhd = child(bytes, base, moov, "mvhd")) {
    if (const uint8_t* p = payload(bytes, base, *mvhd, 4)) {
      const bool v1 = p[0] == 1;
      if (const uint8_t* q = payload(bytes, base, *mvhd, v1 ? 24 : 16))
        m.movie_timescale = be32(q + (v1 ? 20 : 12));
    }
  }
  auto trak = video_track(bytes, base, moov);
  if (!trak) return m;
  if (auto edts = child(bytes, base, *trak, "edts")) {
    if (auto elst = child(bytes, base, *edts, "elst")) {
      if (const uint8_t* p = payload(bytes, base, *elst, 8)) {
        const bool v1 = p[0] == 1;
        const uint64_t entries = be32(p + 4), size = v1 ? 20 : 12;
        if (payload(bytes, base, *elst, 8 + entries * size) != nullptr) {
          for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* e = p + 8 + i * size;
            const uint64_t duration = v1 ? be64(e) : be32(e);
            const int64_t media_time = v1 ? int64_t(be64(e + 8)) : int32_t(be32(e + 4));
            if (media_time < 0) {
              m.empty_edit += duration;
              continue;
            }
            m.media_start = uint64_t(media_time);
            break;
          }
        }
      }
    }
  }
  auto mdia = child(bytes, base, *trak, "mdia");
  if (!mdia) return m;
  if (auto mdhd = child(bytes, base, *mdia, "mdhd")) {
    if (const uint8_t* p = payload(bytes, base, *mdhd, 4)) {
      const bool v1 = p[0] == 1;
      if (const uint8_t* q = payload(bytes, base, *mdhd, v1 ? 24 : 16))
        m.timescale = be32(q + (v1 ? 20 : 12));
    }
  }
  auto minf = child(bytes, base, *mdia, "minf");
  if (!minf) return m;
  auto stbl = child(bytes, base, *minf, "stbl");
  if (!stbl) return m;
  // A visual sample entry: 8 bytes of header, then its size at 24 and 26.
  if (auto stsd = child(bytes, base, *stbl, "stsd"))
    if (const uint8_t* p = payload(bytes, base, *stsd, 8 + 8 + 28)) {
      m.width = uint32_t(p[16 + 24]) << 8 | p[16 + 25];
      m.height = uint32_t(p[16 + 26]) << 8 | p[16 + 27];
    }
  if (auto stsz = child(bytes, base, *stbl, "stsz"))
    if (const uint8_t* p = payload(bytes, base, *stsz, 12)) m.samples = be32(p + 8);
  // Runs of samples: (count, duration) of stts, (count, composition offset) of ctts.
  auto runs = [&](const char* type, std::vector<std::pair<uint64_t, int64_t>>& out) {
    auto box = child(bytes, base, *stbl, type);
    const uint8_t* p = box ? payload(bytes, base, *box, 8) : nullptr;
    if (!p) return;
    const bool is_signed = std::string_view(type) == "ctts" && p[0] == 1;
    const uint64_t entries = be32(p + 4);
    if (payload(bytes, base, *box, 8 + entries * 8) == nullptr) return;
    out.reserve(entries);
    for (uint64_t i = 0; i < entries; ++i) {
      const uint32_t value = be32(p + 12 + i * 8);
      out.emplace_back(be32(p + 8 + i * 8), is_signed ? int64_t(int32_t(value)) : int64_t(value));
    }
  };
  std::vector<std::pair<uint64_t, int64_t>> durations, offsets;
  runs("stts", durations);
  runs("ctts", offsets);
  // Where the last frame shown ends: its presentation time (decoding time
  // plus composition offset, which puts B-frames' references late) plus its
  // duration. The muxer gives the last sample decoded no duration of its
  // own; it lasts as long as the one before it. Worked out run by run (the
  // latest end of a run is that of its last sample), so a count of billions
  // costs no more than one.
  __int128 decode = 0, presented = 0;
  int64_t last_duration = 0;
  size_t k = 0;
  uint64_t left = 0; // of offsets[k]
  auto next_offsets = [&] {
    for (; k < offsets.size() && offsets[k].first == 0; ++k) {
    }
    left = k < offsets.size() ? offsets[k].first : 0;
  };
  next_offsets();
  for (auto [count, duration] : durations) {
    if (duration > 0) last_duration = duration;
    m.ticks = uint64_t(std::min<__int128>(__int128(m.ticks) + __int128(count) * duration, kMaxFileBytes));
    while (count > 0) {
      const uint64_t run = k < offsets.size() ? std::min(count, left) : count;
      const int64_t offset = k < offsets.size() ? offsets[k].second : 0;
      const __int128 last = decode + __int128(run - 1) * duration + offset;
      presented = std::max(presented, last + (duration > 0 ? duration : last_duration));
      decode += __int128(run) * duration;
      count -= run;
      if (k < offsets.size() && (left -= run) == 0) {
        ++k;
        next_offsets();
      }
    }
  }
  m.presented_end = uint64_t(std::clamp<__int128>(presented, 0, kMaxFileBytes));
  return m;
}

// What the fragments on disk hold: their samples, the samples' durations,
// and the media time where the latest of them ends.
struct Fragments {
  uint64_t samples = 0;
  uint64_t ticks = 0;
  uint64_t end = 0;
};

// Adds one fragment. Its decode time (tfdt) says where it starts: slots the
// recorder skipped between two fragments show only there, not in the
// samples' durations.
void add_fragment(const std::vector<uint8_t>& bytes, const Box& moof, uint32_t trex_duration,
                  Fragments& fragments) {
  const uint64_t base = moof.start;
  for (const Box& traf : children(bytes, base, moof)) {
    if (traf.type != "traf") continue;
    uint64_t at_time = fragments.end;
    if (auto tfdt = child(bytes, base, traf, "tfdt")) {
      if (const uint8_t* p = payload(bytes, base, *tfdt, 8)) {
        if (p[0] == 1) {
          if (const uint8_t* q = payload(bytes, base, *tfdt, 12)) at_time = be64(q + 4);
        } else {
          at_time = be32(p + 4);
        }
      }
    }
    uint32_t default_duration = trex_duration;
    if (auto tfhd = child(bytes, base, traf, "tfhd")) {
      if (const uint8_t* p = payload(bytes, base, *tfhd, 8)) {
        const uint32_t flags = be32(p) & 0xffffff;
        uint64_t at = 8;
        if (flags & 0x1) at += 8;
        if (flags & 0x2) at += 4;
        if (flags & 0x8)
          if (const uint8_t* q = payload(bytes, base, *tfhd, at + 4)) default_duration = be32(q + at);
      }
    }
    for (const Box& trun : children(bytes, base, traf)) {
      if (trun.type != "trun") continue;
      const uint8_t* p = payload(bytes, base, trun, 8);
      if (p == nullptr) continue;
      const uint32_t flags = be32(p) & 0xffffff;
      const uint64_t count = be32(p + 4);
      uint64_t at = 8;
      if (flags & 0x1) at += 4;
      if (flags & 0x4) at += 4;
      uint64_t per_sample = 0;
      for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
        if (flags & bit) per_sample += 4;
      if (payload(bytes, base, trun, at + count * per_sample) == nullptr) continue;
      uint64_t ticks = 0;
      if (flags & 0x100) {
        for (uint64_t i = 0; i < count; ++i)
          ticks += be32(p + at + i * per_sample);
      } else {
        ticks = count * default_duration;
      }
      // Saturating: the numbers of a damaged file may add up past 64 bits.
      auto add = [](uint64_t a, uint64_t b) { return a > ~uint64_t(0) - b ? ~uint64_t(0) : a + b; };
      fragments.samples = add(fragments.samples, count);
      fragments.ticks = add(fragments.ticks, ticks);
      at_time = add(at_time, ticks);
      fragments.end = std::max(fragments.end, at_time);
    }
  }
}

} // namespace

uint64_t whole_boxes_end(int fd, uint64_t size) {
  uint64_t at = 0;
  while (size - at >= 8) {
    auto h = top_level_box(fd, at, size);
    // Each whole box is at least its header long, so the walk moves on.
    if (!h || h->fit != Fit::Whole) break;
    at = h->box.end;
  }
  return at;
}

base::Result<SegmentLength> measure_segment(const fs::path& file) {
  // Only a plain file is opened (a FIFO would wait for a writer), and
  // without waiting should it have been swapped for one since.
  TRY_STATUS(base::check_regular_file(file));
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::os_error(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  const uint64_t size = uint64_t(st.st_size);
  std::optional<Movie> movie;
  Fragments fragments;
  std::optional<std::vector<uint8_t>> pending_moof; // waiting for its whole mdat
  Box pending_box;
  uint64_t at = 0;
  while (size - at >= 8) {
    const Header h = TRY(top_level_box(fd, at, size));
    if (h.fit == Fit::Wrong) return base::fail(what_is_wrong(h, size, "file"));
    if (h.fit == Fit::Cut) break; // cut off by the crash
    const Box& b = h.box;
    if (b.type == "moov") {
      const std::vector<uint8_t> bytes = TRY(read_box(fd, b));
      TRY_STATUS(check_children(bytes, b.start, b));
      movie = read_movie(bytes, b);
    } else if (b.type == "moof") {
      pending_moof.reset();
      if (auto bytes = read_box(fd, b)) {
        TRY_STATUS(check_children(*bytes, b.start, b));
        pending_moof = std::move(*bytes);
      }
      pending_box = b;
    } else if (b.type == "mdat" && pending_moof && movie) {
      add_fragment(*pending_moof, pending_box, movie->default_duration, fragments);
      pending_moof.reset();
    }
    at = b.end;
  }
  if (!movie) {
    // Nothing written yet but the file type: no frames, but a segment.
    if (size < 4096) return SegmentLength{};
    return base::failf("no whole movie box (\"moov\") in its first {} bytes", at);
  }
  const uint64_t ticks =
      fragments.ticks > ~uint64_t(0) - movie->ticks ? ~uint64_t(0) : fragments.ticks + movie->ticks;
  // A plain file's samples follow each other from media time 0.
  const uint64_t media_end = std::max(fragments.end, movie->presented_end);
  auto to_us = [](uint64_t t, uint32_t scale) -> int64_t {
    if (scale == 0) return 0;
    return int64_t(std::min<unsigned __int128>((unsigned __int128)t * 1'000'000 / scale,
                                               uint64_t(std::numeric_limits<int64_t>::max())));
  };
  SegmentLength length;
  length.frames = std::max(fragments.samples, fragments.samples + movie->samples); // saturated at 2^64 - 1
  length.width = movie->width;
  length.height = movie->height;
  length.span_us = to_us(ticks, movie->timescale);
  length.end_us =
      std::min<int64_t>(to_us(movie->empty_edit, movie->movie_timescale),
                        std::numeric_limits<int64_t>::max() / 2) +
      std::min<int64_t>(to_us(media_end - std::min(media_end, movie->media_start), movie->timescale),
                        std::numeric_limits<int64_t>::max() / 2);
  return length;
}

std::optional<WavLength> measure_wav(const fs::path& file) {
  // The sound reader's own walk of the chunks: its faults all read as no
  // length here.
  auto wav = WavFile::open(file);
  if (!wav) return std::nullopt;
  return WavLength{wav->rate, wav->format_channels, wav->frames};
}

// "frames" counts slots, and a repeated picture only lasts longer in the
// file: a segment holds as many slots as its samples span.
static uint64_t slots_spanned(const SegmentLength& m, uint32_t fps) {
  const unsigned __int128 end = uint64_t(std::max<int64_t>(m.end_us, 0));
  return std::max(m.frames, uint64_t((end * std::max(fps, 1u) + 999'999) / 1'000'000));
}

void recover_incomplete(const fs::path& folder, Meta& meta) {
  const int64_t fps = meta.fps == 0 ? 1 : meta.fps;
  // 128 bits, saturating, so that absurd counts in a damaged document stay harmless.
  auto saturate = [](__int128 v) {
    return int64_t(
        std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
  };
  // A segment lasts as far as its last frame ends on its own time line,
  // which counts the slots the recorder skipped; only a file without a time
  // scale is counted in slots, and then only its frames. A segment that
  // cannot be measured holds nothing (hold_to_files says why).
  auto held_us = [&](const base::Result<SegmentLength>& measured, uint64_t slots) -> int64_t {
    if (!measured) return 0;
    if (measured->end_us > 0 || measured->frames == 0) return measured->end_us;
    return saturate(__int128(std::min(slots, measured->frames)) * 1'000'000 / fps);
  };
  // Each segment starts where the one before it ended, as the recorder
  // lists them: a start beyond that in a damaged document would stretch
  // the length past anything the files hold. The listed segments were
  // complete when they were listed; the next ones are read from the disk.
  int64_t end = 0;
  for (Segment& s : meta.segments) {
    s.start_us = std::min(s.start_us, end);
    end = saturate(__int128(s.start_us) + held_us(measure_segment(folder / s.file), s.frames));
  }
  for (size_t n = meta.segments.size();; ++n) {
    const std::string name = fmt::format("screen-{:03}.mp4", n);
    auto measured = measure_segment(folder / name);
    // The segment that was being opened next holds no frame yet.
    if (!measured || measured->frames == 0) break;
    meta.segments.push_back(Segment{name, end, measured->frames});
    meta.frames += measured->frames;
    end = saturate(__int128(end) + held_us(measured, measured->frames));
  }
  meta.duration_us = end;

  // A track listed while recording holds placeholders; its file says more.
  for (AudioTrack& track : meta.audio) {
    auto wav = measure_wav(folder / track.file);
    if (!wav) continue;
    const uint64_t cut =
        uint64_t((unsigned __int128)std::max<int64_t>(meta.duration_us, 0) * wav->rate / 1'000'000);
    track.rate = wav->rate;
    track.channels = wav->channels;
    track.frames = std::min(wav->frames, cut);
  }
}

base::Status hold_to_files(const fs::path& folder, Meta& meta) {
  static const auto log = base::logger("tavlio::recording");
  if (meta.width > kMaxScreenSide || meta.height > kMaxScreenSide)
    return base::failf("meta.json: the picture size {}x{} (\"width\", \"height\") is beyond {} a side",
                       meta.width, meta.height, kMaxScreenSide);
  if (meta.fps > kMaxRecordingFps)
    return base::failf("meta.json: \"fps\" {} is beyond {} frames a second", meta.fps, kMaxRecordingFps);
  // An incomplete recording's length is measured again below, whatever it says.
  if (meta.complete && meta.duration_us < 0)
    return base::failf("meta.json: \"duration_us\" {} is negative", meta.duration_us);
  for (size_t k = 0; k < meta.segments.size(); ++k) {
    const Segment& s = meta.segments[k];
    if (s.start_us < 0)
      return base::failf("meta.json: \"start_us\" {} of {} is negative", s.start_us, s.file);
    if (k > 0 && s.start_us < meta.segments[k - 1].start_us)
      return base::failf("meta.json: \"start_us\" {} of {} is before that of {} ({})", s.start_us, s.file,
                         meta.segments[k - 1].file, meta.segments[k - 1].start_us);
  }

  // The screen segments, as the frame source reads them.
  std::vector<Segment> segments = meta.segments;
  if (segments.empty()) segments.push_back(Segment{"screen.mp4", 0, 0});
  __int128 held_sum = 0, held_end = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    const fs::path path = folder / segments[k].file;
    auto measured = measure_segment(path);
    if (!measured) {
      // A plain file that does not read as a segment cannot be right; one
      // that is missing or no file is left to the reader, which names it.
      std::error_code ec;
      if (fs::is_regular_file(path, ec))
        return base::failf("{}: {}", segments[k].file, measured.error().line());
      log->warn("meta.json: {} cannot be measured ({}); the length is held to what the other segments hold",
                segments[k].file, measured.error().line());
      continue;
    }
    if (measured->width != 0 && meta.width != 0 && meta.height != 0 &&
        (measured->width != meta.width || measured->height != meta.height))
      return base::failf("{}: the pictures are {}x{}, but meta.json gives {}x{} (\"width\", \"height\")",
                         segments[k].file, measured->width, measured->height, meta.width, meta.height);
    const uint64_t spanned = slots_spanned(*measured, meta.fps);
    if (k < meta.segments.size() && meta.segments[k].frames > spanned) {
      log->warn("meta.json: {} holds {} frames, not {} (\"frames\"); taking {}", segments[k].file, spanned,
                meta.segments[k].frames, spanned);
      meta.segments[k].frames = spanned;
    }
    held_sum += measured->end_us;
    held_end = __int128(segments[k].start_us) + measured->end_us;
  }
  // The length of a recording ending in a crash comes from its files anyway.
  // Within a second of its segments a length is the recorder's own rounding.
  const int64_t held = int64_t(std::min<__int128>(std::min(held_sum, held_end), INT64_MAX));
  if (meta.complete && meta.duration_us > held && meta.duration_us - held > 1'000'000) {
    log->warn("meta.json: \"duration_us\" {} is longer than the screen segments hold; cut to {}",
              meta.duration_us, held);
    meta.duration_us = held;
  }

  for (AudioTrack& track : meta.audio) {
    auto wav = measure_wav(folder / track.file);
    if (!wav || track.frames <= wav->frames) continue;
    log->warn("meta.json: {} holds {} frames, not {} (\"frames\"); taking {}", track.file, wav->frames,
              track.frames, wav->frames);
    track.frames = wav->frames;
  }

  if (meta.webcam) {
    const WebcamTrack& cam = *meta.webcam;
    std::string wrong;
    if (cam.width == 0 || cam.height == 0 || cam.width > kMaxCameraSide || cam.height > kMaxCameraSide)
      wrong = fmt::format("its size {}x{} (\"webcam\") is outside 1 to {} a side", cam.width, cam.height,
                          kMaxCameraSide);
    else if (auto measured = measure_segment(folder / cam.file);
             measured && measured->width != 0 &&
             (measured->width != cam.width || measured->height != cam.height))
      wrong = fmt::format("its pictures are {}x{}, but meta.json gives {}x{}", measured->width,
                          measured->height, cam.width, cam.height);
    if (!wrong.empty()) {
      log->warn("camera video left out: {}: {}", cam.file, wrong);
      meta.webcam.reset();
    }
  }
  return {};
}

} // namespace tavlio
