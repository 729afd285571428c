// The export: a recording and its edit become one MP4 (H.264 High with AAC
// 48 kHz stereo) or animated GIF file. The caller's thread composes the
// frames; a feeder thread ("export-feed") decodes the recorded pictures and
// an encoder thread ("export-encode") writes the file. Pictures travel as
// shared GL textures (zero-copy, MP4 only) or as byte buffers (memory).
//
// The file is written under a temporary name beside the output (the
// output's name, a random part and ".part", made afresh) and renamed over it
// once complete, so
// the output name never holds half a file. An MP4's index is moved in front
// of its media in that file before the rename (see mp4_index.h). An existing output is removed
// before rendering starts, so a cancelled or failed export leaves nothing
// under the output name.
#pragma once

#include "error.h"
#include "media/frames.h"
#include "model/edit.h"
#include "model/recording.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace tavlio {

struct ExportOptions {
  std::filesystem::path out; // replaced when it exists
  uint32_t height = 1080;    // the output's short side
  uint32_t fps = 60;         // at least 1
  float quality = 1.0f;      // MP4 bit rate factor
  bool gif = false;
};

// GIFs are held to these whatever the options say.
inline constexpr uint32_t kGifMaxHeight = 720;
inline constexpr uint32_t kGifMaxFps = 20;

enum class ExportOutcome { Finished, Cancelled };

// Receives the finished fraction (above 0, up to 1) after every output frame;
// answers whether to go on.
using ExportProgress = std::function<bool(float)>;

// The progress callback that never cancels.
bool keep_going(float fraction);

// ZeroCopy and Memory draw on the GL device; Processor draws with our own
// code and needs none.
enum class ExportPath { ZeroCopy, Memory, Processor };

// With TAVLIO_CPU set (to anything), or where GL would draw on the
// processor anyway (platform::gpu_draws_on_processor), every run is drawn on
// the processor. Elsewhere GIF and runs with TAVLIO_NO_ZERO_COPY set go
// through memory;
// other MP4 runs try zero-copy first and, when that fails, log a warning and
// run again through memory. Cancelling is never retried.
base::Result<ExportOutcome> export_recording(std::shared_ptr<const Recording> recording, const Edit& edit,
                                             const ExportOptions& options, const ExportProgress& progress);

// One complete attempt along one path.
base::Result<ExportOutcome> export_pass(std::shared_ptr<const Recording> recording, const Edit& edit,
                                        const ExportOptions& options, const ExportProgress& progress,
                                        ExportPath path);

// The name the file is written under until it is complete: the output's
// name followed by ".", eight random letters or digits chosen once a run,
// and ".part".
std::filesystem::path partial_path(const std::filesystem::path& out);

// Fails with "meta.json: the recording's size WxH is invalid" when the
// recording's width or height is 0, before any picture is made of it.
base::Status check_source_size(const Meta& meta);

// ---- The arithmetic of a run, for its callers and tests ----------------------

// Output frames for an output duration: max(round(duration x fps / 1e6), 1).
uint64_t export_frame_count(int64_t duration_us, uint32_t fps);
// Output time of frame i: trunc(i x 1e6 / fps) microseconds.
int64_t export_frame_time(uint64_t index, uint32_t fps);
// One frame in 100 ns units: max(floor(1e7 / fps), 1).
int64_t export_frame_duration(uint32_t fps);
// MP4 bits per second: clamp(quality, 0.25, 3) x clamp(w x h x fps / 8,
// 4e6, 8e7) x 0.6.
uint32_t export_bitrate(uint32_t width, uint32_t height, uint32_t fps, float quality);
// 48 kHz frames of sound to have written once frame i is written: one second
// ahead of the picture, at most `total`.
uint64_t export_audio_target(uint64_t index, int64_t frame_duration, uint64_t total);
// Float samples to 16-bit: clamped to [-1, 1], times 32,767, truncated.
void samples_to_pcm16(std::span<const float> in, std::span<int16_t> out);

} // namespace tavlio
