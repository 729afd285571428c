#include "export/mp4_index.h"

#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavlio {
namespace {

constexpr uint32_t fourcc(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

std::string type_name(uint32_t type) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = char(type >> (24 - 8 * i));
    s[size_t(i)] = c >= 0x20 && c < 0x7f ? c : '?';
  }
  return s;
}

uint64_t be(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v = v << 8 | uint8_t(bytes[at + i]);
  return v;
}

void put_be(std::string& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;)
    out.push_back(char(uint8_t(v >> (8 * i))));
}

struct BoxHeader {
  uint32_t type = 0;
  uint64_t size = 0;   // the whole box
  uint64_t header = 8; // 8, or 16 with a 64-bit size
};

// The header of the box at the start of `bytes`, which may hold at most
// `room` bytes of it (its parent's rest, or the file's).
base::Result<BoxHeader> parse_header(std::string_view bytes, uint64_t room) {
  if (bytes.size() < 8) return base::failf("a box header of {} bytes is cut short", bytes.size());
  BoxHeader h;
  h.size = be(bytes, 0, 4);
  h.type = uint32_t(be(bytes, 4, 4));
  if (h.size == 1) {
    if (bytes.size() < 16) return base::failf("the 64-bit size of box '{}' is cut short", type_name(h.type));
    h.size = be(bytes, 8, 8);
    h.header = 16;
  } else if (h.size == 0) {
    h.size = room; // up to the end
  }
  if (h.size < h.header || h.size > room)
    return base::failf("box '{}' of {} bytes does not fit the {} bytes left", type_name(h.type), h.size,
                       room);
  return h;
}

void put_header(std::string& out, uint32_t type, uint64_t body) {
  if (body + 8 <= std::numeric_limits<uint32_t>::max()) {
    put_be(out, body + 8, 4);
    put_be(out, type, 4);
    return;
  }
  put_be(out, 1, 4);
  put_be(out, type, 4);
  put_be(out, body + 16, 8);
}

// The boxes on the way from moov to each track's chunk offsets, one a level,
// so that nothing deeper (nor a box nested in itself) is walked.
constexpr uint32_t kPath[] = {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl")};

struct Rebuild {
  uint64_t at = 0, media_start = 0, media_end = 0;
  uint64_t index_size = 0; // of the rebuilt moov; unknown (0) while sizing
  bool wide = false;       // every stco written as co64
  bool overflow = false;   // an offset did not fit an stco table
};

base::Status rebuild(std::string_view box, size_t depth, Rebuild& r, std::string& out) {
  const BoxHeader h = TRY(parse_header(box, box.size()));
  const std::string_view body = box.substr(size_t(h.header), size_t(h.size - h.header));
  if (depth < std::size(kPath) && h.type == kPath[depth]) {
    std::string children;
    for (std::string_view rest = body; !rest.empty();) {
      const BoxHeader c = TRY(parse_header(rest, rest.size()));
      TRY_STATUS(rebuild(rest.substr(0, size_t(c.size)), depth + 1, r, children));
      rest.remove_prefix(size_t(c.size));
    }
    put_header(out, h.type, children.size());
    out += children;
    return {};
  }
  const bool stco = h.type == fourcc("stco");
  if (depth != std::size(kPath) || (!stco && h.type != fourcc("co64"))) {
    out.append(box.substr(0, size_t(h.size)));
    return {};
  }
  // Version and flags, the entry count, then the offsets.
  if (body.size() < 8) return base::failf("chunk offset table '{}' is cut short", type_name(h.type));
  const uint64_t count = be(body, 4, 4);
  const size_t width = stco ? 4 : 8;
  if ((body.size() - 8) / width < count)
    return base::failf("chunk offset table of {} entries holds {} bytes", count, body.size());
  const bool to64 = !stco || r.wide;
  std::string table(body.substr(0, 8));
  table.reserve(size_t(8 + count * (to64 ? 8 : 4)));
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t offset = be(body, size_t(8 + k * width), width);
    if (offset < r.media_start || offset >= r.media_end)
      return base::failf("chunk offset {} lies outside the media data (bytes {} to {})", offset,
                         r.media_start, r.media_end);
    const uint64_t moved = r.at + r.index_size + (offset - r.media_start);
    if (!to64 && moved > std::numeric_limits<uint32_t>::max()) r.overflow = true;
    put_be(table, moved, to64 ? 8 : 4);
  }
  put_header(out, to64 ? fourcc("co64") : fourcc("stco"), table.size());
  out += table;
  return {};
}

base::Status read_exactly(int fd, char* into, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(base::os_error(errno));
    if (got == 0) return base::fail("the file ended early");
    into += got;
    n -= size_t(got);
    at += uint64_t(got);
  }
  return {};
}

base::Status write_exactly(int fd, const char* from, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, from, n, off_t(at));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return base::fail(base::os_error(errno));
    from += put;
    n -= size_t(put);
    at += uint64_t(put);
  }
  return {};
}

// Moves the bytes [start, end) by `shift` within the file, in blocks, in the
// order that never overwrites a byte before it is read.
base::Status move_bytes(int fd, uint64_t start, uint64_t end, int64_t shift) {
  // Large enough that the system calls cost nothing beside the copying.
  constexpr uint64_t kBlock = uint64_t(4) << 20;
  std::vector<char> buffer(size_t(std::min(kBlock, end - start)));
  if (shift > 0) {
    for (uint64_t stop = end; stop > start;) {
      const uint64_t n = std::min<uint64_t>(kBlock, stop - start);
      TRY_STATUS(read_exactly(fd, buffer.data(), size_t(n), stop - n));
      TRY_STATUS(write_exactly(fd, buffer.data(), size_t(n), stop - n + uint64_t(shift)));
      stop -= n;
    }
    return {};
  }
  for (uint64_t from = start; from < end;) {
    const uint64_t n = std::min<uint64_t>(kBlock, end - from);
    TRY_STATUS(read_exactly(fd, buffer.data(), size_t(n), from));
    TRY_STATUS(write_exactly(fd, buffer.data(), size_t(n), from - uint64_t(-shift)));
    from += n;
  }
  return {};
}

struct TopBox {
  BoxHeader h;
  uint64_t start = 0;
};

} // namespace

base::Result<std::string> index_for_front(std::string_view moov, uint64_t at, uint64_t media_start,
                                          uint64_t media_end) {
  Rebuild r{at, media_start, media_end};
  for (bool wide : {false, true}) {
    r.wide = wide;
    r.overflow = false;
    r.index_size = 0;
    std::string sized;
    TRY_STATUS(rebuild(moov, 0, r, sized));
    r.index_size = sized.size(); // the offsets do not change the size
    std::string out;
    TRY_STATUS(rebuild(moov, 0, r, out));
    if (!r.overflow) return out;
  }
  return base::fail("the chunk offsets do not fit even in 64 bits");
}

base::Status move_index_to_front(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::os_error(errno));
  const uint64_t file_size = uint64_t(st.st_size);

  std::vector<TopBox> boxes;
  for (uint64_t at = 0; at < file_size;) {
    char head[16];
    const size_t n = size_t(std::min<uint64_t>(sizeof head, file_size - at));
    TRY_STATUS(read_exactly(fd, head, n, at));
    const BoxHeader h = TRY_CTX(parse_header(std::string_view(head, n), file_size - at),
                                fmt::format("the box at byte {}", at));
    boxes.push_back({h, at});
    at += h.size;
  }
  auto is = [](const TopBox& b, const char(&name)[5]) { return b.h.type == fourcc(name); };
  const auto moov = std::find_if(boxes.begin(), boxes.end(), [&](const TopBox& b) { return is(b, "moov"); });
  if (moov == boxes.end()) return base::fail("the file has no index (moov box)");
  if (std::count_if(boxes.begin(), boxes.end(), [&](const TopBox& b) { return is(b, "moov"); }) > 1)
    return base::fail("the file has more than one index (moov box)");
  const auto first_media =
      std::find_if(boxes.begin(), boxes.end(), [&](const TopBox& b) { return is(b, "mdat"); });
  if (first_media == boxes.end() || moov < first_media) return {};
  // The muxer writes its index last; anything after it would have to move
  // apart from the media.
  if (moov + 1 != boxes.end())
    return base::failf("the index is followed by a '{}' box", type_name(moov[1].h.type));

  // A free or skip box just before the media (the muxer's room for a 64-bit
  // mdat size) is left out.
  auto kept_end = first_media;
  while (kept_end != boxes.begin() && (is(kept_end[-1], "free") || is(kept_end[-1], "skip")))
    --kept_end;
  const uint64_t at = kept_end->start;
  const uint64_t media_start = first_media->start, media_end = moov->start;

  if (moov->h.size > base::kDocumentSizeLimit)
    return base::failf("the index of {} bytes is larger than {} MiB", moov->h.size,
                       base::kDocumentSizeLimit >> 20);
  std::string index(size_t(moov->h.size), '\0');
  TRY_STATUS_CTX(read_exactly(fd, index.data(), index.size(), moov->start), "read the index");
  const std::string front = TRY(index_for_front(index, at, media_start, media_end));

  const int64_t shift = int64_t(at + front.size()) - int64_t(media_start);
  TRY_STATUS_CTX(move_bytes(fd, media_start, media_end, shift), "move the media behind the index");
  TRY_STATUS_CTX(write_exactly(fd, front.data(), front.size(), at), "write the index");
  const uint64_t new_size = media_end + uint64_t(shift);
  if (::ftruncate(fd, off_t(new_size)) != 0) return base::fail(base::os_error(errno));
  return {};
}

} // namespace tavlio
