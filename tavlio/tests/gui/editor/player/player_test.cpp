// The player thread against a counting stand-in for the frame source, and
// once against a real synthetic recording.
#include "gui/editor/logic/player.h"
#include "model/recording.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;

// What the stand-in saw, shared with the test.
struct Calls {
  // Guards all the fields below, which the player's thread and the test both use while the player
  // runs.
  std::mutex lock;
  // Serves two signals, a recorded call and the release of a held one, so a waiter has to check
  // its own condition after waking.
  std::condition_variable changed;
  std::vector<int64_t> times; // every frame_at, in order
  bool hold = false;          // frame_at waits while set
  std::vector<int64_t> fail_at;

  // Returns a copy, so the test compares a list that the player's thread can no longer append to.
  std::vector<int64_t> seen() {
    std::lock_guard held(lock);
    return times;
  }
  void release() {
    {
      std::lock_guard held(lock);
      hold = false;
    }
    changed.notify_all();
  }
};

// A source whose picture at t is one 2 x 1 picture holding t in its first
// byte, a new picture (serial) whenever t differs from the last call.
class CountingSource final : public PictureSource {
public:
  explicit CountingSource(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  base::Result<FrameAt> frame_at(int64_t t) override {
    std::unique_lock held(calls_->lock);
    // Recorded before the wait below, so the test can see that a decode has begun while it is
    // still held up. A recorded call therefore does not mean that its picture is published.
    calls_->times.push_back(t);
    calls_->changed.notify_all();
    // Waiting gives up the lock, which lets seen() and release() in while the decode is held.
    calls_->changed.wait(held, [&] { return !calls_->hold; });
    // A failing time returns before the serial, the picture or the last time change, so the next
    // good time is handled as if the failure had not happened.
    for (int64_t bad : calls_->fail_at)
      if (bad == t) return base::failf("decode at {}", t);
    // Times 5, 5 and 9 give serials 1, 1 and 2; the repeated serial marks the picture as
    // unchanged.
    if (!last_ || *last_ != t) {
      ++serial_;
      // 2 x 1 pixels of 4 bytes each.
      frame_.bytes.assign(8, 0);
      // Keeps only the low byte, so times that a test wants to recognise must stay below 256.
      frame_.bytes[0] = uint8_t(t);
    }
    last_ = t;
    // Points at the source's own frame, which the next call with another time overwrites.
    return FrameAt{serial_, &frame_};
  }
  std::pair<uint32_t, uint32_t> size() const override { return {2, 1}; }

private:
  std::shared_ptr<Calls> calls_;
  platform::DecodedFrame frame_;
  std::optional<int64_t> last_;
  uint64_t serial_ = 0;
};

// Mean absolute difference per byte of two equally long pictures (the
// video is lossy).
double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // 255 is the largest mean there can be, so pictures of different sizes fail a threshold test,
  // and empty ones never lead to a division by zero.
  if (a.size() != b.size() || a.empty()) return 255;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += uint64_t(std::abs(int(a[i]) - int(b[i])));
  return double(sum) / double(a.size());
}

// The Calls are shared with the sources, so a test can still read them after the player and its
// sources are gone. Without camera calls the camera source stays null.
OpenPlayerSources fake(std::shared_ptr<Calls> screen, std::shared_ptr<Calls> camera = nullptr) {
  return [screen, camera]() -> base::Result<PlayerSources> {
    PlayerSources s;
    s.screen = std::make_unique<CountingSource>(screen);
    if (camera) s.camera = std::make_unique<CountingSource>(camera);
    return s;
  };
}

TEST(Player, ABurstOfSeeksWhileDecodingDecodesOnlyTheNewest) {
  auto calls = std::make_shared<Calls>();
  // Set without the lock, which is fine only because the player's thread does not exist yet.
  calls->hold = true;
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(fake(calls), shared);
  player_seek(*shared, 0);
  // Time 0 must already be inside frame_at before the burst starts; otherwise a later seek could
  // replace it and it would never be decoded.
  ASSERT_TRUE(testenv::wait_until([&] { return calls->seen().size() == 1; }));
  // Each seek replaces the one still pending, so of these hundred only t = 100 is left when the
  // decode of 0 ends.
  for (int64_t t = 1; t <= 100; ++t)
    player_seek(*shared, t);
  calls->release();
  ASSERT_TRUE(testenv::wait_until([&] { return calls->seen().size() >= 2; }));
  // The pause also gives the picture of 100 time to reach the slot, since its call is recorded
  // before the source returns.
  std::this_thread::sleep_for(50ms); // nothing else may follow
  EXPECT_EQ(calls->seen(), (std::vector<int64_t>{0, 100}));
  // Only the newest picture waits in the slot; the one of t = 0 was replaced.
  auto picture = shared->picture.take();
  ASSERT_TRUE(picture);
  EXPECT_EQ((*picture)[0], 100);
  EXPECT_FALSE(shared->picture.take());
  EXPECT_FALSE(shared->error.peek());
}

TEST(Player, TheSameTimeTwicePublishesOnceAndErrorsDoNotStopIt) {
  auto calls = std::make_shared<Calls>();
  calls->fail_at = {7};
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(fake(calls), shared);
  player_seek(*shared, 5);
  ASSERT_TRUE(testenv::wait_until([&] { return shared->picture.peek().has_value(); }));
  // Taking empties the slot, so a picture found there after the second seek to 5 could only be a
  // new publication.
  EXPECT_EQ((*shared->picture.take())[0], 5);

  player_seek(*shared, 5);
  ASSERT_TRUE(testenv::wait_until([&] { return calls->seen().size() == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(shared->picture.take()) << "an unchanged picture was published again";

  // A failing time stores its text; the next request is decoded as usual.
  player_seek(*shared, 7);
  ASSERT_TRUE(testenv::wait_until([&] { return shared->error.peek().has_value(); }));
  EXPECT_EQ(*shared->error.peek(), "decode at 7");
  player_seek(*shared, 9);
  ASSERT_TRUE(testenv::wait_until([&] { return shared->picture.peek().has_value(); }));
  EXPECT_EQ((*shared->picture.take())[0], 9);
  // A later success does not clear the error, and peek leaves it in place.
  EXPECT_EQ(*shared->error.peek(), "decode at 7") << "the error stays for the preview to show";
}

TEST(Player, TheCameraGetsItsPictureAtTheSameTimeAndOnlyWhenThereIsOne) {
  auto screen = std::make_shared<Calls>(), camera = std::make_shared<Calls>();
  auto shared = std::make_shared<PlayerShared>();
  {
    PlayerThread player = start_player(fake(screen, camera), shared);
    player_seek(*shared, 42);
    // Waits for the camera's slot rather than the screen's, as it is the one read below.
    ASSERT_TRUE(testenv::wait_until([&] { return shared->camera.peek().has_value(); }));
  }
  EXPECT_EQ(camera->seen(), (std::vector<int64_t>{42}));
  CameraPicture picture = *shared->camera.take();
  EXPECT_EQ(picture.width, 2u);
  EXPECT_EQ(picture.height, 1u);
  EXPECT_EQ(picture.bytes[0], 42);

  auto alone = std::make_shared<PlayerShared>();
  {
    // The block ends the player before the camera slot is checked, so no late picture can be
    // missed.
    PlayerThread player = start_player(fake(std::make_shared<Calls>()), alone);
    player_seek(*alone, 42);
    ASSERT_TRUE(testenv::wait_until([&] { return alone->picture.peek().has_value(); }));
  }
  EXPECT_FALSE(alone->camera.peek());
}

TEST(Player, ASourceThatCannotOpenLeavesItsErrorAndEnds) {
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(
      []() -> base::Result<PlayerSources> {
        // The context goes in front of the cause, which gives the "open screen.mp4: ..." text
        // expected below.
        return base::fail(base::Error("No such file or directory").context("open screen.mp4"));
      },
      shared);
  // The thread ends by itself here, without stop(); once it has, the error can be read without
  // waiting for it.
  ASSERT_TRUE(testenv::wait_until([&] { return !player.running(); }));
  EXPECT_EQ(*shared->error.peek(), "open screen.mp4: No such file or directory");
  player_seek(*shared, 1'000'000); // still accepted, nothing decoded
  EXPECT_FALSE(shared->picture.peek());
}

TEST(Player, StoppingWhileDecodingEndsAfterThatPictureAndDropsThePendingSeek) {
  auto calls = std::make_shared<Calls>();
  calls->hold = true;
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(fake(calls), shared);
  player_seek(*shared, 1);
  ASSERT_TRUE(testenv::wait_until([&] { return calls->seen().size() == 1; }));
  player_seek(*shared, 2);
  // stop() blocks this thread until the held decode returns, so the release has to come from
  // another one. The delay lets the stop request arrive first; otherwise the player could go on to
  // the seek to 2.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    calls->release();
  });
  player.stop(); // joins: returns once the decode of 1 is done
  releaser.join();
  EXPECT_FALSE(player.running());
  EXPECT_EQ(calls->seen(), (std::vector<int64_t>{1}));
}

TEST(Player, ARealRecordingGivesWholePicturesOfItsSize) {
  testenv::TempDir dir;
  ASSERT_TRUE(write_synth_recording(dir / "r.tavlio", 1.0));
  auto loaded = load_recording(dir / "r.tavlio");
  ASSERT_TRUE(loaded) << loaded.error().line();
  auto recording = std::make_shared<const Recording>(std::move(*loaded));
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(recording, shared);
  player_seek(*shared, 500'000);
  // Waiting for either slot lets a failed decode end the wait at once and show its error, instead
  // of running into the time limit.
  ASSERT_TRUE(testenv::wait_until([&] { return shared->picture.peek() || shared->error.peek(); }));
  EXPECT_FALSE(shared->error.peek()) << *shared->error.peek();
  auto picture = shared->picture.take();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->size(), size_t(kSynthWidth) * kSynthHeight * 4);
  // Half a second is picture 30 at 60 a second. A mean difference below 4 out of 255 leaves room
  // for the lossy video.
  EXPECT_LT(mean_difference(*picture, synth_desktop(30)), 4.0) << "not the picture at 0.5 s";
  shared->spare.put(std::move(*picture)); // handed back for the next decode
  player_seek(*shared, 0);                // backwards: a new picture even on a still screen
  ASSERT_TRUE(testenv::wait_until([&] { return shared->picture.peek().has_value(); }));
  EXPECT_EQ(shared->picture.take()->size(), size_t(kSynthWidth) * kSynthHeight * 4);
}

TEST(Player, AMissingVideoIsTheDecodersErrorChain) {
  testenv::TempDir dir;
  ASSERT_TRUE(write_synth_recording(dir / "r.tavlio", 0.2));
  auto loaded = load_recording(dir / "r.tavlio");
  ASSERT_TRUE(loaded);
  // Removed only after loading, so the recording loads and it is the player that meets the missing
  // file. No seek is needed: opening alone stores the error.
  std::filesystem::remove(dir / "r.tavlio" / "screen.mp4");
  auto shared = std::make_shared<PlayerShared>();
  PlayerThread player = start_player(std::make_shared<const Recording>(std::move(*loaded)), shared);
  ASSERT_TRUE(testenv::wait_until([&] { return shared->error.peek().has_value(); }));
  EXPECT_NE(shared->error.peek()->find("screen.mp4"), std::string::npos) << *shared->error.peek();
}

TEST(Player, ADamagedOrVanishedFolderGivesAnErrorOrTheLastPictureNeverACrash) {
  enum class Damage { Truncated, Deleted };
  for (Damage damage : {Damage::Truncated, Damage::Deleted}) {
    testenv::TempDir dir;
    const std::filesystem::path folder = dir / "r.tavlio";
    ASSERT_TRUE(write_synth_recording(folder, 1.0));
    auto loaded = load_recording(folder);
    ASSERT_TRUE(loaded);
    if (damage == Damage::Truncated)
      std::filesystem::resize_file(folder / "screen.mp4",
                                   std::filesystem::file_size(folder / "screen.mp4") / 2);
    auto shared = std::make_shared<PlayerShared>();
    PlayerThread player = start_player(std::make_shared<const Recording>(std::move(*loaded)), shared);
    player_seek(*shared, 0);
    ASSERT_TRUE(testenv::wait_until([&] { return shared->picture.peek() || shared->error.peek(); }));
    if (damage == Damage::Deleted) {
      // On POSIX systems a file that is already open stays readable after its name is removed, so
      // the player may keep decoding; a picture and an error are both accepted.
      std::filesystem::remove_all(folder);
      for (int64_t t : {900'000, 100'000, 500'000})
        player_seek(*shared, t);
    }
    player_seek(*shared, 950'000);
    // Taken, or never to be taken by a player that could not open the video.
    ASSERT_TRUE(testenv::wait_until([&] {
      // Looks at the pending request itself, which the player empties when it takes it. A player
      // that has ended never will, hence the second condition.
      std::lock_guard held(shared->request_lock);
      return !shared->request || !player.running();
    }));
    // Stopping lets a decode in progress finish and joins the thread, so the slots no longer
    // change while they are checked.
    player.stop();
    const auto picture = shared->picture.take();
    // No picture is acceptable, a partial one is not: whatever was published must have the full
    // size.
    EXPECT_TRUE(!picture || picture->size() == size_t(kSynthWidth) * kSynthHeight * 4) << int(damage);
    EXPECT_TRUE(damage != Damage::Truncated || shared->error.peek()) << "a truncated video reads as an error";
  }
}

} // namespace
} // namespace tavlio::gui
