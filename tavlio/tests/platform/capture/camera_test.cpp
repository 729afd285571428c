/*
 * Checks which camera mode is chosen and what recording from a camera leaves behind, without
 * needing a real device. Fake backends are put in place through set_camera_backend, which holds
 * for the whole process, so each test that sets one puts nullptr back before its ASSERT lines can
 * leave the test early. In the recording test, record_camera runs on the test's own thread while a
 * second thread waits for pictures and then ends the recording through the shared RecorderState.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/capture/camera.h"
#include "record/record.h"
#include "testenv.h"

#include <thread>

using namespace tavlio;
using namespace tavlio::platform;

TEST(CameraModes, NearestTo720pAtAFluentRate) {
  // The score is the distance in pixels from 1280 x 720, which is 921'600, and the lowest wins.
  // 1920 x 1080 has 2'073'600 pixels and scores 1'152'000; 640 x 480 has 307'200 and scores
  // 614'400, so it is preferred. A rate of 15 adds 10'000'000 and the size 2560 x 1440 adds
  // 5'000'000, more than the differences in size seen here.
  EXPECT_EQ(mode_score({1280, 720, 30, 1}), 0);
  EXPECT_EQ(mode_score({1280, 720, 15, 1}), 10'000'000);
  EXPECT_EQ(mode_score({1920, 1080, 30, 1}), 1'152'000);
  EXPECT_EQ(mode_score({640, 480, 30, 1}), 614'400);
  EXPECT_EQ(mode_score({2560, 1440, 30, 1}), 2'764'800 + 5'000'000);
  EXPECT_EQ(mode_score({1280, 720, 30, 0}), 0); // a zero denominator counts as 1
  EXPECT_EQ(choose_mode({{1280, 720, 15, 1}, {1280, 720, 30, 1}}), 1u);
  EXPECT_EQ(choose_mode({{1920, 1080, 30, 1}, {640, 480, 30, 1}, {2560, 1440, 30, 1}}), 1u);
  EXPECT_EQ(choose_mode({{640, 480, 30, 1}, {640, 480, 60, 1}}), 0u); // equal scores: the first
  EXPECT_EQ(choose_mode({}), std::nullopt);
}

namespace {
// Atomic because the stopping thread polls it while pictures are being read.
std::atomic<int> camera_reads{0};

// A camera of an odd size that sends a grey picture every 20 ms.
struct FakeCamera : CameraDevice {
  base::Result<std::vector<CameraMode>> modes() override {
    // The second mode must win: 1279 x 719 is only 1'999 pixels away from 720p, against 614'400
    // for the first.
    return std::vector<CameraMode>{{640, 480, 10, 1}, {1279, 719, 30, 1}};
  }
  base::Status start(const CameraMode& m) override {
    mode = m;
    return {};
  }
  base::Result<std::optional<CameraFrame>> read(int) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++camera_reads;
    CameraFrame f;
    f.width = mode.width;
    f.height = mode.height;
    f.stride = -int64_t(mode.width) * 4; // bottom-up, as some cameras send
    f.bgrx.assign(size_t(mode.width) * 4 * mode.height, 128);
    return std::optional<CameraFrame>(std::move(f));
  }
  CameraMode mode;
};
struct FakeBackend : CameraBackend {
  std::vector<std::string> names() override { return {"Fake Cam"}; }
  base::Result<std::unique_ptr<CameraDevice>> open(size_t) override {
    return std::unique_ptr<CameraDevice>(new FakeCamera());
  }
};
struct NoCameras : CameraBackend {
  std::vector<std::string> names() override { return {}; }
  // Fails if it is ever reached, so a recorder that tried to open a camera missing from the list
  // would return an error, not an empty track.
  base::Result<std::unique_ptr<CameraDevice>> open(size_t) override { return base::fail("open camera"); }
};
} // namespace

TEST(Camera, RecordsAnOddSizedCameraAtEvenSize) {
  set_camera_backend(std::make_shared<FakeBackend>());
  EXPECT_EQ(list_cameras(), std::vector<std::string>{"Fake Cam"});
  testenv::TempDir dir;
  auto state = std::make_shared<RecorderState>();
  state->start = recorder_clock();
  std::thread stopper([state] {
    // Stop once pictures flow, however slow the encoder's start.
    testenv::wait_until([] { return camera_reads.load() >= 10; });
    // The end time is set before stop, so that it is already there when the recorder sees the
    // flag.
    state->end = media_now(*state);
    state->stop = true;
  });
  auto track = record_camera(dir / "webcam.mp4", state, 0);
  stopper.join();
  set_camera_backend(nullptr);
  ASSERT_TRUE(track) << track.error().line();
  ASSERT_TRUE(*track);
  EXPECT_EQ((*track)->file, "webcam.mp4");
  // The odd 1279 x 719 is brought down to the next even size, and ffprobe confirms below that the
  // file itself has it.
  EXPECT_EQ((*track)->width, 1278u);
  EXPECT_EQ((*track)->height, 718u);
  auto probe = testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", (dir / "webcam.mp4").string()});
  EXPECT_EQ(probe.out, "1278,718\n");
}

TEST(Camera, AnIndexPastTheListIsNoTrack) {
  set_camera_backend(std::make_shared<NoCameras>());
  testenv::TempDir dir;
  auto track = record_camera(dir / "webcam.mp4", std::make_shared<RecorderState>(), 0);
  set_camera_backend(nullptr);
  // A missing camera is no failure: the result holds a value, but that value is empty, and no file
  // is created.
  ASSERT_TRUE(track);
  EXPECT_FALSE(*track);
  EXPECT_FALSE(std::filesystem::exists(dir / "webcam.mp4"));
}

TEST(Camera, TheRealListIsEmptyWithoutDevices) {
  // This machine has no /dev/video*: listing must simply give nothing.
  if (!std::filesystem::exists("/dev/video0")) {
    EXPECT_TRUE(list_cameras().empty());
  }
}
