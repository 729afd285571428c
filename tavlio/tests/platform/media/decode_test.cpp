#include "media/frames.h"
#include "platform/media/decode.h"
#include "platform/media/sink.h"

#include "fileio.h"
#include "media_fixtures.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::platform;
using namespace media_test;

namespace {

constexpr uint32_t W = 64, H = 48;
constexpr int64_t kFrame = 333'333; // 30 fps

struct Fixture {
  testenv::TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

int shown(FrameSource& source, int64_t t_us, uint64_t* serial = nullptr) {
  auto at = source.frame_at(t_us);
  EXPECT_TRUE(at) << at.error().line();
  if (!at || !at->frame) return -1;
  if (serial) *serial = at->serial;
  return frame_number(at->frame->bytes, W, H);
}

} // namespace

TEST(Decoder, ReadsEveryFrameInOrderTopDown) {
  Fixture f;
  auto sink = Sink::create(f.path("q.mp4"), W, H, 30, 4'000'000, WithAudio::Yes, Encoding::Processor);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(sink->write_frame(quadrants(W, H, i), i * kFrame, kFrame));
  ASSERT_TRUE(sink->finish());

  for (DecodeTo to : {DecodeTo::Memory, DecodeTo::Gpu}) {
    auto d = Decoder::open(f.path("q.mp4"), to);
    ASSERT_TRUE(d) << d.error().line();
    EXPECT_EQ(d->width(), W);
    EXPECT_EQ(d->height(), H);
    EXPECT_DOUBLE_EQ(d->frame_rate(), 30.0);
    std::vector<std::shared_ptr<const Texture>> kept; // frames held keep their textures
    for (int i = 0; i < 12; ++i) {
      auto frame = d->next_frame();
      ASSERT_TRUE(frame && *frame) << i;
      EXPECT_NEAR(double((*frame)->time), i * 10'000'000 / 30.0, 1.0) << i; // on the frame grid
      std::vector<uint8_t> bytes = (*frame)->bytes;
      if (to == DecodeTo::Gpu) {
        ASSERT_TRUE((*frame)->bytes.empty());
        ASSERT_TRUE((*frame)->texture);
        for (auto& k : kept)
          EXPECT_NE(k.get(), (*frame)->texture.get());
        if (i < 2) kept.push_back((*frame)->texture);
        bytes.resize(W * H * 4);
        ASSERT_TRUE(read_texture(*(*frame)->texture, bytes));
      }
      EXPECT_TRUE(near(pixel(bytes, W, 8, 16), quadrant_colour(0), 14)) << i;
      EXPECT_TRUE(near(pixel(bytes, W, 56, 40), quadrant_colour(3), 12)) << i;
      int centre = bar_x(W, i) + bar_width(W) / 2;
      EXPECT_TRUE(near(pixel(bytes, W, centre, 2), {128, 128, 128}, 30)) << i;
    }
    auto end = d->next_frame();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(FrameSource, ShowsThePictureAtEachTime) {
  Fixture f;
  ASSERT_TRUE(write_numbered(f.path("n.mp4"), W, H, 30, 100)); // 3.33 s
  auto source = FrameSource::open({{f.path("n.mp4"), 0}});
  ASSERT_TRUE(source) << source.error().line();
  EXPECT_EQ(source->width, W);

  uint64_t serial = 0;
  EXPECT_EQ(shown(*source, 0, &serial), 0);
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(shown(*source, 0, &serial), 0);
  EXPECT_EQ(serial, 1u);

  // Steps through the table in order; each row names the picture shown and
  // whether getting there took a seek.
  struct Step {
    int64_t t_us;
    int frame;
    bool seeks;
  } steps[] = {
      {10'000, 0, false},     // 10 ms: still the picture at 0
      {33'200, 1, false},     // 33.3 ms lies within 1 ms after 33.2 ms
      {1'900'000, 57, false}, // less than 2 s ahead: reads on
      {1'898'500, 56, true},  // 1.5 ms before the picture at 1.9 s: back
      {1'866'166, 56, false}, // 0.5 ms before the current picture (1,866,666): keeps it
      {66'666, 2, true},       {2'600'000, 78, true}, // more than 2 s ahead
      {9'000'000, 99, true},                          // past the end: the last picture
      {60'000'000, 99, false},                        // further past a read end: no seek to make
      {2'000'000, 60, true},
  };
  for (const auto& s : steps) {
    uint64_t seeks = source->seeks;
    EXPECT_EQ(shown(*source, s.t_us), s.frame) << s.t_us;
    EXPECT_EQ(source->seeks > seeks, s.seeks) << s.t_us;
  }
  // Reading forward past the end keeps the last picture without a new serial,
  // however far past it the request lies.
  EXPECT_EQ(shown(*source, 3'300'000, &serial), 99);
  uint64_t after = serial;
  EXPECT_EQ(shown(*source, 3'320'000, &serial), 99);
  EXPECT_EQ(serial, after);
  const uint64_t seeks = source->seeks;
  EXPECT_EQ(shown(*source, 40'000'000, &serial), 99);
  EXPECT_EQ(serial, after);
  EXPECT_EQ(source->seeks, seeks);
  // Memory users may take the bytes.
  auto at = source->frame_at(3'320'000);
  ASSERT_TRUE(at && at->frame);
  std::vector<uint8_t> taken = std::move(at->frame->bytes);
  EXPECT_EQ(taken.size(), W * H * 4u);
}

TEST(FrameSource, PicksTheSegmentAndReopensEarlierOnes) {
  Fixture f;
  ASSERT_TRUE(write_numbered(f.path("screen-000.mp4"), W, H, 30, 30));
  ASSERT_TRUE(write_numbered(f.path("screen-001.mp4"), W, H, 30, 30));
  // Segment 1 starts at 1 s; its pictures are numbered 0.. again.
  auto source = FrameSource::open({{f.path("screen-000.mp4"), 0}, {f.path("screen-001.mp4"), 1'000'000}});
  ASSERT_TRUE(source);
  EXPECT_EQ(shown(*source, 990'000), 29);
  EXPECT_EQ(source->segment, 0u);
  EXPECT_EQ(shown(*source, 1'000'000), 0);
  EXPECT_EQ(source->segment, 1u);
  EXPECT_EQ(shown(*source, 1'500'000), 15);
  EXPECT_EQ(shown(*source, 500'000), 15);
  EXPECT_EQ(source->segment, 0u);
  EXPECT_EQ(shown(*source, -5'000), 0); // before every start: segment 0's first picture
}

TEST(Decoder, BrokenFilesFailCleanly) {
  Fixture f;
  ASSERT_TRUE(write_numbered(f.path("good.mp4"), W, H, 30, 30));
  auto bytes = *base::read_file(f.path("good.mp4"));
  ASSERT_TRUE(base::write_file(f.path("half.mp4"), bytes.substr(0, bytes.size() / 2)));
  ASSERT_TRUE(base::write_file(f.path("tail-cut.mp4"), bytes.substr(0, bytes.size() - 40)));
  ASSERT_TRUE(base::write_file(f.path("empty.mp4"), ""));
  ASSERT_TRUE(base::write_file(f.path("text.mp4"), "not a video at all\n"));
  for (const char* name : {"missing.mp4", "half.mp4", "tail-cut.mp4", "empty.mp4", "text.mp4"}) {
    auto d = Decoder::open(f.path(name));
    if (d) {
      // A file whose index survived may open; reading it must end, not crash.
      int frames = 0;
      for (;;) {
        auto next = d->next_frame();
        if (!next || !*next) break;
        ++frames;
      }
      EXPECT_LE(frames, 30) << name;
      continue;
    }
    EXPECT_EQ(d.error().message(), "open " + f.path(name)) << name;
    EXPECT_GT(d.error().chain().size(), 1u) << name;
  }
  EXPECT_FALSE(Decoder::open(f.path("half.mp4")));
  EXPECT_FALSE(FrameSource::open({}));
}

TEST(FrameSource, EmptyAndTruncatedSegments) {
  Fixture f;
  {
    auto sink = Sink::create(f.path("none.mp4"), W, H, 30, 4'000'000, WithAudio::No, Encoding::Processor);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->finish());
  }
  auto empty = FrameSource::open({{f.path("none.mp4"), 0}});
  ASSERT_TRUE(empty) << empty.error().line();
  auto at = empty->frame_at(0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->frame, nullptr);
  EXPECT_EQ(at->serial, 0u);

  // A recording cut off by a crash: the last segment has no index.
  ASSERT_TRUE(write_numbered(f.path("screen-000.mp4"), W, H, 30, 30));
  ASSERT_TRUE(write_numbered(f.path("screen-001.mp4"), W, H, 30, 30));
  auto bytes = *base::read_file(f.path("screen-001.mp4"));
  ASSERT_TRUE(base::write_file(f.path("screen-001.mp4"), bytes.substr(0, bytes.size() / 3)));
  auto source = FrameSource::open({{f.path("screen-000.mp4"), 0}, {f.path("screen-001.mp4"), 1'000'000}});
  ASSERT_TRUE(source);
  EXPECT_EQ(shown(*source, 400'000), 12);
  auto late = source->frame_at(1'200'000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "open " + f.path("screen-001.mp4"));
  // The source stays as it was and the first segment still reads.
  EXPECT_EQ(source->segment, 0u);
  EXPECT_EQ(shown(*source, 500'000), 15);
}

TEST(Decoder, HoldsABoundedNumberOfFrames) {
  Fixture f;
  constexpr uint32_t w = 320, h = 240;
  auto sink = Sink::create(f.path("long.mp4"), w, h, 30, 4'000'000, WithAudio::No, Encoding::Processor);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(sink->write_frame(quadrants(w, h, i), i * kFrame, kFrame));
  ASSERT_TRUE(sink->finish());
  auto source = FrameSource::open({{f.path("long.mp4"), 0}});
  ASSERT_TRUE(source);
  long at_50 = 0;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(source->frame_at(i * 33'333));
    if (i == 50) at_50 = resident_kib();
  }
  EXPECT_EQ(source->seeks, 0u);
  // 450 more pictures of 300 KiB would be 130 MiB if any were kept.
  EXPECT_LT(resident_kib() - at_50, 20'000);
}

TEST(FrameSource, BgraToRgba) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t width, height;
    RgbaImage expected;
  } cases[] = {
      {{10, 20, 30, 0}, 1, 1, {1, 1, {30, 20, 10, 255}}},
      {std::vector<uint8_t>(8, 7), 3, 1, {1, 1, {0, 0, 0, 0}}},
      {{}, 0, 5, {0, 5, {}}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 1, {2, 1, {3, 2, 1, 255, 7, 6, 5, 255}}},
      {{1, 2, 3, 4}, 0xFFFFFFFFu, 0xFFFFFFFFu, {1, 1, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    RgbaImage got = bgra_to_rgba(c.bytes, c.width, c.height);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.pixels, c.expected.pixels);
  }
}

TEST(Decoder, WorksWithTavlioCpuSet) {
  testenv::ScopedEnv cpu("TAVLIO_CPU", "");
  Fixture f;
  ASSERT_TRUE(write_numbered(f.path("n.mp4"), W, H, 30, 5));
  auto source = FrameSource::open({{f.path("n.mp4"), 0}});
  ASSERT_TRUE(source);
  EXPECT_EQ(shown(*source, 100'000), 3);
}

TEST(FrameSource, OpensTheSourcesOfARecording) {
  Fixture f;
  ASSERT_TRUE(write_numbered(f.path("screen.mp4"), W, H, 30, 10));
  ASSERT_TRUE(write_numbered(f.path("screen-000.mp4"), W, H, 30, 10));
  ASSERT_TRUE(write_numbered(f.path("screen-001.mp4"), W, H, 30, 10));
  ASSERT_TRUE(write_numbered(f.path("webcam.mp4"), W, H, 30, 40));
  Recording recording;
  recording.dir = f.dir.path();
  // Without segments: "screen.mp4", and no camera.
  auto plain = open_video_sources(recording);
  ASSERT_TRUE(plain) << plain.error().line();
  EXPECT_FALSE(plain->camera);
  ASSERT_EQ(plain->screen.segments.size(), 1u);
  EXPECT_EQ(plain->screen.segments[0].file, f.dir / "screen.mp4");

  recording.meta.segments = {{"screen-000.mp4", 0, 10}, {"screen-001.mp4", 333'333, 10}};
  recording.meta.webcam = WebcamTrack{"webcam.mp4", W, H};
  auto both = open_video_sources(recording, DecodeTo::Gpu);
  ASSERT_TRUE(both) << both.error().line();
  ASSERT_TRUE(both->camera);
  EXPECT_EQ(shown(*both->camera, 1'000'000), 30);
  auto at = both->screen.frame_at(400'000);
  ASSERT_TRUE(at && at->frame);
  EXPECT_TRUE(at->frame->texture); // screen pictures as textures, camera always bytes
  EXPECT_EQ(both->screen.segment, 1u);

  // A camera video that does not open leaves the bubble out, not the recording.
  recording.meta.webcam = WebcamTrack{"missing.mp4", W, H};
  auto no_camera = open_video_sources(recording);
  ASSERT_TRUE(no_camera) << no_camera.error().line();
  EXPECT_FALSE(no_camera->camera);
  recording.meta.webcam.reset();
  // Pictures of another size than meta.json gives would not fit its buffers.
  recording.meta.width = W;
  recording.meta.height = H + 2;
  auto other_size = open_video_sources(recording);
  ASSERT_FALSE(other_size);
  EXPECT_EQ(other_size.error().line(), fmt::format("screen-000.mp4: the pictures are {}x{}, but meta.json gives "
                                                   "{}x{}",
                                                   W, H, W, H + 2));
  recording.meta.height = H;
  recording.meta.segments[0].file = "gone.mp4";
  EXPECT_FALSE(open_video_sources(recording));
}

// A screen that stops changing: the decoder marks the identical pictures,
// the frame source keeps its picture and serial over them, and the next
// real change is a new picture again (also after a seek into the repeats).
TEST(FrameSource, IdenticalPicturesAreRepeatsNotNewPictures) {
  Fixture f;
  auto sink = Sink::create(f.path("r.mp4"), W, H, 30, 4'000'000, WithAudio::No, Encoding::Processor);
  ASSERT_TRUE(sink);
  const int pictures[] = {0, 1, 2, 2, 2, 2, 2, 3, 3, 4}; // what frame i shows
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(sink->write_frame(numbered(W, H, pictures[i]), i * kFrame, kFrame));
  ASSERT_TRUE(sink->finish());

  auto d = Decoder::open(f.path("r.mp4"), DecodeTo::Memory, Repeats::Mark);
  ASSERT_TRUE(d);
  for (int i = 0; i < 10; ++i) {
    auto frame = d->next_frame();
    ASSERT_TRUE(frame && *frame) << i;
    const bool repeat = i > 0 && pictures[i] == pictures[i - 1];
    EXPECT_EQ((*frame)->repeat, repeat) << i;
    if (!repeat) {
      EXPECT_EQ(frame_number((*frame)->bytes, W, H), pictures[i]) << i;
    }
  }
  // Without marking, every picture comes with its bytes.
  auto plain = Decoder::open(f.path("r.mp4"));
  ASSERT_TRUE(plain);
  for (int i = 0; i < 10; ++i) {
    auto frame = plain->next_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_FALSE((*frame)->repeat);
    EXPECT_EQ(frame_number((*frame)->bytes, W, H), pictures[i]) << i;
  }

  auto source = FrameSource::open({{f.path("r.mp4"), 0}});
  ASSERT_TRUE(source);
  uint64_t serial = 0, before = 0;
  std::vector<uint64_t> serials;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(shown(*source, i * kFrame / 10, &serial), pictures[i]) << i;
    serials.push_back(serial);
  }
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(serials[i] == serials[i - 1], pictures[i] == pictures[i - 1]) << i;
  // Back into the repeats and on: the picture is whole after the seek.
  before = source->seeks;
  EXPECT_EQ(shown(*source, 5 * kFrame / 10, &serial), 2);
  EXPECT_GT(source->seeks, before);
  EXPECT_EQ(shown(*source, 7 * kFrame / 10, &serial), 3);
}
