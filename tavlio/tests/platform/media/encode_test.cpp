#include "platform/media/decode.h"
#include "platform/media/encode.h"
#include "platform/media/sink.h"

#include "media_fixtures.h"
#include "printed_numbers.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>

using namespace tavlio::platform;
using namespace media_test;

namespace {

constexpr uint32_t W = 64, H = 48;
constexpr int64_t kFrame30 = 333'333;

std::vector<int16_t> tone(int frames, int first) {
  std::vector<int16_t> s;
  for (int i = 0; i < frames; ++i) {
    int16_t v = int16_t(8000 * std::sin((first + i) * 2 * M_PI * 440 / 48000));
    s.push_back(v);
    s.push_back(v);
  }
  return s;
}

void expect_quadrants(const std::vector<uint8_t>& frame, int index) {
  EXPECT_TRUE(near(pixel(frame, W, 8, 40), quadrant_colour(2), 12)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 56, 40), quadrant_colour(3), 12)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 8, 16), quadrant_colour(0), 14)) << "frame " << index;
  EXPECT_TRUE(near(pixel(frame, W, 56, 16), quadrant_colour(1), 14)) << "frame " << index;
  int centre = bar_x(W, index) + bar_width(W) / 2;
  EXPECT_TRUE(near(pixel(frame, W, centre, 2), {128, 128, 128}, 30)) << "bar of frame " << index;
}

} // namespace

TEST(Sink, WritesH264HighAndAacThatDecodeBack) {
  for (Encoding encoding : {Encoding::Gpu, Encoding::Processor}) {
    testenv::TempDir dir;
    const std::string path = (dir / "out.mp4").string();
    auto sink = Sink::create(path, W, H, 30, recording_bitrate(W, H, 30), WithAudio::Yes, encoding);
    ASSERT_TRUE(sink) << sink.error().line();
    EXPECT_EQ(sink->has_gpu_converter(), encoding == Encoding::Gpu);
    EXPECT_TRUE(sink->video.has_audio());
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(sink->write_frame(quadrants(W, H, i), i * kFrame30, kFrame30));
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
  EXPECT_EQ(w->frames_written(), 5u);
  ASSERT_TRUE(w->finalize());
  EXPECT_FALSE(w->write_buffer(0, 0));
  EXPECT_FALSE(w->finalize());

  auto times = frame_times(path);
  ASSERT_EQ(times.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(times[i], (i + 1) / 30.0, 1e-3) << i;
  auto frames = ffmpeg_frames(path, W, H);
  ASSERT_EQ(frames.size(), 5u);
  for (int i : {0, 1, 2})
    expect_quadrants(frames[i], 5);
  for (int i : {3, 4})
    expect_quadrants(frames[i], 9);
}

TEST(VideoWriter, RefusesBadSizesAndPaths) {
  testenv::TempDir dir;
  struct Case {
    uint32_t width, height;
  } sizes[] = {{0, 48}, {64, 0}, {63, 48}, {64, 47}};
  for (auto c : sizes) {
    auto w =
        open_video_writer(dir / "bad.mp4", c.width, c.height, 30, 4'000'000, VideoInput::Bgra, WithAudio::No);
    ASSERT_FALSE(w) << c.width << "x" << c.height;
    EXPECT_EQ(w.error().message(), "open H.264 encoder (no encoder for this size?)");
  }
  auto s = Sink::create(dir / "odd.mp4", 63, 48, 30, 4'000'000, WithAudio::No, Encoding::Gpu);
  ASSERT_FALSE(s);

  auto missing =
      open_video_writer(dir / "no" / "such" / "x.mp4", W, H, 30, 4'000'000, VideoInput::Bgra, WithAudio::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create " + (dir / "no" / "such" / "x.mp4").string());

  auto sink = Sink::create(dir / "short.mp4", W, H, 30, 4'000'000, WithAudio::No, Encoding::Processor);
  ASSERT_TRUE(sink);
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
  auto sink = Sink::create(path, W, H, 30, 4'000'000, WithAudio::No, Encoding::Gpu);
  ASSERT_TRUE(sink) << sink.error().line();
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
  auto sink = Sink::create(dir / "long.mp4", w, h, 30, 4'000'000, WithAudio::Yes, Encoding::Processor);
  ASSERT_TRUE(sink);
  auto sound = tone(1600, 0);
  long at_100 = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(sink->write_frame(quadrants(w, h, i), i * kFrame30, kFrame30));
    ASSERT_TRUE(sink->video.write_audio(sound, int64_t(i) * 1600 * 10'000'000 / 48'000));
    if (i == 100) at_100 = resident_kib();
  }
  // 500 more frames of 300 KiB each would be 150 MiB if any were kept.
  EXPECT_LT(resident_kib() - at_100, 20'000);
  ASSERT_TRUE(sink->finish());
}

namespace {

std::string first_packet_flags(const std::string& path) {
  auto r = testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                         "-of", "csv=p=0", path});
  return r.out.substr(0, r.out.find('\n'));
}

// Writes 300 frames (ten fragments) to a fragmented file through a shared
// encoder, into a name of its own as the recorder does, until a write fails.
void write_fragmented(const std::string& path) {
  auto encoder = open_video_encoder(W, H, 30, 4'000'000, VideoInput::Bgra);
  if (!encoder) return;
  auto writer = open_video_writer(base::OutputFile(path, base::Creation::Exclusive), *encoder);
  if (!writer) return;
  for (int i = 0; i < 300; ++i)
    if (!writer->write_bgra(quadrants(W, H, i), i * kFrame30, kFrame30)) break;
  (void)writer->finalize();
}

// The child of the full-disk test: TAVLIO_TEST_CUTS_INTO names a folder,
// TAVLIO_TEST_CUTS the file sizes at which writes start failing (EFBIG, as
// on a full disk); one file is written per size.
int cuts_child_if_asked() {
  const char* into = std::getenv("TAVLIO_TEST_CUTS_INTO");
  const char* cuts = std::getenv("TAVLIO_TEST_CUTS");
  if (into == nullptr || cuts == nullptr) return 0;
  // As the program does at its start, so that the write fails instead.
  std::signal(SIGXFSZ, SIG_IGN);
  std::istringstream list(cuts);
  for (rlim_t bytes; list >> bytes;) {
    const rlimit size{bytes, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::_Exit(6);
    write_fragmented(std::string(into) + "/cut-" + std::to_string(bytes) + ".mp4");
  }
  std::_Exit(0);
}
const int cuts_mode = cuts_child_if_asked();

// The top-level boxes of an MP4 file that lie whole in it, by type and
// offset, then "end" at the offset past the last of them.
std::vector<std::pair<std::string, uint64_t>> top_boxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const uint64_t file_size = uint64_t(in.tellg());
  std::vector<std::pair<std::string, uint64_t>> boxes;
  uint64_t at = 0;
  for (;;) {
    unsigned char head[16];
    in.seekg(std::streamoff(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t size = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i)
        size = size << 8 | head[i];
    }
    if (size < 8 || at + size > file_size) break;
    boxes.emplace_back(std::string(reinterpret_cast<char*>(head + 4), 4), at);
    at += size;
  }
  boxes.emplace_back("end", at);
  return boxes;
}

// Where each fragment's header begins.
std::vector<uint64_t> fragment_offsets(const std::string& path) {
  std::vector<uint64_t> moofs;
  for (const auto& [type, at] : top_boxes(path))
    if (type == "moof") moofs.push_back(at);
  return moofs;
}
} // namespace

// The segments of a recording: files written one after another on one encoder,
// each opened before the previous one is finished, which is finished on
// another thread while the next one takes frames.
TEST(VideoEncoder, EveryFileOfASharedEncoderStartsWithAKeyFrameAndPlaysAlone) {
  testenv::TempDir dir;
  auto encoder = open_video_encoder(W, H, 30, 4'000'000, VideoInput::Bgra);
  ASSERT_TRUE(encoder) << encoder.error().line();
  const std::string a_path = (dir / "a.mp4").string(), b_path = (dir / "b.mp4").string();
  auto a = open_video_writer(a_path, *encoder);
  auto b = open_video_writer(b_path, *encoder);
  auto unused = open_video_writer(dir / "c.mp4", *encoder);
  ASSERT_TRUE(a && b && unused);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(a->write_bgra(quadrants(W, H, i), i * kFrame30, kFrame30));
  // The next file goes on from the latest picture, from its own time 0.
  ASSERT_TRUE(b->continue_from(*a));
  ASSERT_TRUE(b->write_buffer(0, kFrame30));
  for (int k = 1; k < 25; ++k)
    ASSERT_TRUE(b->write_bgra(quadrants(W, H, 39 + k), k * kFrame30, kFrame30));
  auto late = a->write_buffer(40 * kFrame30, kFrame30);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().line(), "a later file of this encoder already takes frames");

  auto a_done = std::async(std::launch::async, [&] { return a->finalize(); });
  EXPECT_TRUE(unused->finalize());
  EXPECT_TRUE(b->finalize());
  auto a_result = a_done.get();
  EXPECT_TRUE(a_result) << a_result.error().line();

  auto a_frames = ffmpeg_frames(a_path, W, H);
  ASSERT_EQ(a_frames.size(), 40u);
  for (int i : {0, 29, 39})
    expect_quadrants(a_frames[i], i);
  auto b_frames = ffmpeg_frames(b_path, W, H);
  ASSERT_EQ(b_frames.size(), 25u);
  for (int k : {0, 1, 24})
    expect_quadrants(b_frames[k], 39 + k);
  auto b_times = frame_times(b_path);
  ASSERT_EQ(b_times.size(), 25u);
  EXPECT_NEAR(b_times[0], 0.0, 1e-3);
  EXPECT_NEAR(b_times[24], 24 / 30.0, 1e-3);
  EXPECT_EQ(first_packet_flags(a_path).substr(0, 1), "K");
  EXPECT_EQ(first_packet_flags(b_path).substr(0, 1), "K");

  // Once the last file is finished, the encoder takes no new one.
  EXPECT_FALSE(open_video_writer(dir / "d.mp4", *encoder));
}

// A disk that fills up in the middle of a fragment: the file is cut back to
// its last whole fragment, so that it still opens and plays up to there. A
// fragment header cut in two used to make the whole file unreadable.
TEST(VideoEncoder, AFileCutOffByAFullDiskEndsWithItsLastWholeFragment) {
  testenv::TempDir dir;
  const std::string whole = (dir / "whole.mp4").string();
  write_fragmented(whole);
  const std::vector<uint64_t> moofs = fragment_offsets(whole);
  ASSERT_GE(moofs.size(), 8u);
  // Limits inside the header of a later fragment, inside its data, and
  // inside the first fragment.
  std::vector<uint64_t> cuts{moofs[0] + 12, moofs[2] + 8, moofs[4] + 120, moofs[6] + 200};
  std::string list;
  for (uint64_t c : cuts)
    list += std::to_string(c) + " ";
  testenv::ProcessOptions options;
  options.env = {{"TAVLIO_TEST_CUTS_INTO", dir.path().string()}, {"TAVLIO_TEST_CUTS", list}};
  auto child =
      testenv::run({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=-*"}, options);
  ASSERT_EQ(child.status, 0) << child.err;
  for (uint64_t c : cuts) {
    const std::string path = (dir / ("cut-" + std::to_string(c) + ".mp4")).string();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    const auto boxes = top_boxes(path);
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_LT(size, c) << path;
    EXPECT_EQ(boxes.back().second, size) << path << ": ends inside a box";
    if (c < moofs[1]) continue; // nothing whole yet
    auto probe = testenv::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    ASSERT_EQ(probe.status, 0) << path << ": " << probe.err;
    // Every whole fragment plays: a second (30 frames) each.
    uint64_t fragments = 0;
    for (const auto& [type, at] : boxes)
      fragments += type == "moof";
    EXPECT_GE(fragments, 1u) << path;
    EXPECT_EQ(testenv::integer_in<uint64_t>(probe.out), fragments * 30) << path;
  }
}

// A recording cut off by a crash or a power cut, not by a failed write,
// may end inside a fragment header: it still opens, and plays its whole
// fragments.
TEST(Decoder, ASegmentEndingInsideAFragmentHeaderPlaysItsWholeFragments) {
  testenv::TempDir dir;
  const std::string whole = (dir / "whole.mp4").string();
  write_fragmented(whole);
  const std::vector<uint64_t> moofs = fragment_offsets(whole);
  ASSERT_GE(moofs.size(), 6u);
  const std::filesystem::path cut = dir / "cut.mp4";
  std::filesystem::copy_file(whole, cut);
  std::filesystem::resize_file(cut, moofs[5] + 120); // inside its sample table
  auto d = Decoder::open(cut);
  ASSERT_TRUE(d) << d.error().line();
  int frames = 0;
  int64_t last = -1;
  for (;;) {
    auto next = d->next_frame();
    ASSERT_TRUE(next) << next.error().line();
    if (!*next) break;
    last = (*next)->time;
    ++frames;
  }
  EXPECT_EQ(frames, 5 * 30);
  EXPECT_NEAR(double(last), 149.0 * kFrame30, 1000);
}

// x264 is given the cores the process may use, not the machine's: a slice
// thread a core for a recording, half as many again as frame threads for a
// finished video, never none and never past x264's useful range.
TEST(VideoEncoder, ThreadsFollowTheUsableCores) {
  struct Case {
    unsigned cores, slices, frames;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 3}, {3, 3, 4}, {8, 8, 12}, {16, 16, 24}, {96, 16, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(x264_threads(c.cores, true), c.slices) << c.cores;
    EXPECT_EQ(x264_threads(c.cores, false), c.frames) << c.cores;
  }
}
