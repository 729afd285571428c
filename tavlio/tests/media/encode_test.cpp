/*
 * Writes small MP4 files through Sink, the video writers and a shared video encoder, then reads
 * them back with ffmpeg and ffprobe helpers to check what reached the disk. The generated pictures
 * have coloured quadrants and a grey bar whose place depends on the picture's index, so a decoded
 * frame shows which picture it came from. Times and durations are in units of 100 ns. A file has
 * to be finished or finalized before it is probed or decoded.
 */
#include "platform/encode.h"
#include "platform/sink.h"

#include "media_fixtures.h"

#include <cmath>
#include <future>
#include <gtest/gtest.h>

using namespace tavlio::platform;
using namespace media_test;

namespace {

constexpr uint32_t W = 64, H = 48;
// One thirtieth of a second in 100 ns units, cut down from 333,333.3. Over 30 frames the loss adds
// up to 10 units, or 1 us, far below the 1 ms tolerance of the time checks.
constexpr int64_t kFrame30 = 333'333;

// Interleaved stereo of a 440 Hz sine at 48 kHz, 2 * frames values long. The argument first is the
// block's position in the whole sound, so consecutive blocks continue the wave without a jump in
// phase.
std::vector<int16_t> tone(int frames, int first) {
  std::vector<int16_t> s;
  for (int i = 0; i < frames; ++i) {
    int16_t v = int16_t(8000 * std::sin((first + i) * 2 * M_PI * 440 / 48000));
    s.push_back(v);
    s.push_back(v);
  }
  return s;
}

// The sample points only suit a 64x48 picture: columns 8 and 56 and rows 16 and 40 keep away from
// the middle and the edges, where lossy coding mixes colours. The tolerances allow for the
// remaining coding error.
void expect_quadrants(const std::vector<uint8_t>& frame, int index) {
  EXPECT_TRUE(near(pixel(frame, W, 8, 40), quadrant_colour(2), 12)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 56, 40), quadrant_colour(3), 12)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 8, 16), quadrant_colour(0), 14)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 56, 16), quadrant_colour(1), 14)) << "frame " << index;
  // The quadrant colours do not depend on the index, so only this check on row 2 catches a lost,
  // doubled or reordered frame.
  int centre = bar_x(W, index) + bar_width(W) / 2;
  EXPECT_TRUE(near(pixel(frame, W, centre, 2), {128, 128, 128}, 30)) << "bar of frame " << index;
}

} // namespace

TEST(Sink, WritesH264HighAndAacThatDecodeBack) {
  for (Encoding encoding : {Encoding::Gpu, Encoding::Cpu}) {
    testenv::TempDir dir;
    const std::string path = (dir / "out.mp4").string();
    auto sink = Sink::create(path, W, H, 30, recording_bitrate(W, H, 30), WithAudio::Yes, encoding);
    ASSERT_TRUE(sink) << sink.error().line();
    // The Gpu round needs a machine where the device can be made; otherwise the sink falls back to
    // the processor and this expectation fails.
    EXPECT_EQ(sink->has_gpu_converter(), encoding == Encoding::Gpu);
    EXPECT_TRUE(sink->video.has_audio());
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(sink->write_frame(quadrants(W, H, i), i * kFrame30, kFrame30));
      // 1600 samples per channel at 48 kHz last exactly one video frame. The cast comes first
      // because 1600 * 10,000,000 is already beyond 32 bits; block 3 gets time 1,000,000, which is
      // 0.1 s.
      ASSERT_TRUE(sink->video.write_audio(tone(1600, i * 1600), int64_t(i) * 1600 * 10'000'000 / 48'000));
    }
    ASSERT_TRUE(sink->finish());

    auto v = probe_stream(path, "v:0");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_EQ(v["width"], "64");
    EXPECT_EQ(v["height"], "48");
    EXPECT_EQ(v["avg_frame_rate"], "30/1");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["nb_read_frames"], "30");
    EXPECT_EQ(v["color_space"], "bt709");
    EXPECT_EQ(v["color_range"], "tv");
    auto a = probe_stream(path, "a:0");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["profile"], "LC");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");

    auto frames = ffmpeg_frames(path, W, H);
    ASSERT_EQ(frames.size(), 30u);
    for (int i : {0, 1, 15, 29})
      expect_quadrants(frames[i], i);
  }
}

TEST(VideoWriter, RepeatedFramesAreSentAgainWithTheirTimes) {
  testenv::TempDir dir;
  const std::string path = (dir / "repeat.mp4").string();
  auto w = open_video_writer(path, W, H, 30, 4'000'000, VideoInput::Bgra, WithAudio::No);
  ASSERT_TRUE(w) << w.error().line();
  EXPECT_FALSE(w->has_audio());
  // Before any picture a repeat writes nothing; sound is dropped.
  ASSERT_TRUE(w->write_buffer(0, kFrame30));
  ASSERT_TRUE(w->write_audio(tone(480, 0), 0));
  EXPECT_EQ(w->frames_written(), 0u);
  ASSERT_TRUE(w->write_bgra(quadrants(W, H, 5), 1 * kFrame30, kFrame30));
  ASSERT_TRUE(w->write_buffer(2 * kFrame30, kFrame30));
  ASSERT_TRUE(w->write_buffer(3 * kFrame30, kFrame30));
  ASSERT_TRUE(w->write_bgra(quadrants(W, H, 9), 4 * kFrame30, kFrame30));
  // A time that rounds onto the previous slot moves to the next one.
  ASSERT_TRUE(w->write_buffer(4 * kFrame30 + 1000, kFrame30));
  // Two pictures and three repeats. The last repeat asked for 1,334,332, which is 4.003 frame
  // lengths and rounds to the taken slot 4, so it lands on slot 5.
  EXPECT_EQ(w->frames_written(), 5u);
  ASSERT_TRUE(w->finalize());
  // A finalized writer refuses both further frames and a second finalize.
  EXPECT_FALSE(w->write_buffer(0, 0));
  EXPECT_FALSE(w->finalize());

  auto times = frame_times(path);
  ASSERT_EQ(times.size(), 5u);
  // The first picture went to slot 1, and the file keeps that offset instead of shifting to zero:
  // the times run from 1/30 to 5/30 s.
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(times[i], (i + 1) / 30.0, 1e-3) << i;
  auto frames = ffmpeg_frames(path, W, H);
  ASSERT_EQ(frames.size(), 5u);
  // Slots 1 to 3 show picture 5, slots 4 and 5 show picture 9.
  for (int i : {0, 1, 2})
    expect_quadrants(frames[i], 5);
  for (int i : {3, 4})
    expect_quadrants(frames[i], 9);
}

TEST(VideoWriter, RefusesBadSizesAndPaths) {
  testenv::TempDir dir;
  // A zero or odd side is refused, for width and height alike. 4:2:0 video stores one colour
  // sample per 2x2 pixels, so odd sides do not fit it.
  struct Case {
    uint32_t width, height;
  } sizes[] = {{0, 48}, {64, 0}, {63, 48}, {64, 47}};
  for (auto c : sizes) {
    auto w =
        open_video_writer(dir / "bad.mp4", c.width, c.height, 30, 4'000'000, VideoInput::Bgra, WithAudio::No);
    ASSERT_FALSE(w) << c.width << "x" << c.height;
    EXPECT_EQ(w.error().message(), "open H.264 encoder (no encoder for this size?)");
  }
  // Asking for the GPU does not change this: a bad size fails the whole sink.
  auto s = Sink::create(dir / "odd.mp4", 63, 48, 30, 4'000'000, WithAudio::No, Encoding::Gpu);
  ASSERT_FALSE(s);

  auto missing =
      open_video_writer(dir / "no" / "such" / "x.mp4", W, H, 30, 4'000'000, VideoInput::Bgra, WithAudio::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create " + (dir / "no" / "such" / "x.mp4").string());

  auto sink = Sink::create(dir / "short.mp4", W, H, 30, 4'000'000, WithAudio::No, Encoding::Cpu);
  ASSERT_TRUE(sink);
  // One byte less than the 12,288 that a 64x48 BGRA picture takes. The refused frame does not use
  // up its time: the full one after it may still have time 0.
  std::vector<uint8_t> short_frame(W * H * 4 - 1);
  EXPECT_FALSE(sink->write_frame(short_frame, 0, kFrame30));
  ASSERT_TRUE(sink->write_frame(quadrants(W, H, 0), 0, kFrame30));
  ASSERT_TRUE(sink->finish());
}

TEST(Sink, FallsBackToTheProcessorWithoutAGpu) {
  // No Mesa driver can load, so the headless device cannot be made.
  testenv::ScopedEnv no_driver("LIBGL_DRIVERS_PATH", "/nonexistent");
  testenv::ScopedEnv no_gallium("GALLIUM_DRIVER", "nonexistent");
  testenv::TempDir dir;
  const std::string path = (dir / "cpu.mp4").string();
  // Creation must succeed although the GPU was asked for. The variables have to be set before this
  // call, because the device is made here.
  auto sink = Sink::create(path, W, H, 30, 4'000'000, WithAudio::No, Encoding::Gpu);
  ASSERT_TRUE(sink) << sink.error().line();
  // The variables only steer Mesa, so a machine with another driver may still give a device, and
  // then the fallback cannot be tested.
  if (sink->has_gpu_converter()) GTEST_SKIP() << "the GPU device could still be made";
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sink->write_frame(quadrants(W, H, i), i * kFrame30, kFrame30));
  ASSERT_TRUE(sink->finish());
  auto frames = ffmpeg_frames(path, W, H);
  ASSERT_EQ(frames.size(), 3u);
  expect_quadrants(frames[2], 2);
}

TEST(VideoWriter, HoldsABoundedNumberOfFrames) {
  testenv::TempDir dir;
  constexpr uint32_t w = 320, h = 240;
  auto sink = Sink::create(dir / "long.mp4", w, h, 30, 4'000'000, WithAudio::Yes, Encoding::Cpu);
  ASSERT_TRUE(sink);
  auto sound = tone(1600, 0);
  long at_100 = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(sink->write_frame(quadrants(w, h, i), i * kFrame30, kFrame30));
    ASSERT_TRUE(sink->video.write_audio(sound, int64_t(i) * 1600 * 10'000'000 / 48'000));
    // The base is read after the first 100 frames so that start-up buffers and filled queues are
    // already in it. The limit of 20,000 KiB is room for about 66 pictures, and it is checked
    // before finish, while held frames would still be in memory.
    if (i == 100) at_100 = resident_kib();
  }
  // 500 more frames of 300 KiB each would be 150 MiB if any were kept.
  EXPECT_LT(resident_kib() - at_100, 20'000);
  ASSERT_TRUE(sink->finish());
}

namespace {

// ffprobe prints one line of flags per packet, and a leading K marks a key frame. Without a line
// break find returns npos and the whole output is returned, which is empty if the probe printed
// nothing.
std::string first_packet_flags(const std::string& path) {
  auto r = testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                         "-of", "csv=p=0", path});
  return r.out.substr(0, r.out.find('\n'));
}

} // namespace

// The pieces of a recording: files written one after another on one encoder,
// each opened before the previous one is finished, which is finished on
// another thread while the next one takes frames.
TEST(VideoEncoder, EveryFileOfASharedEncoderStartsWithAKeyFrameAndPlaysAlone) {
  testenv::TempDir dir;
  auto encoder = open_video_encoder(W, H, 30, 4'000'000, VideoInput::Bgra);
  ASSERT_TRUE(encoder) << encoder.error().line();
  const std::string a_path = (dir / "a.mp4").string(), b_path = (dir / "b.mp4").string();
  // All three are open before any frame is written, and a can still take its 40 frames. Opening a
  // later file does not shut out an earlier one; the later file taking frames does.
  auto a = open_video_writer(a_path, *encoder);
  auto b = open_video_writer(b_path, *encoder);
  auto unused = open_video_writer(dir / "c.mp4", *encoder);
  ASSERT_TRUE(a && b && unused);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(a->write_bgra(quadrants(W, H, i), i * kFrame30, kFrame30));
  // The next file goes on from the latest picture, from its own time 0.
  ASSERT_TRUE(b->continue_from(*a));
  // This repeat shows picture 39, which was written to a and not to b. The loop then goes on with
  // picture 40.
  ASSERT_TRUE(b->write_buffer(0, kFrame30));
  for (int k = 1; k < 25; ++k)
    ASSERT_TRUE(b->write_bgra(quadrants(W, H, 39 + k), k * kFrame30, kFrame30));
  auto late = a->write_buffer(40 * kFrame30, kFrame30);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().line(), "a later file of this encoder already takes frames");

  // Here a is finalized while this thread finalizes the other two, so the calls may overlap on the
  // one encoder. The lambda holds a by reference, so the task must end before a goes away.
  auto a_done = std::async(std::launch::async, [&] { return a->finalize(); });
  // A file that never got a frame still finalizes without error.
  EXPECT_TRUE(unused->finalize());
  EXPECT_TRUE(b->finalize());
  auto a_result = a_done.get();
  EXPECT_TRUE(a_result) << a_result.error().line();

  auto a_frames = ffmpeg_frames(a_path, W, H);
  ASSERT_EQ(a_frames.size(), 40u);
  // Picture 39 was the last one written before b took over, so it shows that the end of a was not
  // lost in the change.
  for (int i : {0, 29, 39})
    expect_quadrants(a_frames[i], i);
  auto b_frames = ffmpeg_frames(b_path, W, H);
  ASSERT_EQ(b_frames.size(), 25u);
  for (int k : {0, 1, 24})
    expect_quadrants(b_frames[k], 39 + k);
  auto b_times = frame_times(b_path);
  ASSERT_EQ(b_times.size(), 25u);
  // The times of b count from its own start: its last frame is at 0.8 s, although it is the 65th
  // the encoder took.
  EXPECT_NEAR(b_times[0], 0.0, 1e-3);
  EXPECT_NEAR(b_times[24], 24 / 30.0, 1e-3);
  EXPECT_EQ(first_packet_flags(a_path).substr(0, 1), "K");
  EXPECT_EQ(first_packet_flags(b_path).substr(0, 1), "K");

  // Once the last file is finished, the encoder takes no new one.
  EXPECT_FALSE(open_video_writer(dir / "d.mp4", *encoder));
}
