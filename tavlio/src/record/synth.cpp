/*
 * Builds a recording from arithmetic alone. write_synth_recording turns the length into a frame
 * count, encodes a picture for each frame, then writes the event log, two sound files and the
 * metadata. Pictures come from synth_backdrop when it has an image, otherwise from synth_desktop,
 * which paints on an RGBA canvas through fill_rect and draw_text and swaps to BGRA at the end.
 * Desktop, mouse path and events share one timeline in microseconds and one set of coordinates, so
 * moving something in one means moving it in the others. Rendered texts and the backdrop sit in
 * static caches, each behind its own mutex.
 */
#include "record/synth.h"

#include "codec.h"
#include "fileio.h"
#include "platform/media/sink.h"
#include "text.h"
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

namespace tavlio {

// "export API_KEY=", a live-key prefix, 24 hex digits, " and contact me at "
// and an example address: 15 + 8 + 24 + 19 + 20 characters.
const std::string_view kSynthSampleText =
    "export API_KEY=sk-live-7b1e0d5a93c8f2e6a4d07b13 and contact me at jane.doe@example.com";
// The length 86 is also written as a literal in synth_desktop and synth_events; this check stops
// the build when the text changes without them.
static_assert(
    std::string_view("export API_KEY=sk-live-7b1e0d5a93c8f2e6a4d07b13 and contact me at jane.doe@example.com")
        .size() == 86);

namespace {

// Rounded down: 60 frames last 9,999,960 units, 4 microseconds short of a second. Start times are
// multiples of the same value, so frames still meet without gaps.
constexpr int64_t kFrameTicks = 166'666; // one 60th of a second in 100 ns units

// Float to unsigned as a saturating cast: NaN and negatives give 0.
uint64_t to_u64(double v) {
  // Written as a negated comparison so that NaN, which fails every comparison, lands here too.
  if (!(v > 0)) return 0;
  // The bound is 2^64; converting a double at or above it would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

// The signed counterpart of to_u64: NaN gives 0 and values out of range stop at the nearest limit.
// The upper literal rounds to 2^63 as a double, hence >= rather than >.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Turns 0xRRGGBB into the canvas order with red in the lowest byte and full alpha: 0x24344E
// becomes 0xFF4E3424.
constexpr uint32_t rgb(uint32_t hex) {
  return ((hex >> 16) & 0xff) | (hex & 0xff00) | ((hex & 0xff) << 16) | 0xff000000u;
}

// Swaps red and blue in place; green and alpha stay where they are, so the same step would also
// turn BGRA back into RGBA.
std::vector<uint8_t> rgba_to_bgra(std::vector<uint8_t> p) {
  for (size_t i = 0; i + 3 < p.size(); i += 4)
    std::swap(p[i], p[i + 2]);
  return p;
}

// Texts drawn again and again (title, labels, clock) are rendered once.
const brennik_core::Image* text_image(std::string_view text, float size, uint32_t colour) {
  static std::mutex lock;
  static std::map<std::tuple<std::string, float, uint32_t>, std::optional<brennik_core::Image>> cache;
  std::lock_guard<std::mutex> held(lock);
  auto key = std::make_tuple(std::string(text), size, colour);
  auto it = cache.find(key);
  if (it == cache.end()) {
    // Each typed prefix and each clock second is a new key, so the cache would grow with the
    // recording; past 512 entries it starts afresh. This destroys the images handed out earlier.
    if (cache.size() > 512) cache.clear();
    brennik_core::TextSpec spec;
    spec.text = std::string(text);
    spec.size = size;
    spec.color = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)};
    auto image = brennik_core::render_text(spec);
    // A failed rendering is stored as an empty entry, so the same text is not tried again on each
    // frame.
    it = cache.emplace(key, image ? std::optional(std::move(*image)) : std::nullopt).first;
  }
  // Map nodes do not move when others are added, so the pointer holds until the cache is cleared.
  // Draw from it at once and do not keep it.
  return it->second ? &*it->second : nullptr;
}

// A mouse position at time t in microseconds. Times in kPath must rise strictly, because mouse_at
// divides by the difference between neighbours.
struct KeyPoint {
  int64_t t;
  float x, y;
};
constexpr KeyPoint kPath[] = {{0, 1500, 800},         {1'200'000, 700, 420},  {3'000'000, 720, 430},
                              {4'200'000, 1300, 300}, {6'500'000, 1310, 305}, {8'000'000, 400, 900}};

// Finds the two key points around t and eases between them with s = 3f² - 2f³, so the pointer
// starts and stops gently. At t = 600,000, f and s are both 0.5, which gives (1100, 610), halfway
// from (1500, 800) to (700, 420). From the last key point on, the mouse rests there.
std::pair<int32_t, int32_t> mouse_at(int64_t t) {
  const size_t n = std::size(kPath);
  if (t >= kPath[n - 1].t) return {int32_t(kPath[n - 1].x), int32_t(kPath[n - 1].y)};
  size_t a = 0;
  while (a + 1 < n && kPath[a + 1].t <= t)
    ++a;
  const KeyPoint& p = kPath[a];
  const KeyPoint& q = kPath[a + 1];
  const float f = float(t - p.t) / float(q.t - p.t);
  const float s = (3 - 2 * f) * f * f;
  return {int32_t(p.x + s * (q.x - p.x)), int32_t(p.y + s * (q.y - p.y))};
}

// Writes 48 kHz 16-bit stereo with the same sample in both channels, 4 bytes per frame. `sample`
// gets the frame index and keeps no state, so the result does not depend on how the data is split
// into blocks.
base::Result<uint64_t> write_wav(const std::filesystem::path& path, double seconds,
                                 float (*sample)(uint64_t)) {
  auto writer = TRY(WavWriter::create(path, pcm16_format_block(2, 48'000), 48'000, 4));
  const uint64_t count = to_u64(48'000.0 * seconds);
  std::vector<uint8_t> block;
  block.reserve(size_t(4) * 4096);
  for (uint64_t n = 0; n < count; ++n) {
    // Clamping first keeps the later conversion to 16 bits in range. A sample of 0.5 becomes
    // 16,383, stored low byte first as FF 3F.
    const float v = std::clamp(sample(n), -1.0f, 1.0f) * 32767.0f;
    const int16_t s = int16_t(std::trunc(std::clamp(v, -32768.0f, 32767.0f)));
    for (int c = 0; c < 2; ++c) {
      block.push_back(uint8_t(s & 0xff));
      block.push_back(uint8_t(uint16_t(s) >> 8));
    }
    if (block.size() >= size_t(4) * 4096) {
      TRY_STATUS(writer.write_frames(block));
      block.clear();
    }
  }
  // Writes the frames left over from the last full block of 4096; the block is empty here when the
  // count is a multiple of 4096.
  TRY_STATUS(writer.write_frames(block));
  // The length is passed in 100 ns units: 1.5 seconds is 15,000,000.
  return writer.finish(to_i64(seconds * 10'000'000.0));
}

} // namespace

// Floors both edges instead of rounding the width, so rectangles that share an edge neither
// overlap nor leave a gap: x = 1.5 with width 2 covers columns 1 and 2. Parts outside the canvas
// are cut off, and non-finite or negative sizes draw nothing.
void fill_rect(brennik_core::Canvas& canvas, float x, float y, float width, float height, uint32_t colour) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return;
  if (width < 0 || height < 0) return;
  const int64_t x0 = std::clamp<int64_t>(int64_t(std::floor(x)), 0, canvas.width);
  const int64_t y0 = std::clamp<int64_t>(int64_t(std::floor(y)), 0, canvas.height);
  const int64_t x1 = std::clamp<int64_t>(int64_t(std::floor(x + width)), 0, canvas.width);
  const int64_t y1 = std::clamp<int64_t>(int64_t(std::floor(y + height)), 0, canvas.height);
  const uint8_t px[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), 255};
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* p = canvas.data.data() + (size_t(row) * canvas.width + size_t(x0)) * 4;
    for (int64_t col = x0; col < x1; ++col, p += 4)
      std::copy_n(px, 4, p);
  }
}

// Blends the cached text image over the canvas pixel by pixel, with (x, y) as its top left corner;
// pixels outside the canvas are skipped. The image's colours are taken as not yet multiplied by
// alpha: white at alpha 128 over black gives 128.
void draw_text(brennik_core::Canvas& canvas, std::string_view text, float x, float y, float size,
               uint32_t colour) {
  if (text.empty()) return;
  const brennik_core::Image* image = text_image(text, size, colour);
  if (!image) return;
  const int64_t left = int64_t(std::floor(x)), top = int64_t(std::floor(y));
  for (uint32_t row = 0; row < image->height; ++row) {
    const int64_t cy = top + row;
    if (cy < 0 || cy >= int64_t(canvas.height)) continue;
    for (uint32_t col = 0; col < image->width; ++col) {
      const int64_t cx = left + col;
      if (cx < 0 || cx >= int64_t(canvas.width)) continue;
      const uint8_t* s = &image->rgba[(size_t(row) * image->width + col) * 4];
      const uint32_t a = s[3];
      if (a == 0) continue;
      uint8_t* d = &canvas.data[(size_t(cy) * canvas.width + size_t(cx)) * 4];
      for (int c = 0; c < 3; ++c)
        d[c] = uint8_t(s[c] * a / 255 + d[c] * (255 - a) / 255);
      d[3] = uint8_t(a + d[3] * (255 - a) / 255);
    }
  }
}

// Paints back to front, so the order of the calls decides what covers what. The picture depends on
// the index alone, which lets any frame be drawn without those before it.
std::vector<uint8_t> synth_desktop(uint64_t i) {
  const int64_t t = int64_t(i * 1'000'000 / 60);
  brennik_core::Canvas canvas = brennik_core::make_canvas(kSynthWidth, kSynthHeight);
  fill_rect(canvas, 0, 0, 1920, 1080, rgb(0x24344E));
  fill_rect(canvas, 0, 1032, 1920, 48, rgb(0x181A20));
  const uint32_t icons[] = {0x4678C8, 0x5A78B9, 0x6E78AA, 0x82789B, 0x96788C, 0xAA787D};
  for (int k = 0; k < 6; ++k)
    fill_rect(canvas, float(780 + 60 * k), 1040, 40, 32, rgb(icons[k]));
  fill_rect(canvas, 360, 200, 1200, 640, rgb(0xFAFAFC));
  fill_rect(canvas, 360, 200, 1200, 44, rgb(0xE8EAF0));
  draw_text(canvas, "notes.txt — Editor", 380, 208, 22, rgb(0x282832));
  fill_rect(canvas, 400, 390, 1120, 70, rgb(0xFFFFFF));
  {
    brennik_core::PathBuilder outline;
    outline.move_to(400, 390);
    outline.line_to(1520, 390);
    outline.line_to(1520, 460);
    outline.line_to(400, 460);
    outline.close();
    if (auto path = std::move(outline).finish()) {
      brennik_core::StrokeStyle style;
      style.width = 2;
      style.join = brennik_core::LineJoin::Miter;
      style.miter_limit = 4;
      style.cap = brennik_core::LineCap::Butt;
      const uint32_t c = rgb(0x788CC8);
      brennik_core::stroke_path(canvas, *path, {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 255}, style);
    }
  }
  // One more character every 30 ms from 1.5 s on, held between 0 and 86. Frame 92 (1,533,333 µs)
  // shows the first character and frame 245 (4,083,333 µs) the whole text.
  const size_t typed = size_t(std::min<int64_t>(std::max<int64_t>(t - 1'500'000, 0) / 30'000, 86));
  const std::string_view text = kSynthSampleText.substr(0, typed);
  draw_text(canvas, text.substr(0, std::min<size_t>(48, text.size())), 412, 400, 24, rgb(0x14141E));
  if (text.size() > 48) draw_text(canvas, text.substr(48), 412, 480, 24, rgb(0x14141E));
  // True from frame 277 on, one frame after the Ctrl+S event at 4,600,000 µs, which is the time of
  // frame 276.
  const bool saved = i * 1'000'000 > 276'000'059;
  fill_rect(canvas, 1220, 280, 180, 50, rgb(saved ? 0x28AA5A : 0x3C6EE6));
  draw_text(canvas, saved ? "Saved" : "Save", 1268, 288, 24, rgb(0xFFFFFF));
  const float bars[] = {300, 397, 494, 591, 688, 785, 382, 479};
  for (int k = 0; k < 8; ++k)
    fill_rect(canvas, 400, float(560 + 30 * k), bars[k], 12, rgb(0xD7DAE2));
  // The first field rises once per 3600 frames and the second once per 60, so frame 3660 shows
  // 10:01.
  draw_text(canvas, fmt::format("{:02}:{:02}", 9 + i / 3600, (i / 60) % 60), 1810, 1042, 20, rgb(0xE6E6EB));
  return rgba_to_bgra(std::move(canvas.data));
}

// Gives a reference to the static itself: a later call made after the variable has changed
// replaces the picture behind it.
const std::optional<std::vector<uint8_t>>& synth_backdrop() {
  // Read again only when the variable names another file: a run reads it
  // once, and one test process can still try several.
  static std::mutex lock;
  static bool read = false;
  static std::optional<std::string> read_name;
  static std::optional<std::vector<uint8_t>> backdrop;
  std::lock_guard guard(lock);
  const char* variable = std::getenv("TAVLIO_SYNTH_BACKDROP");
  const std::optional<std::string> name = variable ? std::optional<std::string>(variable) : std::nullopt;
  if (read && read_name == name) return backdrop;
  // Set before the file is read, so a missing or unreadable image is remembered as well and not
  // tried again under the same name.
  read = true;
  read_name = name;
  backdrop.reset();
  [&] {
    if (!name) return;
    auto image = brennik_core::read_image_file(*name);
    if (!image) return;
    // Another size is cropped at the right and bottom, or padded with black.
    std::vector<uint8_t> rgba(size_t(kSynthWidth) * kSynthHeight * 4, 0);
    // Makes the black padding opaque; copied rows bring their own alpha.
    for (size_t i = 3; i < rgba.size(); i += 4)
      rgba[i] = 255;
    const uint32_t w = std::min(kSynthWidth, image->width), h = std::min(kSynthHeight, image->height);
    for (uint32_t y = 0; y < h; ++y)
      std::copy_n(&image->rgba[size_t(y) * image->width * 4], size_t(w) * 4,
                  &rgba[size_t(y) * kSynthWidth * 4]);
    backdrop = rgba_to_bgra(std::move(rgba));
  }();
  return backdrop;
}

// Lists the whole script first and trims it to the length at the end, so a short recording is a
// prefix of a longer one. With 2,000,000 µs, 250 moves, the first click and 17 typing events
// remain; a length of 0 gives an empty list.
std::vector<Event> synth_events(int64_t duration) {
  std::vector<Event> events;
  events.push_back(event::Cursor{0, CursorKind::Arrow, {}});
  for (int64_t t = 0; t < duration; t += 8'000) {
    auto [x, y] = mouse_at(t);
    events.push_back(event::Move{t, x, y});
  }
  // Clicks must lie on the mouse path and on the drawn targets: mouse_at(1,300,000) is (700, 420),
  // inside the text box, and (1300, 300) is on the save button.
  events.push_back(event::Down{1'300'000, 700, 420, MouseButton::Left});
  events.push_back(event::Up{1'390'000, 700, 420, MouseButton::Left});
  events.push_back(event::Down{4'300'000, 1300, 300, MouseButton::Left});
  events.push_back(event::Up{4'390'000, 1300, 300, MouseButton::Left});
  events.push_back(event::Cursor{1'350'000, CursorKind::Text, {}});
  for (int k = 0; k < 86; ++k)
    events.push_back(event::Typing{1'500'000 + k * 30'000});
  events.push_back(event::Cursor{4'200'000, CursorKind::Hand, {}});
  events.push_back(event::Shortcut{4'600'000, "Ctrl+S"});
  events.push_back(event::Cursor{6'600'000, CursorKind::Arrow, {}});
  // Stable, so events of equal time keep the order of insertion: at time 0 the cursor shape comes
  // before the first move.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.t() < b.t(); });
  std::erase_if(events, [&](const Event& e) { return e.t() >= duration; });
  return events;
}

// The beep is 660 Hz at amplitude 0.3 and covers samples 48,000 to 67,199. That is 264 whole
// periods, so it starts and ends near zero without a click. Anything shorter than a second is
// silent.
base::Result<uint64_t> synth_system_wav(const std::filesystem::path& path, double seconds) {
  return write_wav(path, seconds, [](uint64_t n) {
    const double t = double(n) / 48'000.0;
    return (t >= 1.0 && t < 1.4) ? float(0.3 * std::sin(t * 660 * 2 * M_PI)) : 0.0f;
  });
}

base::Result<uint64_t> synth_mic_wav(const std::filesystem::path& path, double seconds) {
  return write_wav(path, seconds, [](uint64_t n) {
    const double t = double(n) / 48'000.0;
    // Pauses between the phrases: a fixed one from 2.2 to 4.4 s, and one in each period of the
    // slow sine, about every 2 s.
    if ((t >= 2.2 && t < 4.4) || std::sin(t * 3.1) <= -0.6) return 0.0f;
    // Noise computed from the time alone, as the fraction left of a large sine, so no generator
    // state is needed.
    const double g = std::sin(t * 12'345.678) * 43'758.545;
    const double noise = g - std::trunc(g);
    // A 180 Hz hum plus noise whose loudness swings between 0.2 and 1.0. The sum stays within
    // about 0.6, below the clamp in write_wav.
    return float(std::sin(t * 180 * 2 * M_PI)) * 0.15f +
           (float(noise) - 0.5f) * 0.3f * (float(std::sin(t * 9)) * 0.4f + 0.6f);
  });
}

base::Result<Meta> write_synth_recording(const std::filesystem::path& folder, double seconds) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("create {}", folder.string())));

  // Whole frames only: 0.51 s gives 30 frames and a duration of 500,000 µs, while the sound files
  // take the unrounded length. NaN or a negative length gives 0 frames.
  const uint64_t frames = to_u64(60.0 * seconds);
  const int64_t duration = int64_t(frames * 1'000'000 / 60);
  uint64_t fresh = 0;
  {
    auto sink = TRY(platform::Sink::create(folder / "screen.mp4", kSynthWidth, kSynthHeight, kSynthFps,
                                           kSynthBitrate, platform::WithAudio::No));
    const auto& backdrop = synth_backdrop();
    std::vector<uint8_t> picture;
    uint64_t previous_key = 0;
    for (uint64_t i = 0; i < frames; ++i) {
      // The desktop changes in 30 ms steps: about every second frame is new.
      const uint64_t key = i * 1'000'000 / 1'800'000;
      // Keys of frames 0 to 9 are 0, 0, 1, 1, 2, 2, 3, 3, 4, 5, so 33 of the first 60 frames are
      // fresh. Frame 0 needs its own test, since its key equals the initial previous_key and the
      // picture would stay empty.
      if (i == 0 || key != previous_key) {
        picture = backdrop ? *backdrop : synth_desktop(i);
        ++fresh;
      }
      previous_key = key;
      // A frame that is not fresh writes the previous picture again, so the video has a constant
      // frame rate.
      TRY_STATUS(sink.write_frame(picture, int64_t(i) * kFrameTicks, kFrameTicks));
    }
    TRY_STATUS(sink.finish());
  }
  TRY_STATUS(save_events(folder, synth_events(duration)));
  const uint64_t system_frames = TRY(synth_system_wav(folder / "system.wav", seconds));
  const uint64_t mic_frames = TRY(synth_mic_wav(folder / "mic.wav", seconds));

  Meta meta;
  meta.version = 1;
  meta.app = "tavlio synth";
  meta.width = kSynthWidth;
  meta.height = kSynthHeight;
  meta.fps = kSynthFps;
  meta.origin = {0, 0};
  meta.duration_us = duration;
  meta.frames = frames;
  meta.fresh_frames = fresh;
  meta.audio = {AudioTrack{"system.wav", 48'000, 2, system_frames},
                AudioTrack{"mic.wav", 48'000, 2, mic_frames}};
  meta.complete = true;
  // Written last: any failure above returns early, so a folder gets its "complete" metadata after
  // all the other files have succeeded.
  TRY_STATUS(base::write_file(folder / "meta.json", serialize_meta(meta)));
  return meta;
}

} // namespace tavlio
