// Test automation: a script given with --qa whose steps inject input,
// switch screens and take screenshots, one step per frame. This module
// reads the script and keeps its schedule and input queue; the windowed
// program carries out the returned actions.
#pragma once

#include "clock.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlio::qa {

// "cmd+" stands for Ctrl here; the separate Ctrl flag never comes from a
// script.
struct Modifiers {
  bool shift = false;
  bool alt = false;
  bool command = false;
  bool operator==(const Modifiers&) const = default;
};

enum class PointerButton { Primary, Secondary };

// The input events a script injects, in the toolkit's terms. Keys are
// GLFW key codes; a letter's stands for the letter, which the window sends
// from the key that types it in the keyboard layout, as a keyboard would.
struct TextInput {
  std::string text;
  bool operator==(const TextInput&) const = default;
};
struct PointerMoved {
  float x = 0, y = 0;
  bool operator==(const PointerMoved&) const = default;
};
struct PointerButtonEvent {
  float x = 0, y = 0;
  PointerButton button = PointerButton::Primary;
  bool pressed = false;
  bool operator==(const PointerButtonEvent&) const = default;
};
struct MouseWheel {
  float x = 0, y = 0; // lines
  bool operator==(const MouseWheel&) const = default;
};
struct KeyEvent {
  int key = 0;
  bool pressed = false;
  Modifiers modifiers;
  bool operator==(const KeyEvent&) const = default;
};
struct ModifiersChanged {
  Modifiers modifiers;
  bool operator==(const ModifiersChanged&) const = default;
};
using InputEvent =
    std::variant<TextInput, PointerMoved, PointerButtonEvent, MouseWheel, KeyEvent, ModifiersChanged>;
using InputBatch = std::vector<InputEvent>;

// The GLFW key code of a key name ("A", "Enter", "ArrowDown", "F5"), or
// nothing for a name the table does not hold.
std::optional<int> key_code(std::string_view name);

// What a step asks of the program beyond queued input.
namespace action {
struct None {};
struct Close {}; // close the main window
struct Shot {
  std::string file;
}; // request a screenshot carrying this name
struct Home {};
struct Export {};
struct Windows {};
struct Settings {};
struct Open {
  std::string folder;
};
struct Seek {
  std::optional<int64_t> micros;
}; // nothing: not a number, no seek
struct Lang {
  std::string tag;
};
enum class ThemeChoice { Dark, Light };
struct Theme {
  ThemeChoice theme = ThemeChoice::Light;
};
struct Reveal {
  std::string path;
};
enum class SourceChoice { Screen, Area, Window };
struct Source {
  SourceChoice source = SourceChoice::Screen;
};
struct Tab {
  std::optional<uint32_t> tab;
}; // at most 8; nothing: not a whole number
enum class JobName { Scan, Faces, Denoise, Captions, Silences, Fillers };
struct Job {
  std::optional<JobName> job;
}; // nothing: an unknown name, which does nothing
struct Bar {
  float mic = 0, system = -1;
}; // a meter shows when its level is at least 0
// "clock:hold" or "clock:S": the program's clock (countdown, playback)
// stops and from then on moves only by what these steps add.
struct Clock {
  double advance_seconds = 0;
};
} // namespace action

using QaAction =
    std::variant<action::None, action::Close, action::Shot, action::Home, action::Export, action::Windows,
                 action::Settings, action::Open, action::Seek, action::Lang, action::Theme, action::Reveal,
                 action::Source, action::Tab, action::Job, action::Bar, action::Clock>;

// Where the script's messages go ("qa: …" lines); standard error unless a
// test says otherwise.
using QaSay = std::function<void(const std::string& line)>;
void say_on_stderr(const std::string& line);

struct QaScript {
  std::optional<std::vector<std::string>> steps; // absent: no --qa, test mode off
  std::deque<InputBatch> batches;                // one list per frame, oldest first
  size_t position = 0;
  InputBatch pending; // delivered all at once on the next frame
  uint32_t wait = 0;
  uint32_t picture_wait = 0; // frames waited for a screenshot; 0: none requested
  // Waits for a state are measured on this clock, never in frames: how many
  // frames a piece of work takes depends on the machine's speed.
  const base::Clock* clock = &base::steady_clock();
  // "idle[:S]": when to stop waiting while the program says it is busy.
  std::optional<base::Instant> idle_until;
  // Set by the program every frame before next_step: work is running whose
  // end a script waits for (an export, a check).
  bool busy = false;
  // "until:STATE[,S]": the state waited for and when to give up on it.
  std::string until;
  base::Instant until_deadline{};
  // Set by the program every frame before next_step while `until` is set:
  // whether the state holds; nothing for a state it does not know.
  std::optional<bool> state_holds;
  uint32_t held_frames = 0; // frames in a row the state has held
  QaSay say = say_on_stderr;

  // Reads the --qa text: "@FILE" names a UTF-8 file (unreadable: "qa: cannot
  // read {}: {}" and the one step "quit"), anything else is the script.
  static QaScript from_argument(std::optional<std::string_view> text, QaSay say = say_on_stderr);
  bool active() const { return steps.has_value(); }
};

// Lines trimmed, "#" lines dropped, split at ";", pieces trimmed, empty
// pieces dropped.
std::vector<std::string> split_steps(std::string_view script);

// The numbers of an argument: pieces between "," that read as 32-bit floats.
std::vector<float> argument_numbers(std::string_view argument);

// The input for this frame (the raw-input hook): the oldest batch, then
// everything pending.
InputBatch take_frame_input(QaScript& script);

// What the frame's step slot gives.
struct QaIdle {};
struct QaClose {};
struct QaRun {
  std::string step;
};
using QaTick = std::variant<QaIdle, QaClose, QaRun>;

// How long "idle" and "until" wait at most: long enough that only a hang
// reaches it, on a machine as busy as any.
inline constexpr std::chrono::seconds kStateWaitLimit{300};
// Frames in a row a state must hold before "until" lets the script go on,
// so that work started in the frame before (a click's job, a seek) is seen.
inline constexpr uint32_t kStateHeldFrames = 3;

// The schedule, once per frame after everything else: a screenshot being
// waited for (abandoned after 240 frames), the first 15 frames, queued
// input, waits, an "idle" wait while the program is busy and an "until"
// wait for a state hold the next step back; after the last step the window
// closes. A step that runs is echoed as "qa: {step}".
QaTick next_step(QaScript& script, uint32_t frame_count);

// Carries out one step as far as this module can: queues its input, sets
// the waits, reports unknown commands and keys, and gives what the program
// must do.
QaAction perform_step(QaScript& script, std::string_view step);

// The answer to a requested screenshot: RGBA pixels, saved under `file` in
// the format of its extension. Says "qa: shot {}" or "qa: screenshot
// failed: {}" (with `failure`, the window's reason for having no pixels,
// when it gave one) and ends the wait.
void finish_shot(QaScript& script, const std::string& file, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& rgba, std::string_view failure = {});

} // namespace tavlio::qa
