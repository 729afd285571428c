/*
 * Logs pointer, button, key, cursor and pause events of a recording until `stop` is set.
 * record_input takes raw events from the X server, stamps them with the media time and passes them
 * to InputLog, which remembers the last position, shape and held keys and drops what brings
 * nothing new. After each batch of events it also polls the pointer, and the cursor if it may have
 * changed. LiveFile appends new events to disk about once a second, while the full list is sorted
 * and returned at the end. Positions are relative to the shared origin, read afresh for each one,
 * so a moving crop is followed.
 */
#include "platform/capture/input.h"

#include "fileio.h"
#include "log.h"
#include "platform/capture/capture.h"
#include "platform/desktop/x11.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace tavlio::platform {

namespace {
auto log() { return base::logger("tavlio::platform::input"); }
} // namespace

std::optional<std::string> key_name(uint64_t keysym) {
  switch (keysym) {
  case XK_BackSpace:
    return "Backspace";
  case XK_Tab:
  case XK_ISO_Left_Tab:
    return "Tab";
  case XK_Return:
  case XK_KP_Enter:
    return "Enter";
  case XK_Escape:
    return "Esc";
  case XK_space:
    return "Space";
  case XK_Prior:
    return "PageUp";
  case XK_Next:
    return "PageDown";
  case XK_End:
    return "End";
  case XK_Home:
    return "Home";
  case XK_Left:
    return "Left";
  case XK_Up:
    return "Up";
  case XK_Right:
    return "Right";
  case XK_Down:
    return "Down";
  case XK_Insert:
    return "Insert";
  case XK_Delete:
    return "Delete";
  }
  // The F keysyms are consecutive, so XK_F5 - XK_F1 + 1 gives "F5".
  if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("F{}", keysym - XK_F1 + 1);
  return std::nullopt;
}

// The modifier order is fixed, so one combination gives one text whatever order the keys went down
// in.
std::string key_combo(bool ctrl, bool alt, bool shift, bool win, std::string_view key) {
  std::string s;
  if (ctrl) s += "Ctrl+";
  if (alt) s += "Alt+";
  if (shift) s += "Shift+";
  if (win) s += "Win+";
  s += key;
  return s;
}

KeyRole key_role(uint64_t keysym) {
  switch (keysym) {
  case XK_Shift_L:
  case XK_Shift_R:
    return KeyRole::Shift;
  case XK_Control_L:
  case XK_Control_R:
    return KeyRole::Ctrl;
  case XK_Alt_L:
  case XK_Alt_R:
  case XK_Meta_L:
  case XK_Meta_R:
    return KeyRole::Alt;
  case XK_Super_L:
  case XK_Super_R:
  case XK_Hyper_L:
  case XK_Hyper_R:
    return KeyRole::Win;
  // A role of their own keeps these keys from being logged as typing and from counting as Ctrl,
  // Alt, Shift or Win in a shortcut.
  case XK_ISO_Level3_Shift:
  case XK_Mode_switch:
  case XK_ISO_Level5_Shift:
    return KeyRole::OtherModifier;
  }
  return KeyRole::Plain;
}

// The opening Move at time 0 gives the log a position before anything happens.
InputLog::InputLog(int32_t x, int32_t y) : last_x_(x), last_y_(y) { events.push_back(Event::Move{0, x, y}); }

// Records the key as down without logging it. Its auto-repeat is then dropped by key(), and a
// modifier held since before the start still counts in shortcuts.
void InputLog::mark_held(uint32_t keycode, uint64_t keysym) {
  if (keycode > 255) return;
  key_down_[keycode] = true;
  key_roles_[keycode] = key_role(keysym);
}

// Looks through all keys instead of keeping one flag per role: with both Ctrl keys down, releasing
// one leaves Ctrl held. The role of a released key stays in the table but is ignored.
bool InputLog::held(KeyRole role) const {
  for (size_t k = 0; k < 256; ++k)
    if (key_down_[k] && key_roles_[k] == role) return true;
  return false;
}

// Meant to be called with the current state on every round; only a change is logged.
void InputLog::pause_flag(int64_t t, bool paused) {
  if (paused == last_pause_) return;
  last_pause_ = paused;
  if (paused)
    events.push_back(Event::Pause{t});
  else
    events.push_back(Event::Resume{t});
}

void InputLog::motion(int64_t t, int32_t x, int32_t y, bool paused) {
  if (paused) return;
  // Thins the motion to one Move per 4 ms: after a Move at 10000 µs, one at 13000 is dropped and
  // one at 14000 is logged. A dropped position is not remembered, so poll_position can still log
  // it.
  if ((x == last_x_ && y == last_y_) || t - last_move_t_ < 4000) return;
  events.push_back(Event::Move{t, x, y});
  last_x_ = x;
  last_y_ = y;
  last_move_t_ = t;
}

void InputLog::button(int64_t t, int32_t x, int32_t y, MouseButton b, bool down, bool paused) {
  if (paused) return;
  // The press must happen where the pointer is, so a position that motion() dropped is logged
  // first, whatever the 4 ms limit says.
  if (x != last_x_ || y != last_y_) events.push_back(Event::Move{t, x, y});
  if (down)
    events.push_back(Event::Down{t, x, y, b});
  else
    events.push_back(Event::Up{t, x, y, b});
  last_x_ = x;
  last_y_ = y;
}

void InputLog::key(int64_t t, uint32_t keycode, uint64_t keysym, bool down, bool paused) {
  if (keycode > 255) return;
  // Releases and presses update the key table even during a pause; otherwise a modifier let go
  // while paused would seem held after it.
  if (!down) {
    key_down_[keycode] = false;
    return;
  }
  if (key_down_[keycode]) return; // auto-repeat
  key_down_[keycode] = true;
  KeyRole role = key_role(keysym);
  key_roles_[keycode] = role;
  if (paused || role != KeyRole::Plain) return;
  bool ctrl = held(KeyRole::Ctrl), alt = held(KeyRole::Alt), shift = held(KeyRole::Shift),
       win = held(KeyRole::Win);
  auto name = key_name(keysym);
  // Shift alone does not lead here: Shift with a letter is ordinary typing.
  if (ctrl || alt || win) {
    if (name) {
      events.push_back(Event::Shortcut{t, key_combo(ctrl, alt, shift, win, *name)});
      return;
    }
    // Letters are logged in upper case whatever the keysym's case, so Ctrl with XK_a gives
    // "Ctrl+A". Other unnamed symbols leave `c` at 0 and fall through to Typing.
    char c = 0;
    if (keysym >= XK_0 && keysym <= XK_9) c = char('0' + (keysym - XK_0));
    if (keysym >= XK_a && keysym <= XK_z) c = char('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z) c = char('A' + (keysym - XK_A));
    if (c != 0) {
      events.push_back(Event::Shortcut{t, key_combo(ctrl, alt, shift, win, std::string(1, c))});
      return;
    }
  }
  // Typing carries a time but not the key. Named keys other than Space are logged even without a
  // modifier, as "Enter" or "Shift+Tab"; Ctrl, Alt and Win are ruled out by now for a named key.
  if (!name || *name == "Space")
    events.push_back(Event::Typing{t});
  else
    events.push_back(Event::Shortcut{t, key_combo(false, false, shift, false, *name)});
}

// Has no 4 ms limit, so it logs the resting place of a movement. It also logs a Move when the
// pointer stands still but the origin has moved under it.
void InputLog::poll_position(int64_t t, int32_t x, int32_t y) {
  if (x == last_x_ && y == last_y_) return;
  events.push_back(Event::Move{t, x, y});
  last_x_ = x;
  last_y_ = y;
  last_move_t_ = t;
}

void InputLog::poll_shape(int64_t t, const PointerShape& shape) {
  if (last_shape_ && *last_shape_ == shape) return;
  events.push_back(Event::Cursor{t, shape.kind, shape.image});
  last_shape_ = shape;
}

namespace {

int64_t micros(RecorderState& state) { return media_now(state) / 10; }

// The keyboard's active group (the layout the user types in now), followed
// through the server's state events.
struct KeyboardGroup {
  int event_base = -1; // XKB's, or -1 without it
  int group = 0;
  explicit KeyboardGroup(::Display* d) {
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor)) {
      event_base = -1;
      return;
    }
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    // The events report changes only, so the group in force at the start has to be asked for.
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group = state.group;
  }
  // True when the event was XKB's.
  bool take(const XEvent& event) {
    // XKB events share one event type; the kind is in xkb_type.
    if (event_base < 0 || event.type != event_base) return false;
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbStateNotify) group = xkb.state.group;
    return true;
  }
  // The key's unshifted symbol in the active group (a key the group does not
  // define takes one of its groups as the keymap says).
  KeySym symbol(::Display* d, unsigned keycode) const {
    // The lookup state has no modifiers, so Shift+A yields XK_a and InputLog adds the Shift from
    // its own key table.
    unsigned modifiers = 0;
    KeySym sym = NoSymbol;
    if (!XkbLookupKeySym(d, KeyCode(keycode), XkbBuildCoreState(0, group), &modifiers, &sym)) return NoSymbol;
    return sym;
  }
};

// The live copy of "events.jsonl": each second the events logged since the
// last write, sorted by time; failures are ignored.
struct LiveFile {
  std::FILE* file = nullptr;
  size_t written = 0;
  explicit LiveFile(const std::filesystem::path& path) {
    // Made in the recorder's fresh folder: a name already there is never
    // opened (and the live copy is then left out).
    auto made = base::NewFile::create(path, base::Creation::Exclusive);
    if (!made) {
      log()->warn("live events: {}: {}", path.string(), made.error().line());
      return;
    }
    // The stream gets a descriptor of its own, so fclose and the owner of `made` do not close the
    // same one.
    const int fd = ::fcntl(made->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) file = ::fdopen(fd, "wb");
    // A failed fdopen leaves the descriptor open, so it is closed by hand.
    if (file == nullptr && fd >= 0) ::close(fd);
    if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, 8192);
  }
  ~LiveFile() {
    if (file != nullptr) std::fclose(file);
  }
  // `written` is an index into the log, so the caller must pass the same list each time and only
  // append to it. With 100 written and 120 logged, the last 20 go out.
  void write_new(const std::vector<Event>& events) {
    if (file == nullptr || written >= events.size()) return;
    // Sorts a copy, because reordering the log itself would upset that index.
    std::vector<Event> batch(events.begin() + long(written), events.end());
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Event& a, const Event& b) { return a.t() < b.t(); });
    (void)write_event_lines(file, batch);
    std::fflush(file);
    written = events.size();
  }
};

} // namespace

namespace {

// Whether the server has the input extension and answered for it. libXi
// keeps the version its first call asks for, and XIQueryVersion reads it
// unchecked: a server gone before it answered crashes the process. The old
// query keeps it too and says whether the answer came.
bool input_extension_answers(Display* d, int& opcode) {
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base)) return false;
  XExtensionVersion* version = XGetExtensionVersion(d, "XInputExtension");
  const bool answered =
      version != nullptr && version != reinterpret_cast<XExtensionVersion*>(NoSuchExtension);
  // NoSuchExtension is a marker value and not an allocation, so it must not reach XFree.
  if (answered) XFree(version);
  return answered;
}

} // namespace

InputCapture record_input(const std::filesystem::path& events_path,
                          std::shared_ptr<std::atomic<uint64_t>> origin,
                          std::shared_ptr<RecorderState> state) {
  auto relative = [&](int32_t x, int32_t y) {
    // One load gives both halves, so x and y come from the same origin: a pointer at (1000, 500)
    // with origin (800, 300) becomes (200, 200).
    uint64_t o = origin->load();
    return std::pair<int32_t, int32_t>{x - origin_x(o), y - origin_y(o)};
  };

  auto opened = XConnection::open();
  if (!opened) {
    log()->warn("input unavailable: {}", opened.error().line());
    InputLog input(0, 0);
    LiveFile live(events_path);
    // Without a connection the log still keeps the pauses, checked every 16 ms.
    while (!state->stop.load()) {
      input.pause_flag(micros(*state), state->pause.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return {std::move(input.events), {}};
  }
  XConnection& connection = **opened;
  ::Display* d = connection.display();
  ::Window root = connection.root();

  auto pointer = [&]() -> std::optional<std::pair<int32_t, int32_t>> {
    ::Window r = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (connection.lost() || !XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return relative(rx, ry);
  };

  auto start = pointer().value_or(relative(0, 0));
  InputLog input(start.first, start.second);

  // Keys held now log nothing until pressed again.
  KeyboardGroup group(d);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // The key map holds one bit per keycode, and X keycodes start at 8: keycode 38 is bit 6 of byte
  // 4.
  for (uint32_t kc = 8; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) input.mark_held(kc, group.symbol(d, kc));

  int xi_opcode = 0;
  bool raw = false;
  if (input_extension_answers(d, xi_opcode) && !connection.lost()) {
    int major = 2, minor = 1;
    if (XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask mask{XIAllMasterDevices, int(sizeof mask_bits), mask_bits};
      XISetMask(mask_bits, XI_RawMotion);
      XISetMask(mask_bits, XI_RawButtonPress);
      XISetMask(mask_bits, XI_RawButtonRelease);
      XISetMask(mask_bits, XI_RawKeyPress);
      XISetMask(mask_bits, XI_RawKeyRelease);
      XISelectEvents(d, root, &mask, 1);
      // The selection is only queued by Xlib; the round trip makes the server's error, if there is
      // one, arrive before take_error is asked.
      XSync(d, False);
      raw = connection.take_error() == 0;
    }
  }
  // Recording goes on without the hook: pointer position and cursor shape are still polled, but
  // clicks and keys are not logged.
  if (!raw) log()->warn("input hook unavailable: XInput 2.1 raw events are not offered by the X server");

  CursorPictures cursors(connection);
  // Starts true so that the first unpaused round logs the initial shape.
  bool shape_changed = true;
  XSync(d, False);
  connection.take_error();

  LiveFile live(events_path);
  auto last_write = std::chrono::steady_clock::now();
  bool paused = false;

  while (!state->stop.load()) {
    paused = state->pause.load();
    input.pause_flag(micros(*state), paused);

    auto now = std::chrono::steady_clock::now();
    if (now - last_write >= std::chrono::seconds(1)) {
      last_write = now;
      live.write_new(input.events);
    }

    // A lost connection does not end the loop: pauses and the live file go on until `stop`, and
    // the sleep replaces the wait in poll.
    if (connection.lost()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      continue;
    }
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // Events may already sit in Xlib's queue, where poll on the socket would not see them. The 16
    // ms limit also bounds how late a quiet desktop notices `stop` or a pause.
    if (XPending(d) == 0) ::poll(&pfd, 1, 16);
    while (!connection.lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode &&
          XGetEventData(d, &event.xcookie)) {
        auto* e = static_cast<XIRawEvent*>(event.xcookie.data);
        bool now_paused = state->pause.load();
        int64_t t = micros(*state);
        switch (event.xcookie.evtype) {
        case XI_RawMotion:
          // Raw motion carries device movement and not a desktop position, so the pointer is
          // queried.
          if (auto p = pointer()) input.motion(t, p->first, p->second, now_paused);
          break;
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
          // Other buttons, such as the wheel's 4 and 5, leave this empty and are not logged.
          std::optional<MouseButton> b;
          if (e->detail == 1) b = MouseButton::Left;
          if (e->detail == 2) b = MouseButton::Middle;
          if (e->detail == 3) b = MouseButton::Right;
          if (b)
            if (auto p = pointer())
              input.button(t, p->first, p->second, *b, event.xcookie.evtype == XI_RawButtonPress, now_paused);
          break;
        }
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
          input.key(t, uint32_t(e->detail), group.symbol(d, unsigned(e->detail)),
                    event.xcookie.evtype == XI_RawKeyPress, now_paused);
          break;
        }
        XFreeEventData(d, &event.xcookie);
      } else if (!group.take(event)) {
        // Cursor change notifications, whatever their exact type.
        shape_changed = true;
      }
    }
    connection.take_error();
    // `shape_changed` stays set through a pause, so a cursor that changed meanwhile is logged
    // after it.
    if (paused) continue;

    int64_t t = micros(*state);
    auto p = pointer();
    if (!p) continue;
    input.poll_position(t, p->first, p->second);
    if (shape_changed) {
      if (auto shape = cursors.current()) {
        input.poll_shape(t, *shape);
        // Cleared only after a successful read; a failed one is tried again next round.
        shape_changed = false;
      }
    }
  }

  InputCapture out;
  out.events = std::move(input.events);
  // A stable sort keeps events of equal time in logging order, so the Move that button() adds
  // stays before its Down.
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const Event& a, const Event& b) { return a.t() < b.t(); });
  // Cursor events refer to these pictures by index, so their order must not change.
  out.cursors = std::move(cursors.images);
  return out;
}

} // namespace tavlio::platform
