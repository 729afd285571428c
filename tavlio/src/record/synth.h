// A complete recording folder made without any capture device: a drawn
// 1920 x 1080 desktop with an editor window in which an API key is typed and
// saved, a scripted mouse and keyboard log matching the picture, a computer
// sound track with one beep and a microphone track of speech-like noise.
// Everything follows from the frame or sample index, so two runs of the same
// length give the same files.
#pragma once

#include "error.h"
#include "model/events.h"
#include "model/meta.h"

#include "ops.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavlio {

inline constexpr uint32_t kSynthWidth = 1920;
inline constexpr uint32_t kSynthHeight = 1080;
inline constexpr uint32_t kSynthFps = 60;
inline constexpr uint32_t kSynthBitrate = 15'552'000; // 1920 x 1080 x 60 / 8

// The 86 characters typed into the window: a secret key and an e-mail
// address for the sensitive-text finder.
extern const std::string_view kSynthSampleText;

// Writes "screen.mp4", "events.jsonl", "system.wav", "mic.wav" and, last,
// "meta.json" into `folder` (created with its parents) for a length of
// `seconds`, and gives the recording's metadata.
base::Result<Meta> write_synth_recording(const std::filesystem::path& folder, double seconds);

// The scripted events of a recording of `duration_us`, in time order.
std::vector<Event> synth_events(int64_t duration_us);

// One sound file each; the finished frame count.
base::Result<uint64_t> synth_system_wav(const std::filesystem::path& path, double seconds);
base::Result<uint64_t> synth_mic_wav(const std::filesystem::path& path, double seconds);

// The drawn desktop of frame `index` as packed top-down BGRA.
std::vector<uint8_t> synth_desktop(uint64_t index);

// Drawing on the RGBA canvas. Colours hold red in the lowest byte, then
// green, blue and a fourth byte; fill_rect always paints opaque.
void fill_rect(brennik_core::Canvas& canvas, float x, float y, float width, float height, uint32_t colour);
void draw_text(brennik_core::Canvas& canvas, std::string_view text, float x, float y, float size,
               uint32_t colour);

// TAVLIO_SYNTH_BACKDROP's image as 1920 x 1080 BGRA (cropped, or padded with
// black), read again only when the variable changes; none when unset or
// unreadable.
const std::optional<std::vector<uint8_t>>& synth_backdrop();

} // namespace tavlio
