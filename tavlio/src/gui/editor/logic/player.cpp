/*
 * Decodes preview pictures on a background thread, computes sound levels on another and plays the
 * edited mix on a third. A seek is one overwritable request in the shared state: the player loop
 * takes the latest, decodes screen and camera outside the lock, publishes what changed and then
 * records the seek count it has answered. Sound starts by mapping the playhead to output time,
 * building a mixer and handing it to playback. The player and the sound preview must be told to
 * stop before they are joined.
 */
#include "gui/editor/logic/player.h"

#include "log.h"
#include "media/mix.h"
#include "platform/media/playback.h"
#include "compose/scene.h"

#include <algorithm>
#include <cmath>

namespace tavlio::gui {

namespace {

// A frame source in memory, checked against the size the recording
// declares: the preview uploads exactly width x height x 4 bytes.
class FramePictures final : public PictureSource {
public:
  FramePictures(FrameSource source, std::optional<std::pair<uint32_t, uint32_t>> expected)
      : source_(std::move(source)), expected_(expected) {}

  base::Result<FrameAt> frame_at(int64_t t_us) override {
    FrameAt at = TRY(source_.frame_at(t_us));
    if (expected_ && at.frame && !at.frame->bytes.empty()) {
      // Widened before multiplying, so a large declared size cannot wrap in 32 bits. A 1920 x 1080
      // recording wants 1920 * 1080 * 4 = 8,294,400 bytes.
      const uint64_t want = uint64_t(expected_->first) * expected_->second * 4;
      if (at.frame->bytes.size() != want)
        return base::failf("the video's picture is {}x{}, the recording says {}x{}", source_.width,
                           source_.height, expected_->first, expected_->second);
    }
    return at;
  }
  std::pair<uint32_t, uint32_t> size() const override { return {source_.width, source_.height}; }
  void reuse(std::vector<uint8_t> buffer) override { source_.reuse(std::move(buffer)); }

private:
  FrameSource source_;
  std::optional<std::pair<uint32_t, uint32_t>> expected_;
};

// The bytes of a picture that became current since `last`, moved out.
std::optional<std::vector<uint8_t>> changed_bytes(const FrameAt& at, std::optional<uint64_t>& last) {
  if (last && *last == at.serial) return std::nullopt;
  // Noted before the bytes are looked at, so a picture without bytes also counts as seen until the
  // serial changes.
  last = at.serial;
  if (!at.frame || at.frame->bytes.empty()) return std::nullopt;
  return std::move(at.frame->bytes);
}

} // namespace

void player_seek(PlayerShared& shared, int64_t t) {
  {
    // The request and its count change under one lock, so the player takes a time together with
    // the count that belongs to it.
    std::lock_guard held(shared.request_lock);
    shared.request = t;
    shared.asked.fetch_add(1);
  }
  shared.wake.notify_one();
}

base::Result<PlayerSources> open_player_sources(const Recording& recording) {
  VideoSources sources = TRY(open_video_sources(recording, platform::DecodeTo::Memory));
  PlayerSources out;
  out.screen = std::make_unique<FramePictures>(
      std::move(sources.screen), std::pair<uint32_t, uint32_t>{recording.meta.width, recording.meta.height});
  if (sources.camera) out.camera = std::make_unique<FramePictures>(std::move(*sources.camera), std::nullopt);
  return out;
}

void run_player(std::shared_ptr<const Recording> recording, PlayerShared& shared) {
  run_player(
      [&]() -> base::Result<PlayerSources> {
        if (!recording) return base::fail("no recording");
        return open_player_sources(*recording);
      },
      shared);
}

void run_player(const OpenPlayerSources& open, PlayerShared& shared) {
  auto opened = open();
  if (!opened) {
    base::logger("tavlio::gui::player")->warn("no pictures to show: {}", opened.error().line());
    shared.error.put(opened.error().line());
    base::wake();
    return;
  }
  PlayerSources sources = std::move(*opened);
  // Kept across requests, one per source: two seeks that land in the same picture publish it once.
  std::optional<uint64_t> screen_serial, camera_serial;
  while (true) {
    int64_t t = 0;
    uint64_t asked = 0;
    {
      std::unique_lock held(shared.request_lock);
      // The condition is tested before sleeping, so a seek posted during the previous decode is
      // picked up without another notify.
      shared.wake.wait(held, [&] { return shared.request.has_value() || shared.quit.load(); });
      if (shared.quit.load()) break;
      t = *shared.request;
      shared.request.reset();
      asked = shared.asked.load();
    }
    // Handed back before decoding, so the buffer is there for this very request.
    if (auto spare = shared.spare.take()) sources.screen->reuse(std::move(*spare));
    auto screen = sources.screen->frame_at(t);
    // A failed screen picture does not end the thread: the camera is still tried and the next seek
    // decodes again.
    if (!screen) {
      shared.error.put(screen.error().line());
      base::wake();
    } else if (auto bytes = changed_bytes(*screen, screen_serial)) {
      // An older picture the preview did not take goes back to the decoder.
      if (auto old = shared.picture.exchange(std::move(*bytes))) sources.screen->reuse(std::move(*old));
      base::wake();
    }
    if (sources.camera) {
      auto camera = sources.camera->frame_at(t);
      if (camera) {
        if (auto bytes = changed_bytes(*camera, camera_serial)) {
          auto [width, height] = sources.camera->size();
          shared.camera.put(CameraPicture{std::move(*bytes), width, height});
        }
      }
    }
    // Stored last, once the pictures are in their slots. If seeks 5, 6 and 7 arrive while 4 is
    // decoding, the next round takes the time of 7 and stores 7, which settles the skipped ones
    // too.
    shared.answered.store(asked);
  }
}

PlayerThread& PlayerThread::operator=(PlayerThread&& other) noexcept {
  // The old thread has to end before its state and task are replaced. Without the self-check,
  // assigning a player to itself would stop it.
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void PlayerThread::stop() {
  if (shared_) {
    {
      // Set under the lock, so the player cannot miss it between its check and its wait.
      std::lock_guard held(shared_->request_lock);
      shared_->quit.store(true);
    }
    shared_->wake.notify_all();
  }
  if (!task_.started()) return;
  auto joined = task_.join();
  if (!joined) base::logger("tavlio::gui::player")->warn("player: {}", joined.error().line());
  task_ = {};
}

PlayerThread start_player(std::shared_ptr<const Recording> recording, std::shared_ptr<PlayerShared> shared) {
  return start_player(
      [recording = std::move(recording)]() -> base::Result<PlayerSources> {
        if (!recording) return base::fail("no recording");
        return open_player_sources(*recording);
      },
      std::move(shared));
}

PlayerThread start_player(OpenPlayerSources open, std::shared_ptr<PlayerShared> shared) {
  // The body keeps its own reference, so the slots outlive the thread's use of them. It is a copy
  // because `shared` itself is moved into the result below.
  base::Task<void> task("editor-player", "player",
                        [open = std::move(open), shared] { run_player(open, *shared); });
  return PlayerThread(std::move(shared), std::move(task));
}

// ---- waveform

void run_waveform_loader(Edit edit, std::shared_ptr<const Recording> recording, WaveformSlot& slot,
                         const base::TaskControl* control) {
  auto keep_going = [control] { return !control || !control->cancelled(); };
  if (!recording) return;
  std::vector<MixTrack> tracks = open_tracks(*recording, edit);
  if (tracks.empty()) return;
  std::vector<float> levels = mix_levels(tracks, keep_going);
  // keep_going may have cut mix_levels short, so the levels are dropped here rather than published
  // incomplete.
  if (!keep_going()) return;
  slot.put(std::move(levels));
  base::wake();
}

base::Task<void> start_waveform_loader(Edit edit, std::shared_ptr<const Recording> recording,
                                       std::shared_ptr<WaveformSlot> slot) {
  return base::Task<void>("editor-waveform", "waveform",
                          [edit = std::move(edit), recording = std::move(recording),
                           slot = std::move(slot)](base::TaskControl& control) mutable {
                            run_waveform_loader(std::move(edit), std::move(recording), *slot, &control);
                          });
}

// ---- sound preview

AudioPreview& AudioPreview::operator=(AudioPreview&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void AudioPreview::stop() {
  // The flag goes up before the join; the other way round, the join would wait for the sound to
  // play out.
  if (stop_) stop_->store(true);
  if (thread_.started()) {
    (void)thread_.join(); // play_mix logs its own failures
    thread_ = {};
  }
}

// The gap search takes the first piece starting at or after the source, so the pieces must be in
// time order. For a piece from 2,000,000 to 6,000,000 with out_start 1,000,000 and speed 2, source
// 5,000,000 gives 1,000,000 + 3,000,000 / 2 = 2,500,000.
int64_t output_position(const TimeMap& map, int64_t source) {
  for (const TimePiece& piece : map.pieces)
    if (piece.start <= source && source < piece.end)
      return piece.out_start + int64_t(std::trunc(double(source - piece.start) / double(piece.speed)));
  for (const TimePiece& piece : map.pieces)
    if (piece.start >= source) return piece.out_start;
  return map.duration - 1;
}

SoundStart start_sound(std::shared_ptr<const Recording> recording, const Edit& edit, const Scene* scene,
                       int64_t playhead) {
  SoundStart start;
  if (!scene || !recording) return start;
  // Set before any check for sound, so the clock has its starting position even when nothing will
  // be heard.
  start.output = output_position(scene->time_map, playhead);
  start.frame = mix_frames(start.output);
  std::vector<int64_t> clicks;
  if (edit.cursor.click_sound)
    for (const Click& click : scene->cursor().clicks)
      clicks.push_back(click.t);
  Mixer mixer = Mixer::create(*recording, edit, scene->time_map, clicks);
  if (!mixer.has_sound()) return start;
  // One flag with two holders: playback gets a copy in its input, and AudioPreview keeps the other
  // for its stop().
  auto stop = std::make_shared<std::atomic<bool>>(false);
  platform::PlaybackInput input{sample_source(std::move(mixer)), stop, start.frame};
  base::Task<void> thread("editor-sound", "sound preview",
                          [input = std::move(input)]() mutable { platform::play_mix(std::move(input)); });
  start.audio.emplace(std::move(stop), std::move(thread));
  return start;
}

} // namespace tavlio::gui
