// "events.jsonl": the mouse and keyboard log of a recording, one compact
// JSON object per line. Its tags and names are lower-case ("move",
// "resize_nwse") and its keys follow their own rules: the tag may stand
// anywhere, unknown keys are ignored, an absent picture number is left out.
#pragma once

#include "error.h"
#include "json.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlio {

enum class MouseButton { Left, Right, Middle };

enum class CursorKind {
  Arrow,
  Text,
  Hand,
  Wait,
  Cross,
  ResizeH,
  ResizeV,
  ResizeNwse,
  ResizeNesw,
  Move,
  NotAllowed,
  Hidden,
  Other, // its picture, when captured, is "cursors/{image}.png"
};

// The kinds of log entry, named as Event::Move and so on. Times are
// microseconds of recording time; positions are pixels relative to the
// capture origin.
namespace event {
struct Move {
  int64_t t = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Move&) const = default;
};
struct Cursor {
  int64_t t = 0;
  CursorKind kind = CursorKind::Arrow;
  std::optional<uint32_t> image; // only with CursorKind::Other
  bool operator==(const Cursor&) const = default;
};
struct Down {
  int64_t t = 0;
  int32_t x = 0;
  int32_t y = 0;
  MouseButton b = MouseButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  int64_t t = 0;
  int32_t x = 0;
  int32_t y = 0;
  MouseButton b = MouseButton::Left;
  bool operator==(const Up&) const = default;
};
struct Shortcut {
  int64_t t = 0;
  std::string keys; // "Ctrl+Shift+S"
  bool operator==(const Shortcut&) const = default;
};
struct Typing {
  int64_t t = 0;
  bool operator==(const Typing&) const = default;
};
struct Pause {
  int64_t t = 0;
  bool operator==(const Pause&) const = default;
};
struct Resume {
  int64_t t = 0;
  bool operator==(const Resume&) const = default;
};
} // namespace event

// One entry of the log.
struct Event {
  using Move = event::Move;
  using Cursor = event::Cursor;
  using Down = event::Down;
  using Up = event::Up;
  using Shortcut = event::Shortcut;
  using Typing = event::Typing;
  using Pause = event::Pause;
  using Resume = event::Resume;

  using Kind = std::variant<Move, Cursor, Down, Up, Shortcut, Typing, Pause, Resume>;
  Kind value;

  Event() = default;
  template <typename K, typename = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  Event(K&& kind) : value(std::forward<K>(kind)) {}

  // The time of whichever kind this is.
  int64_t t() const {
    return std::visit([](const auto& k) { return k.t; }, value);
  }
  template <typename K> bool is() const { return std::holds_alternative<K>(value); }
  template <typename K> const K* as() const { return std::get_if<K>(&value); }
  bool operator==(const Event&) const = default;
};

// The lower-case names of the log ("left", "resize_nwse").
std::string_view mouse_button_name(MouseButton b);
std::string_view cursor_kind_name(CursorKind k);

// One line of the log, ending in a single line feed.
std::string event_line(const Event& event);

// The most characters of a key label read from the log: more than any frame
// draws (a label is cut to what fits across the output, and no drawn text
// shows more than 4000 characters), and a label of megabytes would
// otherwise be copied into the plan of every frame it shows in.
inline constexpr size_t kMaxKeyLabelChars = 4000;

// Reads one line (without its line feed) as an event, or nothing. A key
// label is cut after kMaxKeyLabelChars characters.
std::optional<Event> parse_event_line(std::string_view line);

// Writes each event as one line into `sink`; stops at the first failure.
// Does not flush.
base::Status write_event_lines(std::FILE* sink, std::span<const Event> events);

// Writes the events to folder/"events.jsonl" through a temporary file
// renamed over it.
base::Status save_events(const std::filesystem::path& folder, std::span<const Event> events);

// A cursor over the lines of the log's text.
struct EventLines {
  std::string_view text;
  size_t pos = 0;
};

// The next line that reads as an event; bad lines are passed over silently.
std::optional<Event> next_event_line(EventLines& lines);

// Every event of the text in file order (not sorted).
std::vector<Event> parse_event_lines(std::string_view text);

} // namespace tavlio

// An event as one JSON object by the log's own rules.
template <> struct base::json::Codec<tavlio::Event> {
  static Status read(Reader& r, tavlio::Event& out);
  static void write(Writer& w, const tavlio::Event& event);
};
