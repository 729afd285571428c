#include "model/recording.h"

#include "model/segments.h"

#include "codec.h"
#include "fileio.h"
#include "testenv.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;
using E = Event;

Meta small_meta() {
  Meta m;
  m.app = "tavlio 1.1.0";
  m.width = 640;
  m.height = 480;
  m.fps = 60;
  m.duration_us = 1234;
  m.frames = 180;
  m.segments = {{"screen-000.mp4", 0, 120}, {"screen-001.mp4", 2'000'000, 60}};
  return m;
}

CursorImage picture(uint32_t w, uint32_t h, uint8_t seed, std::pair<uint32_t, uint32_t> hotspot) {
  CursorImage c;
  c.width = w;
  c.height = h;
  c.hotspot = hotspot;
  for (uint32_t i = 0; i < w * h * 4; ++i)
    c.rgba.push_back(static_cast<uint8_t>(seed + i * 7));
  return c;
}

TEST(DocsRecording, FolderNamesEndingInTavlioAreRecordings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Recording 2024-05-01 10.20.30.tavlio", true},
      {"a.b.tavlio", true},
      {"x.tavlio", true},
      {".tavlio", false}, // its only dot leads: no extension
      {"x.TAVLIO", false},
      {"x.tavlio.bak", false},
      {"tavlio", false},
      {"x.tavlio ", false},
      {"x.", false},
  };
  for (const auto& [name, is] : cases)
    EXPECT_EQ(is_recording_name(name), is) << name;

  testenv::TempDir dir;
  fs::create_directory(dir / "a.tavlio");
  ASSERT_TRUE(base::write_file(dir / "b.tavlio", ""));
  EXPECT_TRUE(is_recording_folder(dir / "a.tavlio"));
  EXPECT_FALSE(is_recording_folder(dir / "b.tavlio")); // a file
  EXPECT_FALSE(is_recording_folder(dir / "c.tavlio")); // nothing there
}

TEST(DocsRecording, LoadsMetadataAndSortsEventsStably) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), small_meta()));
  // Times 5, 3, 5 with a bad line between them: 3, then both 5s in file order.
  ASSERT_TRUE(base::write_file(dir / "events.jsonl",
                               "{\"e\":\"move\",\"t\":5,\"x\":1,\"y\":2}\n"
                               "{\"e\":\"move\",\"t\":\"bad\"}\n"
                               "{\"e\":\"typing\",\"t\":3}\r\n"
                               "{\"e\":\"down\",\"t\":5,\"x\":1,\"y\":2,\"b\":\"left\"}"));
  auto rec = load_recording(dir.path());
  ASSERT_TRUE(rec) << rec.error().line();
  EXPECT_EQ(rec->dir, dir.path());
  EXPECT_EQ(rec->meta, small_meta()); // complete: the written duration stands
  const std::vector<Event> expected = {E::Typing{3}, E::Move{5, 1, 2}, E::Down{5, 1, 2, MouseButton::Left}};
  EXPECT_EQ(rec->events, expected);
  EXPECT_TRUE(rec->cursors.empty());
}

TEST(DocsRecording, MissingOrUnreadableEventLogGivesNoEvents) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), small_meta()));
  auto rec = load_recording(dir.path());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->events.empty());

  ASSERT_TRUE(base::write_file(dir / "events.jsonl", "{\"e\":\"typing\",\"t\":1}\n\xff\n"));
  rec = load_recording(dir.path());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->events.empty());
}

// A 10 fps segment of `seconds` with a key frame every second, as ffmpeg
// writes it: fragmented at every key frame like the recorder's segments, or plain.
bool make_segment(const fs::path& file, int seconds, bool fragmented) {
  std::vector<std::string> argv = {"ffmpeg",  "-v",
                                   "error",   "-y",
                                   "-f",      "lavfi",
                                   "-i",      "testsrc=size=64x48:rate=10",
                                   "-t",      std::to_string(seconds),
                                   "-c:v",    "libx264",
                                   "-preset", "veryfast",
                                   "-tune",   "zerolatency",
                                   "-g",      "10"};
  if (fragmented)
    argv.insert(argv.end(), {"-movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof"});
  argv.push_back(file.string());
  return testenv::run(argv).status == 0;
}

// A float stereo 48 kHz WAV with `frames` frames, its sizes left at 0 as a
// recorder killed while writing leaves them.
void write_open_wav(const fs::path& file, uint64_t frames) {
  std::string b = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b.push_back(char(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) { b.push_back(char(v)), b.push_back(char(v >> 8)); };
  u32(0);
  b += "WAVEfmt ";
  u32(18);
  u16(3), u16(2), u32(48000), u32(48000 * 8), u16(8), u16(32), u16(0);
  b += "data";
  u32(0);
  b.append(size_t(frames) * 8, '\0');
  ASSERT_TRUE(base::write_file(file, b));
}

// A recording cut short is as long as its segments' frames reach, whatever
// its document says of their frame counts, starts or frame rate: a 3 s
// recording with a frame rate of 0 was 62 s long, one whose segment starts
// at 2^63 - 1 292,000 years.
TEST(DocsRecording, IncompleteRecordingIsAsLongAsItsSegmentsHold) {
  testenv::TempDir dir, empty;
  ASSERT_TRUE(make_segment(dir / "screen-000.mp4", 2, true));
  ASSERT_TRUE(make_segment(dir / "screen-001.mp4", 1, true));
  struct Case {
    const char* name;
    uint32_t fps;
    std::vector<Segment> segments;
    std::vector<Segment> loaded;
  };
  const std::vector<Segment> both = {{"screen-000.mp4", 0, 20}, {"screen-001.mp4", 2'000'000, 10}};
  const std::vector<Case> cases = {
      {"as listed", 10, both, both},
      {"frame rate 0", 0, both, both},
      {"a start at INT64_MAX", 10, {both[0], {"screen-001.mp4", INT64_MAX, 10}}, both},
      {"a start past the first's end", 10, {both[0], {"screen-001.mp4", 5'000'000, 10}}, both},
      {"UINT64_MAX frames, the next segment found on disk", 1, {{"screen-000.mp4", 0, UINT64_MAX}}, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta m = small_meta();
    m.width = 64; // the segments' own size
    m.height = 48;
    m.fps = c.fps;
    m.segments = c.segments;
    m.audio.clear();
    m.complete = false;
    ASSERT_TRUE(save_meta(dir.path(), m));
    auto rec = load_recording(dir.path());
    ASSERT_TRUE(rec) << rec.error().line();
    EXPECT_EQ(rec->meta.duration_us, 3'000'000);
    EXPECT_EQ(rec->meta.segments, c.loaded);
  }
  // Segments that are not there hold nothing.
  Meta m = small_meta();
  m.complete = false;
  ASSERT_TRUE(save_meta(empty.path(), m));
  auto rec = load_recording(empty.path());
  ASSERT_TRUE(rec) << rec.error().line();
  EXPECT_EQ(rec->meta.duration_us, 0);
}

// A recording cut short keeps every second its files hold: segments on disk
// beyond the listed ones, whole fragments of a segment cut mid-way, and the
// sound cut to the picture's length.
TEST(DocsRecording, IncompleteRecordingTakesEveryReadableSecondFromItsFiles) {
  testenv::TempDir dir;
  ASSERT_TRUE(make_segment(dir / "plain.mp4", 2, false));
  ASSERT_TRUE(make_segment(dir / "screen-000.mp4", 2, true));
  ASSERT_TRUE(make_segment(dir / "screen-001.mp4", 3, true));
  EXPECT_EQ(measure_segment(dir / "plain.mp4")->frames, 20u);
  EXPECT_EQ(measure_segment(dir / "plain.mp4")->span_us, 2'000'000);
  EXPECT_EQ(measure_segment(dir / "screen-000.mp4")->frames, 20u);
  EXPECT_EQ(measure_segment(dir / "screen-000.mp4")->span_us, 2'000'000);
  // The second segment is cut in its third fragment, as a kill leaves it.
  const std::string whole = *base::read_file(dir / "screen-001.mp4");
  ASSERT_TRUE(base::write_file(dir / "screen-001.mp4", whole.substr(0, whole.size() * 5 / 6)));
  EXPECT_EQ(measure_segment(dir / "screen-001.mp4")->frames, 20u);
  // The segment that was being opened next: no frames yet.
  ASSERT_TRUE(base::write_file(dir / "screen-002.mp4", whole.substr(0, 24)));
  EXPECT_EQ(measure_segment(dir / "screen-002.mp4")->frames, 0u);
  EXPECT_FALSE(measure_segment(dir / "missing.mp4"));
  write_open_wav(dir / "system.wav", 5 * 48000);

  struct Case {
    std::vector<Segment> listed;
    std::vector<Segment> loaded;
  };
  const std::vector<Case> cases = {
      // Killed before the first segment was listed.
      {{}, {{"screen-000.mp4", 0, 20}, {"screen-001.mp4", 2'000'000, 20}}},
      // The first segment listed, the second found on disk.
      {{{"screen-000.mp4", 0, 20}}, {{"screen-000.mp4", 0, 20}, {"screen-001.mp4", 2'000'000, 20}}},
  };
  for (const Case& c : cases) {
    Meta m = small_meta();
    m.width = 64; // the segments' own size
    m.height = 48;
    m.fps = 10;
    m.segments = c.listed;
    m.frames = 0;
    for (const Segment& s : c.listed)
      m.frames += s.frames;
    m.audio = {{"system.wav", 48000, 2, 0}, {"mic.wav", 48000, 2, 0}}; // placeholders; no mic.wav
    m.complete = false;
    ASSERT_TRUE(save_meta(dir.path(), m));
    auto rec = load_recording(dir.path());
    ASSERT_TRUE(rec) << rec.error().line();
    EXPECT_EQ(rec->meta.segments, c.loaded);
    EXPECT_EQ(rec->meta.frames, 40u);
    EXPECT_EQ(rec->meta.duration_us, 4'000'000);
    EXPECT_EQ(rec->meta.audio[0], (AudioTrack{"system.wav", 48000, 2, 4 * 48000}));
    EXPECT_EQ(rec->meta.audio[1], (AudioTrack{"mic.wav", 48000, 2, 0}));
  }
}

TEST(DocsRecording, OnlyMetadataMakesLoadingFail) {
  testenv::TempDir dir;
  auto rec = load_recording(dir.path());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().line(), "meta.json: No such file or directory (os error 2)");

  ASSERT_TRUE(base::write_file(dir / "meta.json", "{\"version\":1,\"app\":\"\xc3\x28\"}"));
  rec = load_recording(dir.path());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().line(), "meta.json: stream did not contain valid UTF-8");

  // A reading error comes as it is, with no context.
  std::string text = serialize_meta(small_meta());
  const size_t at = text.find("  \"fps\": 60,\n");
  text.erase(at, std::string_view("  \"fps\": 60,\n").size());
  ASSERT_TRUE(base::write_file(dir / "meta.json", text));
  rec = load_recording(dir.path());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().chain().size(), 1u);
  // The error stands after the closing brace, alone on the last line.
  const size_t last_line = std::count(text.begin(), text.end(), '\n') + 1;
  EXPECT_EQ(rec.error().line(), fmt::format("missing field `fps` at line {} column 1", last_line));
}

TEST(DocsRecording, CursorPicturesRoundTripWithTheirHotspots) {
  testenv::TempDir dir;
  const std::vector<CursorImage> pictures = {picture(3, 5, 1, {3, 4}), picture(32, 32, 9, {0, 0})};
  ASSERT_TRUE(save_cursor_images(dir.path(), pictures));
  EXPECT_EQ(*base::read_file(dir / "cursors/hotspots.json"), "[[3,4],[0,0]]");
  auto png = brennik_core::read_image_file(dir / "cursors/1.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32u);
  EXPECT_EQ(png->rgba, pictures[1].rgba);

  ASSERT_TRUE(save_meta(dir.path(), small_meta()));
  auto rec = load_recording(dir.path());
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->cursors.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(rec->cursors[i]);
    EXPECT_EQ(rec->cursors[i]->width, pictures[i].width);
    EXPECT_EQ(rec->cursors[i]->height, pictures[i].height);
    EXPECT_EQ(rec->cursors[i]->hotspot, pictures[i].hotspot);
    EXPECT_EQ(rec->cursors[i]->rgba, pictures[i].rgba); // straight alpha kept as it is
  }
}

TEST(DocsRecording, DamagedPictureKeepsTheOthersAtTheirNumbers) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), small_meta()));
  ASSERT_TRUE(save_cursor_images(dir.path(),
                                 std::vector<CursorImage>{picture(2, 2, 1, {1, 1}), picture(2, 2, 2, {0, 1}),
                                                          picture(4, 4, 3, {2, 2})}));
  const std::string png = *base::read_file(dir / "cursors/1.png");
  ASSERT_TRUE(base::write_file(dir / "cursors/1.png", png.substr(0, png.size() / 2)));
  // A picture file beyond the hotspot list is not read.
  ASSERT_TRUE(base::write_file(dir / "cursors/3.png", png));
  auto rec = load_recording(dir.path());
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->cursors.size(), 3u);
  EXPECT_TRUE(rec->cursors[0]);
  EXPECT_FALSE(rec->cursors[1]);
  ASSERT_TRUE(rec->cursors[2]);
  EXPECT_EQ(rec->cursors[2]->width, 4u);
  EXPECT_EQ(rec->cursors[2]->hotspot, std::make_pair(2u, 2u));

  // A picture that is not a PNG does not count either.
  auto jpeg = brennik_core::encode_jpeg(brennik_core::Image{4, 4, picture(4, 4, 3, {}).rgba}, 90);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(base::write_file(dir / "cursors/2.png", *jpeg));
  rec = load_recording(dir.path());
  EXPECT_FALSE(rec->cursors[2]);
}

TEST(DocsRecording, WithoutAReadableHotspotListThereAreNoPictures) {
  for (std::string hotspots : {"", "[[1,2],[3]]", "[[1,-2]]", "[[1,2]] x", "{\"a\":1}", "[[1,2,3]]"}) {
    testenv::TempDir dir;
    ASSERT_TRUE(save_meta(dir.path(), small_meta()));
    ASSERT_TRUE(save_cursor_images(dir.path(), std::vector<CursorImage>{picture(2, 2, 1, {1, 1})}));
    if (hotspots.empty())
      fs::remove(dir / "cursors/hotspots.json");
    else
      ASSERT_TRUE(base::write_file(dir / "cursors/hotspots.json", hotspots));
    auto rec = load_recording(dir.path());
    ASSERT_TRUE(rec) << hotspots;
    EXPECT_TRUE(rec->cursors.empty()) << hotspots;
  }
}

TEST(DocsRecording, SavingNoPicturesWritesNothingAndFailuresAreReported) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_cursor_images(dir.path(), {}));
  EXPECT_FALSE(fs::exists(dir / "cursors"));

  // "cursors" cannot be made when a file holds its name.
  ASSERT_TRUE(base::write_file(dir / "cursors", ""));
  EXPECT_FALSE(save_cursor_images(dir.path(), std::vector<CursorImage>{picture(2, 2, 1, {0, 0})}));

  // A picture whose bytes do not match its size is refused before the list is written.
  testenv::TempDir other;
  std::vector<CursorImage> bad = {picture(2, 2, 1, {0, 0}), picture(2, 2, 1, {0, 0})};
  bad[1].rgba.pop_back();
  EXPECT_FALSE(save_cursor_images(other.path(), bad));
  EXPECT_TRUE(fs::exists(other / "cursors/0.png"));
  EXPECT_FALSE(fs::exists(other / "cursors/hotspots.json"));
}

TEST(DocsRecording, LoadingWritesNothing) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), small_meta()));
  ASSERT_TRUE(load_recording(dir.path()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"meta.json"});
}

} // namespace
} // namespace tavlio
