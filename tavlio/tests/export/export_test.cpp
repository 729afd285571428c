// The export run over small recordings made here, checked with ffprobe,
// ffmpeg and giflib.
#include "export/export.h"
#include "export_fixtures.h"
#include "model/time_map.h"
#include "platform/media/gpu.h"
#include "render/renderer.h"
#include "compose/scene.h"

#include "fileio.h"
#include <gif_lib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

namespace {

using namespace tavlio;
using namespace export_test;

TEST(ExportArithmetic, FrameTimesBitratesAndSound) {
  EXPECT_EQ(export_frame_count(10'000'000, 60), 600u);
  // 5 ms is 0.3 of a frame at 60 fps and an empty edit is none, yet both must give one frame.
  EXPECT_EQ(export_frame_count(5'000, 60), 1u);
  EXPECT_EQ(export_frame_count(0, 30), 1u);
  EXPECT_EQ(export_frame_count(2'508'333, 60), 150u); // 150.49… rounds down
  EXPECT_EQ(export_frame_count(2'516'667, 60), 151u);
  // Times are in microseconds and come from the frame's index, not from adding up rounded steps:
  // twice 16'666 would be 33'332, and the error would grow with the length of the export.
  EXPECT_EQ(export_frame_time(1, 60), 16'666);
  EXPECT_EQ(export_frame_time(2, 60), 33'333);
  // Durations are in units of 100 ns, unlike the times above. At 20'000'000 fps the division gives
  // half a unit, and the result must still be 1, not 0.
  EXPECT_EQ(export_frame_duration(60), 166'666);
  EXPECT_EQ(export_frame_duration(20'000'000), 1);

  struct Rate {
    uint32_t w, h, fps;
    float quality;
    uint32_t bits;
  };
  // The first row is 1920 x 1080 x 60 x 0.075. Quality 5 acts as 3 and quality 0.1 as 0.25. The
  // two last rows meet the limits: 640 x 360 at 30 fps would come to 518'400 and is raised, 7680 x
  // 4320 at 120 fps would come to 298'598'400 and is lowered. The 0.1 row ends below 2'400'000, so
  // that minimum cannot be applied after the quality.
  for (const Rate& r :
       {Rate{1920, 1080, 60, 1.0f, 9'331'200}, Rate{1920, 1080, 60, 5.0f, 27'993'602} /* single precision */,
        Rate{1920, 1080, 60, 0.1f, 2'332'800}, Rate{640, 360, 30, 1.0f, 2'400'000},
        Rate{7680, 4320, 120, 1.0f, 48'000'000}})
    EXPECT_EQ(export_bitrate(r.w, r.h, r.fps, r.quality), r.bits) << r.w << "x" << r.h << " q" << r.quality;

  // 2.5 s at 30 fps: one second ahead of the picture, never past the end.
  const int64_t d = export_frame_duration(30);
  EXPECT_EQ(export_audio_target(0, d, 120'000), 48'000u);
  // Frame 30 starts at 30 x 333'333 = 9'999'990 units, just short of a second, which is why the
  // target is one sample under 96'000. Frame 74 would reach past 166'000 and stops at the total.
  EXPECT_EQ(export_audio_target(30, d, 120'000), 95'999u);
  EXPECT_EQ(export_audio_target(74, d, 120'000), 120'000u);
  EXPECT_EQ(export_audio_target(0, d, 0), 0u);

  const float in[] = {0.0f, 0.5f, -1.0f, 1.5f, -2.0f, 1.0f, -0.00002f};
  int16_t out[7];
  // Input is limited to -1..1 and scaled by 32767, so -32768 does not occur. The fraction is
  // dropped: 0.5 gives 16383.5 and then 16383, and -0.00002 gives -0.66 and then 0, where rounding
  // would give -1.
  samples_to_pcm16(in, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 7),
            (std::vector<int16_t>{0, 16383, -32767, 32767, -32767, 32767, 0}));
}

// A progress callback that records what it is told. Tests pass it through std::ref, so that the
// values land in their own object and can be read after the export.
struct Progress {
  std::vector<float> seen;
  std::set<std::string> threads;
  std::optional<float> cancel_at;
  bool operator()(float f) {
    seen.push_back(f);
    // Linux lists the process's threads here, with each name in comm. It is read during the call
    // because a worker's entry disappears when the thread ends, so looking after the export would
    // be too late.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      threads.insert(name);
    }
    // Returning false asks the export to stop. The optional keeps "do not cancel" apart from a
    // limit of 0, which stops at the first report.
    return !(cancel_at && f >= *cancel_at);
  }
};

// Decoded frame i must show the source frame that output time t_i maps to.
void expect_frames_follow_time_map(const fs::path& file, const Recording& recording, const Edit& edit,
                                   uint32_t fps) {
  const TimeMap map = build_time_map(edit, recording.meta.duration_us);
  const uint64_t n = export_frame_count(map.duration, fps);
  auto frames = decode_frames(file, recording.meta.width, recording.meta.height);
  // Stops the helper on a wrong count, since the loop below indexes the decoded frames up to n.
  ASSERT_EQ(frames.size(), n);
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t s = source_time(map, export_frame_time(i, fps));
    // The added millisecond makes up for times cut to whole microseconds: frame 1 at 30 fps starts
    // at 33'333, and 33'333 x 30 / 1'000'000 would give 0. The remainder matches the 25 grey
    // levels that frame_number can tell apart.
    const int expected = int(((s + 1000) * recording.meta.fps / 1'000'000) % 25);
    EXPECT_EQ(frame_number(frames[i], recording.meta.width, recording.meta.height), expected)
        << "frame " << i;
  }
}

// Runs each TEST_P below once for every ExportPath listed in the instantiation, so all the paths
// are held to the same results.
class ExportPaths : public testing::TestWithParam<ExportPath> {};

TEST_P(ExportPaths, Mp4HasHighProfileVideoAndAacSoundOfTheEdit) {
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{});
  ASSERT_TRUE(recording);
  Edit edit = plain_edit();
  edit.cuts.push_back(Span{500'000, 1'000'000});
  edit.speeds.push_back({Span{1'200'000, 1'600'000}, 2.0f});
  ExportOptions options{dir / "out.mp4", 180, 30, 1.0f, false};
  Progress progress;
  // export_pass is told which path to take, so a failure belongs to that path.
  auto result = export_pass(recording, edit, options, std::ref(progress), GetParam());
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_EQ(*result, ExportOutcome::Finished);
  // A finished export may leave only the file that was asked for, not its ".part" neighbour.
  EXPECT_FALSE(fs::exists(dir / "out.mp4.part"));

  // 2 s minus a 0.5 s cut, with 0.4 s played in 0.2 s: 1.3 s, 39 frames.
  auto video = probe_stream(options.out, "v:0");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["width"], "320");
  EXPECT_EQ(video["height"], "180");
  EXPECT_EQ(video["r_frame_rate"], "30/1");
  EXPECT_EQ(video["nb_read_frames"], "39");
  auto audio = probe_stream(options.out, "a:0");
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  // The microphone track is mono, but the exported sound must be stereo.
  EXPECT_EQ(audio["channels"], "2");
  EXPECT_NEAR(std::atof(audio["bit_rate"].c_str()), 192'000, 30'000);
  EXPECT_NEAR(std::atof(audio["duration"].c_str()), 1.3, 0.05);
  EXPECT_NEAR(probe_duration(options.out), 1.3, 0.05);
  // The index before the media, for a player reading from the start.
  EXPECT_EQ(top_level_boxes(options.out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  expect_frames_follow_time_map(options.out, *recording, edit, 30);

  // One report for each of the 39 frames, never going backwards. The last must be exactly 1, so a
  // caller can take it as the end.
  ASSERT_EQ(progress.seen.size(), 39u);
  EXPECT_TRUE(std::is_sorted(progress.seen.begin(), progress.seen.end()));
  EXPECT_GT(progress.seen.front(), 0.0f);
  EXPECT_EQ(progress.seen.back(), 1.0f);
  EXPECT_TRUE(progress.threads.count("export-feed")) << "feeder thread not named";
  EXPECT_TRUE(progress.threads.count("export-encode")) << "encoder thread not named";
}

// Pixels where some channel of two BGRA pictures differs by more than
// `threshold`: encoding noise stays far below it, a stale picture does not.
size_t far_pixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int threshold) {
  // The largest count, so pictures of different sizes fail any upper limit.
  if (a.size() != b.size()) return SIZE_MAX;
  size_t n = 0;
  for (size_t k = 0; k < a.size(); k += 4)
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(int(a[k + c]) - int(b[k + c])) > threshold) {
        // Leaves the channel loop at the first large difference, so a pixel counts once even if
        // all three channels differ.
        ++n;
        break;
      }
  return n;
}

// A 30 fps recording exported at 60 fps gives runs of repeated source
// pictures; a zoom moves the view over held pictures and holds it over
// moving ones. Every decoded frame must match the renderer's own picture of
// its plan, so a repeat is taken only where nothing changed.
TEST_P(ExportPaths, RepeatedPicturesNeverHideAChangingFrame) {
  testenv::TempDir dir;
  RecordingSpec spec;
  spec.pattern = Pattern::MovingBox;
  spec.mic = false;
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  Edit edit = plain_edit();
  edit.zooms.push_back(Zoom{Span{300'000, 1'500'000}, 2.0f, Point{60, 50}, false});
  ExportOptions options{dir / "out.mp4", 180, 60, 1.0f, false};
  auto result = export_pass(recording, edit, options, keep_going, GetParam());
  ASSERT_TRUE(result) << result.error().line();

  // Built with the height and frame rate of the export, so that its plans are the ones the
  // exported frames should follow.
  const Scene scene = Scene::build(recording, edit, 180, 60);
  const uint64_t n = export_frame_count(scene.time_map.duration, 60);
  auto frames = decode_frames(options.out, spec.width, spec.height);
  ASSERT_EQ(frames.size(), n);
  // The test draws its own reference pictures and therefore needs a render device, even when the
  // path under test is Processor.
  ASSERT_TRUE(render::create_render_device());
  auto renderer = render::Renderer::create(spec.width, spec.height, recording->cursors);
  ASSERT_TRUE(renderer) << renderer.error().line();
  std::vector<uint8_t> expected, previous;
  size_t changing = 0; // frames that differ from the one before
  for (uint64_t i = 0; i < n; ++i) {
    FramePlan plan = scene.frame_plan(export_frame_time(i, 60));
    // The same millisecond of allowance as in expect_frames_follow_time_map. The source is drawn
    // afresh by picture, not decoded, so the reference carries no loss from video coding.
    const uint32_t source = uint32_t((plan.source_time + 1000) * spec.fps / 1'000'000);
    ASSERT_TRUE(renderer->upload_source(picture(spec, std::min(source, spec.frames - 1))));
    ASSERT_TRUE(renderer->render(plan));
    auto slot = renderer->start_readback();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(renderer->finish_readback(*slot, expected));
    // Up to 7 far pixels are allowed for coding noise along sharp edges. A stale picture goes well
    // beyond that: a box moved by 4 pixels changes two strips of 4 x 16, which is 128 pixels
    // before any zoom.
    EXPECT_LT(far_pixels(frames[i], expected, 48), 8u) << "frame " << i;
    // Frame 0 has no predecessor. Without the first condition the empty picture would give
    // SIZE_MAX and count as a change.
    if (i > 0 && far_pixels(expected, previous, 48) >= 8) ++changing;
    previous = expected;
  }
  // The comparison is only worth something when frames do change.
  EXPECT_GT(changing, n / 3);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExportPaths,
                         testing::Values(ExportPath::ZeroCopy, ExportPath::Memory, ExportPath::Processor),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and each must be unique.
                           return info.param == ExportPath::ZeroCopy ? "ZeroCopy"
                                  : info.param == ExportPath::Memory ? "Memory"
                                                                     : "Processor";
                         });

TEST(Export, WithoutSoundTracksHasNoSoundStreamAndStillPicturesKeepEveryFrame) {
  testenv::TempDir dir;
  RecordingSpec spec;
  spec.mic = false;
  spec.pattern = Pattern::Still;
  // One second in which no picture differs from the one before. All 30 frames must still be in the
  // file, even where the encoder is given repeats.
  spec.frames = 30;
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  ExportOptions options{dir / "still.mp4", 180, 30, 1.0f, false};
  auto result = export_recording(recording, plain_edit(), options, keep_going);
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_TRUE(probe_stream(options.out, "a:0").empty());
  EXPECT_EQ(probe_stream(options.out, "v:0")["nb_read_frames"], "30");
}

TEST(Export, OverwritesAnExistingFileAndMakesTheCleanedMicrophoneCopy) {
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 15});
  ASSERT_TRUE(recording);
  ASSERT_TRUE(base::write_file(dir / "old.mp4", "not a video"));
  Edit edit = plain_edit();
  // Noise removal is what calls for the cleaned copy, which is written into the recording's folder
  // and not beside the export.
  edit.denoise = true;
  auto result =
      export_recording(recording, edit, ExportOptions{dir / "old.mp4", 180, 30, 1.0f, false}, keep_going);
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_EQ(probe_stream(dir / "old.mp4", "v:0")["codec_name"], "h264");
  EXPECT_TRUE(fs::exists(dir / "r.tavlio" / "mic-clean.wav"));
}

TEST(Export, GifIsCappedAndReadsBackAsALoopingAnimation) {
  testenv::TempDir dir;
  RecordingSpec spec;
  spec.pattern = Pattern::MovingBox;
  spec.frames = 30; // 1 s
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  // Asks for 1080 lines at 60 fps on purpose, to go beyond both GIF limits. At 720 lines the 320 x
  // 180 source becomes 1280 x 720.
  ExportOptions options{dir / "a.gif", 1080, 60, 1.0f, true};
  Progress progress;
  auto result = export_recording(recording, plain_edit(), options, std::ref(progress));
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_EQ(progress.seen.size(), 20u); // 20 fps whatever was asked

  int error = 0;
  GifFileType* gif = DGifOpenFileName(options.out.c_str(), &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  EXPECT_EQ(gif->SHeight, 720); // at most 720 whatever was asked
  EXPECT_EQ(gif->SWidth, 1280);
  ASSERT_GE(gif->ImageCount, 2);
  // Fewer images than frames are allowed, as a repeated picture can be held by a longer delay. The
  // sum of the delays below still has to cover the whole second.
  EXPECT_LE(gif->ImageCount, 20);
  bool loops = false;
  for (int e = 0; e < gif->SavedImages[0].ExtensionBlockCount; ++e) {
    const ExtensionBlock& b = gif->SavedImages[0].ExtensionBlocks[e];
    // This application block is what tells GIF viewers to repeat. Its 11 bytes carry no
    // terminating zero, hence memcmp with a length.
    loops |= b.Function == APPLICATION_EXT_FUNC_CODE && std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0;
  }
  EXPECT_TRUE(loops);
  int total = 0;
  for (int i = 0; i < gif->ImageCount; ++i) {
    // Zeroed for each image, so one without a control block adds nothing to the total instead of
    // repeating the last delay.
    GraphicsControlBlock gcb{};
    DGifSavedExtensionToGCB(gif, i, &gcb);
    total += gcb.DelayTime;
    const GifImageDesc& d = gif->SavedImages[i].ImageDesc;
    if (i == 0) {
      EXPECT_EQ(std::make_pair(d.Width, d.Height), std::make_pair(1280, 720));
    } else {
      // Later images should cover only what changed. The box is 64 x 64 at this size and moves at
      // most 32 pixels between frames, so old and new place together take 96 x 64 = 6'144 pixels,
      // against a limit of 92'160.
      EXPECT_LT(d.Width * d.Height, 1280 * 720 / 10) << "frame " << i << " is not just the moving box";
    }
  }
  // GIF delays are in hundredths of a second, so 20 frames of 5 make 100.
  EXPECT_NEAR(total, 100, 1);
  DGifCloseFile(gif, &error);
}

TEST(Export, CancelLeavesNoFileEvenWhenOneExisted) {
  struct Case {
    bool gif;
    float at;
  };
  // The limit 0 cancels at the first report and 1 at the last, when every frame has been reported
  // but the export has not yet returned.
  for (const Case& c : {Case{false, 0.5f}, Case{true, 0.5f}, Case{false, 0.0f}, Case{false, 1.0f}}) {
    SCOPED_TRACE(testing::Message() << (c.gif ? "gif" : "mp4") << " at " << c.at);
    testenv::TempDir dir;
    auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 30});
    ASSERT_TRUE(recording);
    const fs::path out = dir / (c.gif ? "x.gif" : "x.mp4");
    ASSERT_TRUE(base::write_file(out, "an older export"));
    Progress progress;
    progress.cancel_at = c.at;
    auto result = export_recording(recording, plain_edit(), ExportOptions{out, 180, 30, 1.0f, c.gif},
                                   std::ref(progress));
    ASSERT_TRUE(result) << result.error().line();
    // Cancelling is an outcome and not an error, so the result holds a value. The older file at
    // the same path must be gone too.
    EXPECT_EQ(*result, ExportOutcome::Cancelled);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(fs::path(out) += ".part"));
  }
}

TEST(Export, FullDiskEndsWithAnErrorAndNoFile) {
  testenv::TempDir dir;
  RecordingSpec spec;
  spec.pattern = Pattern::MovingBox;
  // Made once, outside the loop and by the test itself, so the size limit does not touch the
  // recording.
  ASSERT_TRUE(make_recording(dir / "r.tavlio", spec));
  for (bool gif : {false, true}) {
    SCOPED_TRACE(gif ? "gif" : "mp4");
    const fs::path out = dir / (gif ? "full.gif" : "full.mp4");
    // The program's files may not grow past 20 kB: writes then fail as on a
    // full disk. The signal such a write raises is the program's to ignore.
    std::vector<std::string> args = {"prlimit", "--fsize=20000", "--", testenv::program("tavlio").string(),
                                     "export", (dir / "r.tavlio").string(), "--out", out.string(), "--height",
                                     gif ? "720" : "180", "--fps", "30", "--quality", "3"};
    if (gif) args.push_back("--gif");
    testenv::ProcessOptions options;
    options.env.emplace("DISPLAY", std::nullopt);
    auto r = testenv::run(args, options);
    EXPECT_EQ(r.status, 1) << r.err;
    // The system's text for a write beyond the limit. Finding it shows that the cause of the
    // failure reaches the user.
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST(Export, RefusesToReplaceWhatIsNotAFile) {
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 5});
  ASSERT_TRUE(recording);
  // A device node and a directory. Both exist beforehand, and both must still be there after the
  // refusal.
  for (const fs::path& out : {fs::path("/dev/full"), dir.path()}) {
    auto result =
        export_recording(recording, plain_edit(), ExportOptions{out, 180, 30, 1.0f, false}, keep_going);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().line().find("is not a file"), std::string::npos) << result.error().line();
    EXPECT_TRUE(fs::exists(out));
  }
}

TEST(Export, DamagedSegmentsFailNamingTheSegment) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  // With 40 frames in two segments, each file holds 20. The cases reach the export at different
  // moments: a bad first segment before any picture, a bad last one when half of the pictures may
  // already be written.
  std::vector<Case> cases = {
      {"last segment cut off",
       [](const fs::path& folder) {
         fs::resize_file(folder / "screen-001.mp4", fs::file_size(folder / "screen-001.mp4") / 2);
       }},
      {"first segment not a video",
       [](const fs::path& folder) {
         ASSERT_TRUE(base::write_file(folder / "screen-000.mp4", std::string(5000, 'x')));
       }},
      {"last segment missing", [](const fs::path& folder) { fs::remove(folder / "screen-001.mp4"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 40, .segments = 2});
    ASSERT_TRUE(recording);
    // Done after make_recording has loaded the folder, so it is the export that meets the damage
    // and not the loading.
    c.damage(dir / "r.tavlio");
    const fs::path out = dir / "d.mp4";
    auto result =
        export_recording(recording, plain_edit(), ExportOptions{out, 180, 30, 1.0f, false}, keep_going);
    ASSERT_FALSE(result);
    // Both segment names begin this way, so one search serves all the cases.
    EXPECT_NE(result.error().line().find("screen-00"), std::string::npos) << result.error().line();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(fs::path(out) += ".part"));
  }
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t lines_with(const testenv::LogCapture& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// One device at most: none where GL would draw on the processor, as the
// export then draws on it itself.
TEST(Export, Mp4MakesOneRenderDeviceAtMost) {
  auto on_processor = platform::gpu_draws_on_processor();
  ASSERT_TRUE(on_processor) << on_processor.error().line();
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 10});
  ASSERT_TRUE(recording);
  // Starts after the recording is made, so the count below covers the export alone. The "render
  // adapter: " line stands for one device made.
  testenv::LogCapture render_log("tavlio::render");
  auto result = export_recording(recording, plain_edit(), ExportOptions{dir / "o.mp4", 180, 30, 1.0f, false},
                                 keep_going);
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_EQ(lines_with(render_log, "render adapter: "), *on_processor ? 0u : 1u) << render_log.text();
}

TEST(Export, WithoutAGpuFailsOnceWithTheReasonAndKeepsTheOldFile) {
  // No EGL vendor library can load: the device cannot be made at all.
  testenv::ScopedEnv no_vendor("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/vendor.json");
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 10});
  ASSERT_TRUE(recording);
  const fs::path out = dir / "o.mp4";
  ASSERT_TRUE(base::write_file(out, "an older export"));
  testenv::LogCapture export_log("tavlio::export");
  // Reads the file anew on each call. If it cannot be read, the text differs from the old export,
  // so a deleted file fails the check as well.
  auto text = [&] {
    auto read = base::read_file(out);
    return read ? *read : std::string();
  };
  for (ExportPath path : {ExportPath::ZeroCopy, ExportPath::Memory}) {
    auto result = export_pass(recording, plain_edit(), ExportOptions{out, 180, 30, 1.0f, false}, keep_going, path);
    ASSERT_FALSE(result);
    // rfind from position 0 tests for a prefix: the reason must open the message, not be wrapped
    // in another one.
    EXPECT_EQ(result.error().line().rfind("no GPU adapter: ", 0), 0u) << result.error().line();
    EXPECT_EQ(lines_with(export_log, "zero-copy"), 0u) << export_log.text();
    // Unlike a cancelled export, one that fails for want of a device must leave the older file as
    // it was.
    EXPECT_EQ(text(), "an older export");
  }
  // Drawn on the processor, the export needs no device at all.
  auto drawn = export_pass(recording, plain_edit(), ExportOptions{out, 180, 30, 1.0f, false}, keep_going,
                           ExportPath::Processor);
  ASSERT_TRUE(drawn) << drawn.error().line();
  EXPECT_NE(text(), "an older export");
}

} // namespace
