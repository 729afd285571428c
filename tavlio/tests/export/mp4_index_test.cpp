// The index of a finished MP4 moved in front of its media: the box order,
// the chunk offsets of every track, and the same decoded frames as before.
#include "export/mp4_index.h"
#include "export_fixtures.h"
#include "platform/media/encode.h"

#include "fileio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace tavlio;
using namespace export_test;

uint64_t be(std::string_view b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v = v << 8 | uint8_t(b[at + i]);
  return v;
}

void put_be(std::string& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;)
    out.push_back(char(uint8_t(v >> (8 * i))));
}

std::string box(const char* type, const std::string& body) {
  std::string out;
  put_be(out, body.size() + 8, 4);
  out += type;
  return out + body;
}

// A chunk offset table, stco (4-byte offsets) or co64.
std::string offsets(const char* type, const std::vector<uint64_t>& values) {
  const size_t width = std::string_view(type) == "stco" ? 4 : 8;
  std::string body(4, '\0');
  put_be(body, values.size(), 4);
  for (uint64_t v : values)
    put_be(body, v, width);
  return box(type, body);
}

std::string track(const std::string& table) {
  return box("trak", box("tkhd", std::string(84, '\1')) +
                         box("mdia", box("minf", box("stbl", box("stsz", std::string(12, '\2')) + table))));
}

// The boxes of `bytes` as "type" at its path ("moov/trak/…") for the ones
// on the way to the chunk offsets, each with its body; sizes are checked to
// add up, so a parent left with its old size fails here.
struct Found {
  std::vector<std::string> order;                                    // top level
  std::vector<std::pair<std::string, std::vector<uint64_t>>> tables; // type and offsets
};

void walk(std::string_view bytes, bool top, Found& found) {
  while (!bytes.empty()) {
    ASSERT_GE(bytes.size(), 8u);
    uint64_t size = be(bytes, 0, 4);
    size_t header = 8;
    if (size == 1) {
      size = be(bytes, 8, 8);
      header = 16;
    }
    ASSERT_GE(size, header);
    ASSERT_LE(size, bytes.size()) << "a box runs past its parent";
    const std::string type(bytes.substr(4, 4));
    const std::string_view body = bytes.substr(header, size_t(size - header));
    if (top) found.order.push_back(type);
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
      walk(body, false, found);
    if (type == "stco" || type == "co64") {
      const size_t width = type == "stco" ? 4 : 8;
      std::vector<uint64_t> values;
      for (uint64_t k = 0; k < be(body, 4, 4); ++k)
        values.push_back(be(body, size_t(8 + k * width), width));
      ASSERT_EQ(body.size(), 8 + values.size() * width);
      found.tables.push_back({type, values});
    }
    bytes.remove_prefix(size_t(size));
  }
}

Found boxes_of(const std::string& bytes) {
  Found found;
  walk(bytes, true, found);
  return found;
}

TEST(Mp4Index, ChunkOffsetsFollowTheMediaAndWidenOnlyWhenOneWouldNotFit) {
  const std::string udta = box("udta", std::string(20, 'u'));
  struct Case {
    const char* what;
    std::vector<uint64_t> video, sound; // offsets into the media, from its start
    uint64_t media_start;               // where the media was
    uint64_t at;                        // where the index goes
    const char* kept_type;              // of both tables afterwards
  };
  const Case cases[] = {
      {"small file", {0, 5000, 9000}, {2000, 7000}, 48, 32, "stco"},
      {"the last offset fits exactly", {0}, {0xFFFFFFFFull - 32 - 1000}, 40, 32, "stco"},
      {"one offset is pushed past 32 bits", {0}, {0xFFFFFFFFull - 40}, 40, 32, "co64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto absolute = [&](std::vector<uint64_t> v) {
      for (uint64_t& o : v)
        o += c.media_start;
      return v;
    };
    // Both tables as the muxer writes them for a file under 4 GiB.
    const std::string moov = box("mvhd", std::string(100, '\3'));
    const std::string index = box("moov", moov + track(offsets("stco", absolute(c.video))) +
                                              track(offsets("stco", absolute(c.sound))) + udta);
    const uint64_t media_end = c.media_start + (uint64_t(1) << 33);
    auto front = index_for_front(index, c.at, c.media_start, media_end);
    ASSERT_TRUE(front) << front.error().line();
    const Found found = boxes_of(*front);
    ASSERT_EQ(found.order, std::vector<std::string>{"moov"});
    ASSERT_EQ(found.tables.size(), 2u);
    const uint64_t media_at = c.at + front->size();
    for (size_t t = 0; t < 2; ++t) {
      const auto& from = t == 0 ? c.video : c.sound;
      EXPECT_EQ(found.tables[t].first, c.kept_type);
      ASSERT_EQ(found.tables[t].second.size(), from.size());
      for (size_t k = 0; k < from.size(); ++k)
        EXPECT_EQ(found.tables[t].second[k], media_at + from[k]) << "table " << t << " entry " << k;
    }
    // Everything but the tables is carried over byte for byte.
    EXPECT_NE(front->find(moov), std::string::npos);
    EXPECT_NE(front->find(udta), std::string::npos);
  }
}

TEST(Mp4Index, DamagedIndexesFailWithTheirReason) {
  struct Case {
    std::string index;
    std::string error;
  };
  const Case cases[] = {
      {box("moov", track(offsets("stco", {10}))),
       "chunk offset 10 lies outside the media data (bytes 100 to 200)"},
      {box("moov", track(offsets("co64", {250}))),
       "chunk offset 250 lies outside the media data (bytes 100 to 200)"},
      // A table claiming more entries than it holds.
      {box("moov", track(box("stco", std::string("\0\0\0\0\0\0\0\x09", 8) + std::string(8, '\0')))),
       "chunk offset table of 9 entries holds 16 bytes"},
      {box("moov", box("trak", std::string("\0\0\0\x40mdia", 8))),
       "box 'mdia' of 64 bytes does not fit the 8 bytes left"},
  };
  for (const Case& c : cases) {
    auto front = index_for_front(c.index, 0, 100, 200);
    ASSERT_FALSE(front);
    EXPECT_EQ(front.error().line(), c.error);
  }
}

// A plain MP4 as the export's writer leaves it: index last.
void write_plain_mp4(const fs::path& path) {
  constexpr uint32_t w = 64, h = 48, fps = 30;
  auto writer = platform::open_video_writer(path, w, h, fps, 400'000, platform::VideoInput::Bgra,
                                            platform::WithAudio::Yes, platform::KeyFrames::Sparse);
  ASSERT_TRUE(writer) << writer.error().line();
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  std::vector<int16_t> sound(size_t(2) * 48000 / fps);
  for (uint32_t i = 0; i < 60; ++i) {
    for (size_t p = 0; p < bgra.size(); p += 4) {
      const size_t x = (p / 4) % w, y = (p / 4) / w;
      bgra[p] = uint8_t(x * 4 + i), bgra[p + 1] = uint8_t(y * 5), bgra[p + 2] = uint8_t(i * 4),
      bgra[p + 3] = 255;
    }
    const int64_t time = int64_t(i) * 10'000'000 / fps;
    ASSERT_TRUE(writer->write_bgra(bgra, time, 10'000'000 / fps));
    for (size_t s = 0; s < sound.size(); s += 2)
      sound[s] = sound[s + 1] = int16_t(8000 * std::sin(double(i * sound.size() / 2 + s / 2) * 0.0576));
    ASSERT_TRUE(writer->write_audio(sound, time));
  }
  ASSERT_TRUE(writer->finalize());
}

// Every decoded frame of every stream, hashed.
std::string decoded_hashes(const fs::path& file) {
  auto r = testenv::run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0", "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "ffmpeg complains about " << file;
  return r.out;
}

TEST(Mp4Index, AWrittenFileGetsItsIndexFirstInPlaceAndDecodesToTheSameFrames) {
  testenv::TempDir dir;
  const fs::path before = dir / "before.mp4", after = dir / "after.mp4";
  write_plain_mp4(before);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  auto bytes = base::read_file(before);
  ASSERT_TRUE(bytes);
  const Found original = boxes_of(*bytes);
  ASSERT_EQ(original.order, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  ASSERT_TRUE(base::write_file(after, *bytes));

  const int fd = ::open(after.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The move takes no room beyond the file's own size: a disk with none
    // left still has enough. (The signal a larger write would raise is
    // turned into its error.)
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, cap{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    cap = old;
    cap.rlim_cur = rlim_t(bytes->size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    auto moved = move_index_to_front(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_TRUE(moved) << moved.error().line();
    // Once in front, it stays: a second call changes nothing.
    ASSERT_TRUE(move_index_to_front(fd));
  }
  ::close(fd);

  auto moved_bytes = base::read_file(after);
  ASSERT_TRUE(moved_bytes);
  const Found moved = boxes_of(*moved_bytes);
  EXPECT_EQ(moved.order, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(moved_bytes->size(), bytes->size() - 8) << "only the free box goes";
  // Both tracks' tables, each entry moved by the same amount.
  ASSERT_EQ(moved.tables.size(), 2u);
  for (size_t t = 0; t < 2; ++t) {
    ASSERT_EQ(moved.tables[t].second.size(), original.tables[t].second.size());
    EXPECT_GT(moved.tables[t].second.size(), 1u);
    for (size_t k = 0; k < moved.tables[t].second.size(); ++k)
      EXPECT_EQ(moved.tables[t].second[k] - original.tables[t].second[k],
                moved.tables[0].second[0] - original.tables[0].second[0]);
  }
  const std::string hashes = decoded_hashes(after);
  EXPECT_EQ(hashes, decoded_hashes(before));
  EXPECT_NE(hashes.find("0,"), std::string::npos);
  EXPECT_NE(hashes.find("1,"), std::string::npos) << "the sound stream decodes too";
}

TEST(Mp4Index, AFileWithoutAnIndexOrWithBrokenBoxesFails) {
  testenv::TempDir dir;
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {box("ftyp", "isom") + box("mdat", "xxxx"), "the file has no index (moov box)"},
      {box("ftyp", "isom") + std::string("\0\0\1\0mdat", 8),
       "the box at byte 12: box 'mdat' of 256 bytes does not fit the 8 bytes left"},
      {box("ftyp", "isom") + "abc", "the box at byte 12: a box header of 3 bytes is cut short"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "x.mp4";
    fs::remove(file);
    ASSERT_TRUE(base::write_file(file, c.bytes));
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    auto moved = move_index_to_front(fd);
    ::close(fd);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().line(), c.error);
  }
}

} // namespace
