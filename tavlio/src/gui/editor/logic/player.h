// The editor's background threads that serve the preview and the timeline:
// the player decodes the picture at the source time the editor asks for
// (the interface thread never decodes), the waveform loader computes the
// sound levels once, and the sound preview plays the edited mix from the
// playhead. Each is a Task its owner joins; results come back through
// mutex-guarded slots that the frame loop polls after a wake().
#pragma once

#include "error.h"
#include "media/frames.h"
#include "model/edit.h"
#include "model/recording.h"
#include "model/time_map.h"
#include "threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlio {
struct Scene;
struct Click;
} // namespace tavlio

namespace tavlio::gui {

// One value handed from one thread to another: a newer value replaces one
// not taken yet. Locked only for the move, never while producing.
template <typename T> class Slot {
public:
  void put(T value) {
    std::lock_guard held(lock_);
    value_ = std::move(value);
  }
  // Puts `value` in, giving back the one it replaced.
  std::optional<T> exchange(T value) {
    std::lock_guard held(lock_);
    std::optional<T> old = std::move(value_);
    value_ = std::move(value);
    return old;
  }
  std::optional<T> take() {
    std::lock_guard held(lock_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  // A copy, leaving the value in place.
  std::optional<T> peek() const {
    std::lock_guard held(lock_);
    return value_;
  }
  bool empty() const {
    std::lock_guard held(lock_);
    return !value_.has_value();
  }

private:
  mutable std::mutex lock_;
  std::optional<T> value_;
};

// A camera picture: BGRA bytes, rows top-down, and its size.
struct CameraPicture {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The exchange between the editor (interface thread) and the player thread.
struct PlayerShared {
  // The newest screen picture not yet taken by the preview: BGRA bytes,
  // rows top-down, the recording's width x height.
  Slot<std::vector<uint8_t>> picture;
  // The last error of the player, its whole chain on one line. It stays.
  Slot<std::string> error;
  // The newest camera picture not yet taken.
  Slot<CameraPicture> camera;
  // A picture buffer the preview is done with; the player decodes into it
  // again instead of a fresh one.
  Slot<std::vector<uint8_t>> spare;

  // The pending seek (source microseconds) and what wakes the player.
  std::mutex request_lock;
  std::optional<int64_t> request;
  std::condition_variable wake;
  std::atomic<bool> quit{false};
  // Seeks posted, and seeks the player has finished with (its picture
  // published, or the same as before); equal when the player is at rest.
  std::atomic<uint64_t> asked{0}, answered{0};
};

// Posts a seek: replaces any request not taken yet and wakes the player.
void player_seek(PlayerShared& shared, int64_t t);

// Where the player takes its pictures from: the recording's frame sources,
// or a stand-in in tests.
class PictureSource {
public:
  virtual ~PictureSource() = default;
  // As FrameSource::frame_at: the picture shown at t with a serial that
  // changes whenever the current picture does; the caller may move the
  // bytes out.
  virtual base::Result<FrameAt> frame_at(int64_t t_us) = 0;
  // Picture size in pixels.
  virtual std::pair<uint32_t, uint32_t> size() const = 0;
  // A buffer moved out earlier and done with.
  virtual void reuse(std::vector<uint8_t> buffer) { (void)buffer; }
};

struct PlayerSources {
  std::unique_ptr<PictureSource> screen;
  std::unique_ptr<PictureSource> camera; // null without a camera video
};
using OpenPlayerSources = std::function<base::Result<PlayerSources>()>;

// The recording's own sources (open_video_sources, pictures in memory).
base::Result<PlayerSources> open_player_sources(const Recording& recording);

// Thread body: opens the sources (an error is stored and the thread ends),
// then decodes one request at a time until `quit`; only the newest request
// counts. A new screen picture is published with a wake(); the camera
// picture quietly.
void run_player(std::shared_ptr<const Recording> recording, PlayerShared& shared);
void run_player(const OpenPlayerSources& open, PlayerShared& shared);

// The player thread ("editor-player") and its shutdown: dropping it sets
// `quit`, wakes the player and joins it.
class PlayerThread {
public:
  PlayerThread() = default;
  PlayerThread(std::shared_ptr<PlayerShared> shared, base::Task<void> task)
      : shared_(std::move(shared)), task_(std::move(task)) {}
  PlayerThread(PlayerThread&&) noexcept = default;
  PlayerThread& operator=(PlayerThread&& other) noexcept;
  ~PlayerThread() { stop(); }
  // Sets quit, wakes and joins; nothing when not running.
  void stop();
  bool running() const { return task_.started() && !task_.finished(); }

private:
  std::shared_ptr<PlayerShared> shared_;
  base::Task<void> task_;
};

PlayerThread start_player(std::shared_ptr<const Recording> recording, std::shared_ptr<PlayerShared> shared);
PlayerThread start_player(OpenPlayerSources open, std::shared_ptr<PlayerShared> shared);

// ---- waveform

// Sound levels, one per 10 ms of the recording, filled once.
using WaveformSlot = Slot<std::vector<float>>;

// Thread body: the levels of the edit's tracks (gains, cleaned microphone)
// into the slot, then a wake(); with no track the slot stays empty. Stops
// early, storing nothing, when `control` is cancelled.
void run_waveform_loader(Edit edit, std::shared_ptr<const Recording> recording, WaveformSlot& slot,
                         const base::TaskControl* control = nullptr);

// The loader on its own thread ("editor-waveform"). The waveform is not
// needed after the editor closes, so dropping the task cancels the loader,
// which then ends within one read.
base::Task<void> start_waveform_loader(Edit edit, std::shared_ptr<const Recording> recording,
                                       std::shared_ptr<WaveformSlot> slot);

// ---- sound preview

// One playing sound preview ("editor-sound"): dropping it (or assigning
// over it) sets its stop flag and joins the thread.
struct AudioPreview {
  AudioPreview() = default;
  AudioPreview(std::shared_ptr<std::atomic<bool>> stop, base::Task<void> thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  AudioPreview(AudioPreview&&) noexcept = default;
  AudioPreview& operator=(AudioPreview&& other) noexcept;
  ~AudioPreview() { stop(); }
  // Sets the stop flag and joins; nothing when not playing.
  void stop();
  bool finished() const { return !thread_.started() || thread_.finished(); }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

private:
  std::shared_ptr<std::atomic<bool>> stop_;
  base::Task<void> thread_;
};

// The output time the preview shows for a source time: inside the piece
// with start <= t < end, out_start + trunc((t - start) / speed); in a gap,
// the out_start of the next piece; after the last piece, duration - 1.
int64_t output_position(const TimeMap& map, int64_t source);

// What a playback start gives: the output position the clock starts from,
// and the sound, when there is anything to hear.
struct SoundStart {
  int64_t output = 0;
  uint64_t frame = 0; // where the sound starts: max(output, 0) in 48 kHz frames
  std::optional<AudioPreview> audio;
};

// Starts the sound of `edit` over the scene's time pieces at the
// output_position of `playhead`, with click sounds only when the edit's
// cursor has click_sound. Without a scene: position 0 and no sound.
SoundStart start_sound(std::shared_ptr<const Recording> recording, const Edit& edit, const Scene* scene,
                       int64_t playhead);
// The same over a scene's time pieces and recorded clicks (none: no clicks).
SoundStart start_sound(std::shared_ptr<const Recording> recording, const Edit& edit, const TimeMap& map,
                       const std::vector<Click>* clicks, int64_t playhead);

} // namespace tavlio::gui
