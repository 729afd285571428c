// The recorder: one recording run from its request to the finished folder.
#pragma once

#include "error.h"
#include "model/meta.h"
#include "platform/capture/audio.h"
#include "platform/capture/camera.h"
#include "platform/capture/input.h"
#include "record/request.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavlio {

// Pure steps of a run, exposed for tests.
uint32_t clamp_fps(uint32_t fps);
uint64_t frame_duration(uint32_t fps);
int64_t time_limit(double seconds); // 100 ns, saturating, NaN gives 0
// TAVLIO_SEGMENT_SECONDS as given (unset: nullptr) → segment length in 100 ns.
int64_t segment_length(const char* segment_seconds);
std::string segment_file_name(uint64_t n); // "screen-000.mp4"

// The bodies of a recording's capture threads, the platform's by default;
// tests stand in their own.
struct CaptureBodies {
  std::function<base::Result<std::optional<platform::CapturedAudio>>(
      const std::filesystem::path&, std::optional<std::string>, std::shared_ptr<RecorderState>,
      platform::AudioSource)>
      audio = platform::record_audio;
  std::function<base::Result<std::optional<WebcamTrack>>(const std::filesystem::path&,
                                                         std::shared_ptr<RecorderState>, uint64_t)>
      camera = platform::record_camera;
  std::function<platform::InputCapture(const std::filesystem::path&, std::shared_ptr<std::atomic<uint64_t>>,
                                       std::shared_ptr<RecorderState>)>
      input = platform::record_input;
};

// One recording in three stages, so that every caller stops and joins its
// threads in the same order: `open` (folder, capture, segment 0, the first
// picture, then the sound, camera and input threads), the slot loop (`step`
// or `run`, on one thread), and `finish` (stop and collect).
class Recorder {
public:
  static base::Result<Recorder> open(const RecordRequest& request, std::shared_ptr<RecorderState> state,
                                     CaptureBodies bodies = {});
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // A recorder dropped before `finish` stops as `finish` does and drops the result.
  ~Recorder();

  // One pass of the slot loop: writes the due slot or waits (inside the
  // capture) at most until it is due. False once the loop is over: the stop
  // flag, the time limit or a failure ended it.
  bool step();
  // Steps until the loop is over.
  void run();
  // Publishes the final length, sets the stop flag, joins the input, sound
  // (system first) and camera threads, completes every segment and, when
  // nothing failed, writes the events, cursor pictures and the final
  // "meta.json". Any thread's failure is the result, given only once every
  // thread is joined and every finished file is complete.
  base::Result<Meta> finish();

private:
  struct Run;
  explicit Recorder(std::unique_ptr<Run> run);
  std::unique_ptr<Run> run_;
};

// Runs one recording on the calling thread until `state.stop` is set or the
// time limit is reached, and gives its metadata.
base::Result<Meta> run_recording(const RecordRequest& request, std::shared_ptr<RecorderState> state);

} // namespace tavlio
