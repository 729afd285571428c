// The recording session's rules that need no window: the dimmed frame around
// a hole, the area overlay's drag geometry, the recorder bar's meters, timer
// and failure texts, and how a failed recording is settled. The drawing code
// paints what these compute.
#pragma once

#include "platform/capture/recorder_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavlio::gui {

// ---- Geometry in window points -------------------------------------------

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  Point min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Point centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  bool contains(Point p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
  bool operator==(const Rect&) const = default;
};

// The box spanned by two corners in any order.
Rect span(Point a, Point b);

// ---- The dimmed frame ----------------------------------------------------

// Premultiplied RGBA of everything outside a hole.
inline constexpr std::array<uint8_t, 4> dim_colour = {4, 5, 8, 140};

// The four rectangles of `dim_around`, in order top, bottom, left, right;
// a hole covering the outer box leaves each of them empty.
std::array<Rect, 4> dim_rects(Rect outer, Rect hole);

// ---- Area selection ------------------------------------------------------

struct AreaRatio {
  std::string_view label; // "Free" is translated where drawn
  std::optional<float> ratio;
};
inline constexpr std::array<AreaRatio, 4> area_ratios = {
    {{"Free", std::nullopt}, {"16:9", 16.0f / 9.0f}, {"9:16", 9.0f / 16.0f}, {"1:1", 1.0f}}};

// Distance from a handle within which a press grabs it, and the smallest
// size an edge drag leaves.
inline constexpr float handle_reach = 8;
inline constexpr float min_edge_size = 16;

struct DragNew {
  Point anchor;
  bool operator==(const DragNew&) const = default;
};
struct DragMove {
  Point offset; // press point minus the selection's top-left corner
  bool operator==(const DragMove&) const = default;
};
struct DragResize {
  int handle = 0; // 0..7, see handle_points
  bool operator==(const DragResize&) const = default;
};
using AreaDrag = std::variant<DragNew, DragMove, DragResize>;

// The overlay's pixel scale: still pixels per window point.
struct PixelScale {
  float sx = 1, sy = 1;
};

// A ratio of monitor pixels (width / height) as a ratio of points.
float ratio_in_points(float ratio, PixelScale scale);

// Handle points in index order: corners top-left, top-right, bottom-right,
// bottom-left at 0, 2, 4, 6 and the edge middles top, right, bottom, left
// at 1, 3, 5, 7.
std::array<Point, 8> handle_points(Rect selection);
// The first handle within reach of p.
std::optional<int> handle_at(Rect selection, Point p);

AreaDrag start_drag(const std::optional<Rect>& selection, Point press);

// The selection after the pointer moved to `pointer` during `drag`; S is the
// screen box, `ratio_points` the locked ratio in points, if any. A corner
// dragged past its opposite corner becomes the corner it now is, so the
// opposite corner stays fixed for the rest of the drag.
Rect drag_selection(AreaDrag& drag, const std::optional<Rect>& selection, Point pointer, Rect screen,
                    std::optional<float> ratio_points);

// A box of the same size moved to lie inside the screen; one larger than the
// screen keeps to the screen's top-left.
Rect keep_inside(Rect box, Rect screen);

// The largest box of the ratio inside the selection, centred on it, then
// kept inside the screen.
Rect fit_ratio(Rect selection, float ratio_points, Rect screen);

enum class AreaCursor { Crosshair, Move, ResizeNwSe, ResizeNeSw, ResizeNs, ResizeEw };
AreaCursor area_cursor(const std::optional<Rect>& selection, std::optional<Point> pointer);

// The selection's size in pixels as the label shows it, "{} × {}" rounded.
std::string size_label(Rect selection, PixelScale scale);

// The selection in monitor pixels, truncated toward zero (out of range
// saturates, not a number gives 0); none when under 16 pixels either way.
std::optional<Area> recorded_area(Rect selection, Rect screen, PixelScale scale);

// The tool bar's box (470 x 48) and the size label's top-left corner.
inline constexpr float toolbar_width = 470, toolbar_height = 48;
Rect toolbar_box(Rect selection, Rect screen);
Point size_label_corner(Rect selection, Rect screen);

// ---- Recorder bar: meters --------------------------------------------------

struct MeterState {
  bool enabled = false; // the source is recorded; drawn only then
  float shown = 0;      // 0..1, the level shown last frame
};

inline constexpr float mic_heard_peak = 0.003f;
inline constexpr int64_t mic_warning_after = 50'000'000; // 5 s of media time
inline constexpr float meter_fall_off = 0.6f;

// A peak on the meter's 60 dB scale: 0 at -60 dB and below, 1 at full scale.
float meter_level(float peak);

// The recorder's peak of one source since the last call, 0 put in its place.
float take_peak(std::atomic<uint32_t>& level);
// Raises a recorder peak to at least `value` (the test automation's levels).
void raise_peak(std::atomic<uint32_t>& level, float value);

struct MeterReading {
  float shown = 0;
  bool warning = false;
};

// One frame of a meter: takes the peak, notes a heard microphone (index 0),
// lets the shown level fall by 40 % or jump up.
MeterReading update_meter(MeterState& meter, int index, RecorderState& recorder, bool& mic_heard);

// Whether the microphone meter warns: 5 s recorded and nothing heard.
bool mic_warning(int64_t now, bool mic_heard);

// The meter's tooltip, translated.
std::string_view meter_tooltip(int index, bool warning);

// ---- Recorder bar: texts ---------------------------------------------------

// "{}:{:02}" of the recording time (100 ns units) and of a duration in µs.
std::string timer_text(int64_t now);
std::string duration_text(int64_t duration_us);

// The detail under "Nothing was recorded.": the message's first line cut to
// 80 characters, or "The recorder stopped unexpectedly." when that is empty.
std::string failure_detail(std::string_view message);

// ---- Session phases --------------------------------------------------------

struct Countdown {
  std::chrono::steady_clock::time_point deadline;
  uint32_t seconds = 1; // 1..10
};
struct Running {};
struct ConfirmDiscard {};
struct Ended {
  bool saved = false;
  int64_t duration_us = 0;
  std::string message;
};
using SessionPhase = std::variant<Countdown, Running, ConfirmDiscard, Ended>;

// The settings' countdown length taken into 1..10.
uint32_t countdown_length(uint32_t countdown_secs);

// The number the countdown shows with `left` seconds to go (at least 1) and
// the part of the ring still drawn (0..1).
uint32_t countdown_number(double left);
float countdown_sweep(double left, uint32_t seconds);

// A failed recording's outcome: kept when its "meta.json" parses and holds
// recorded time; otherwise the folder is deleted, but only when `owned`
// (this session created it), and nothing counts as saved.
Ended settle_failed_recording(const std::filesystem::path& folder, std::string message, bool owned);

// The texts of the failure layout, translated.
struct FailureTexts {
  std::string headline, detail;
};
FailureTexts failure_texts(const Ended& ended);

// ---- Window shapes ---------------------------------------------------------

// The chosen area as a part of a W x H still (texture coordinates), and that
// part mapped onto a box of the window: the countdown's hole.
Rect still_area(const Area& area, uint32_t still_width, uint32_t still_height);
Rect hole_in(Rect uv, Rect region);

// What the bar asks of the window after a frame whose layout cursor ended at
// `cursor_x`: nothing while the width moved less than half a point;
// otherwise the new width (stored in `bar_width`), whether this is the
// session's first bar frame (turn full screen and decorations off, keep on
// top) and the outer position, centred on a monitor `monitor_width` points
// wide (1920 when unknown), 12 points from the top.
inline constexpr float bar_height = 44;
struct BarPlacement {
  bool first = false;
  float width = 0;
  int32_t x = 0, y = 12;
  bool operator==(const BarPlacement&) const = default;
};
std::optional<BarPlacement> place_bar(float& bar_width, float cursor_x, float region_left,
                                      std::optional<float> monitor_width);

// The discard question with the recording time.
std::string discard_question(int64_t now);

} // namespace tavlio::gui
