/*
 * Lists the monitors and the windows a user could pick, with positions in root coordinates and
 * titles cleaned for display. Monitors come from a replaceable source behind a mutex, the X11 one
 * by default. For windows, the client list or the root's children pass through filters for type,
 * state, desktop, title and size, and the frame helper that measures them also serves the
 * single-window queries. Titles from either name property go through the same UTF-8 decoder and
 * length limit. Exceptions become error results before they leave the listing functions.
 */
#include "platform/desktop/desktop.h"

#include "platform/desktop/x11.h"

#include <algorithm>
#include <mutex>

namespace tavlio::platform {

namespace {

class X11MonitorSource : public MonitorSource {
public:
  base::Result<std::vector<Monitor>> monitors() override {
    auto connection = TRY_CTX(XConnection::open(), "list monitors");
    ::Display* d = connection->display();
    std::vector<Monitor> out;
    int event_base = 0, error_base = 0;
    // When RandR is absent nothing is added here, and the fallback further down describes the
    // screen.
    if (XRRQueryExtension(d, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(d, connection->root(), True, &count);
      for (int i = 0; i < count; ++i) {
        Monitor m;
        char* name = info[i].name != None ? XGetAtomName(d, info[i].name) : nullptr;
        m.name = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        // Counts the entries of this list, so the index is a position in the result and no RandR
        // identifier.
        m.index = uint32_t(out.size());
        m.left = info[i].x;
        m.top = info[i].y;
        m.right = info[i].x + info[i].width;
        m.bottom = info[i].y + info[i].height;
        // Decided by position alone: the monitor at the root's origin is primary, whatever RandR
        // marks as such.
        m.primary = m.left == 0 && m.top == 0;
        out.push_back(std::move(m));
      }
      if (info != nullptr) XRRFreeMonitors(info);
    }
    // Has to run before the empty check, or a lost connection would pass for a screen without
    // RandR monitors.
    TRY_STATUS_CTX(connection->check_alive(), "list monitors");
    if (out.empty()) {
      // No RandR monitors: the whole screen is the one monitor.
      Monitor m;
      m.name = "screen";
      m.right = DisplayWidth(d, DefaultScreen(d));
      m.bottom = DisplayHeight(d, DefaultScreen(d));
      m.primary = true;
      out.push_back(m);
    }
    return out;
  }
};

std::mutex source_mutex;
// The reference is to shared state: source_mutex must be held while it is read or assigned.
std::shared_ptr<MonitorSource>& installed_source() {
  static std::shared_ptr<MonitorSource> source;
  return source;
}

// A property of 32-bit items (X gives them as longs).
std::vector<unsigned long> long_property(::Display* d, ::Window w, ::Atom property, ::Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // At most 4096 items are read. Absent, wrongly typed and unreadable properties all come back as
  // an empty list, which the callers treat as "not set".
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

// The code point starting at raw[i] and its length; none when the bytes
// there are no valid UTF-8 (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view raw, size_t i) {
  const auto b = static_cast<unsigned char>(raw[i]);
  // The leading bits of the first byte give the length. Zero marks a byte that can't start a
  // character, such as a stray continuation byte, and a sequence running past the end is refused
  // too.
  const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > raw.size()) return std::nullopt;
  // Keeps the payload bits of the first byte; each continuation byte then adds six. E2 82 AC goes
  // from 0x2 to 0x82 to 0x20AC, the euro sign.
  char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(raw[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // Indexed by length: the lowest code point that needs that many bytes. C0 80 decodes to 0, which
  // is below 0x80, and is refused as overlong.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return std::pair{c, length};
}

// Steps from character to character by the decoded length; an empty string counts as valid.
bool is_utf8(std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    auto c = decode_utf8(raw, i);
    if (!c) return false;
    i += c->second;
  }
  return true;
}

std::string window_title(::Display* d, ::Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The limit of 1024 counts four-byte units, so 4096 bytes of the name are read at most. A cut
  // inside a character is dealt with by listed_title.
  if (XGetWindowProperty(d, w, x_atom(d, "_NET_WM_NAME"), 0, 1024, False, x_atom(d, "UTF8_STRING"), &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    // WM_NAME in whatever encoding the client stored it (STRING is Latin-1).
    XTextProperty property{};
    if (XGetWMName(d, w, &property) && property.value != nullptr) {
      const std::string_view bytes(reinterpret_cast<const char*>(property.value), property.nitems);
      char** list = nullptr;
      int items = 0;
      // STRING is Latin-1, but many programs store UTF-8 in it: bytes that
      // read as UTF-8 are taken as such.
      if (property.encoding == XA_STRING && property.format == 8 && is_utf8(bytes)) {
        title.assign(bytes);
      } else if (Xutf8TextPropertyToTextList(d, &property, &list, &items) >= Success && list != nullptr) {
        // A positive result of the conversion is the number of characters it could not convert,
        // and the text is still usable; only negative values are failures. Just the first string
        // of the list is taken.
        if (items > 0 && list[0] != nullptr) title = list[0];
        XFreeStringList(list);
      }
      XFree(property.value);
    }
  }
  // Both sources pass through here, so even a _NET_WM_NAME with broken bytes leaves as valid UTF-8
  // of limited length.
  return listed_title(title);
}

bool has_any_atom(const std::vector<unsigned long>& list, std::initializer_list<::Atom> atoms) {
  for (auto a : list)
    for (auto b : atoms)
      if (a == b) return true;
  return false;
}

bool is_minimised(::Display* d, ::Window w) {
  auto state = long_property(d, w, x_atom(d, "_NET_WM_STATE"), XA_ATOM);
  return has_any_atom(state, {x_atom(d, "_NET_WM_STATE_HIDDEN")});
}

// The client rectangle in root coordinates grown by the frame the window
// manager draws around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
std::optional<Rect> frame_of(::Display* d, ::Window w) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  // Turns away unmapped windows and those with an unmapped ancestor.
  if (attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = None;
  // Under a window manager that wraps clients in frames, the x and y in the attributes are
  // relative to that frame, so the corner is asked for in root coordinates.
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  Rect r{x, y, x + attributes.width, y + attributes.height};
  auto extents = long_property(d, w, x_atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
  // Anything but four values is ignored and the bare client rectangle is given. With extents 5, 5,
  // 25, 5 a client at (200, 100) of 400x300 gives left 195, top 75, right 605, bottom 405.
  if (extents.size() == 4) {
    r.left -= int32_t(extents[0]);
    r.right += int32_t(extents[1]);
    r.top -= int32_t(extents[2]);
    r.bottom += int32_t(extents[3]);
  }
  return r;
}

// Runs a query and turns an exception escaping it (an installed source's,
// or memory running out) into the error of `what`.
template <typename F> auto without_throwing(const char* what, F&& query) -> decltype(query()) {
  try {
    return query();
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context(what));
  } catch (...) {
    return base::fail(base::Error("unknown exception").context(what));
  }
}

} // namespace

std::shared_ptr<MonitorSource> x11_monitor_source() { return std::make_shared<X11MonitorSource>(); }

// Passing null returns to the X11 source; a listing already under way finishes with the source it
// copied.
void set_monitor_source(std::shared_ptr<MonitorSource> source) {
  std::lock_guard lock(source_mutex);
  installed_source() = std::move(source);
}

base::Result<std::vector<Monitor>> list_monitors() {
  std::shared_ptr<MonitorSource> source;
  {
    std::lock_guard lock(source_mutex);
    // Copied under the lock but used after it, so a source may take its time, or even call
    // set_monitor_source, without blocking on this mutex.
    source = installed_source();
  }
  return without_throwing("list monitors",
                          [&] { return (source ? source : x11_monitor_source())->monitors(); });
}

std::optional<MonitorArea> monitor_for_rect(const std::vector<Monitor>& monitors, Rect rect) {
  std::optional<MonitorArea> best;
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    int32_t w = std::min(m.right, rect.right) - std::max(m.left, rect.left);
    int32_t h = std::min(m.bottom, rect.bottom) - std::max(m.top, rect.top);
    // Each side is clamped to zero first: a rectangle beyond a corner has two negative overlaps,
    // whose product would look like a real area.
    int64_t area = int64_t(std::max(w, 0)) * int64_t(std::max(h, 0));
    // Only a smaller area is passed over, so of two equal ones, as with mirrored monitors, the
    // last listed wins.
    if (area == 0 || area < best_area) continue;
    best_area = area;
    // The offset is counted from the monitor's own corner. For a monitor at x 1920..3840 and a
    // rectangle x 2000..4000, x is 80 and the width 1840.
    best =
        MonitorArea{m.index, std::max(m.left, rect.left) - m.left, std::max(m.top, rect.top) - m.top, w, h};
  }
  return best;
}

std::optional<MonitorArea> monitor_for_rect(Rect rect) {
  auto monitors = list_monitors();
  if (!monitors) return std::nullopt;
  return monitor_for_rect(*monitors, rect);
}

namespace {
base::Result<std::vector<WindowInfo>> windows_now() {
  auto connection = TRY_CTX(XConnection::open(), "list windows");
  ::Display* d = connection->display();
  ::Window root = connection->root();
  auto clients = long_property(d, root, x_atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  // Also decides below whether override-redirect windows are dropped, since the root's children
  // include menus that a client list would not.
  bool managed = !clients.empty();
  if (!managed) {
    // No window manager: the root's children, bottom to top.
    ::Window root_return = None, parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root_return, &parent, &children, &count) && children != nullptr) {
      clients.assign(children, children + count);
      XFree(children);
    }
  }
  const ::Atom type_normal = x_atom(d, "_NET_WM_WINDOW_TYPE_NORMAL");
  const ::Atom type_dialog = x_atom(d, "_NET_WM_WINDOW_TYPE_DIALOG");
  // Holds the unwanted types as well, because they must be recognised to decide. A window listing
  // UTILITY before NORMAL is a utility and is dropped; were UTILITY left out here, the loop would
  // go on to NORMAL and keep it.
  const std::initializer_list<::Atom> known_types = {type_normal,
                                                     type_dialog,
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_DOCK"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_MENU"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_UTILITY"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_SPLASH"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_COMBO"),
                                                     x_atom(d, "_NET_WM_WINDOW_TYPE_DND")};
  const ::Atom hidden = x_atom(d, "_NET_WM_STATE_HIDDEN");
  const ::Atom skip_taskbar = x_atom(d, "_NET_WM_STATE_SKIP_TASKBAR");
  const ::Atom wm_desktop = x_atom(d, "_NET_WM_DESKTOP");
  // Empty when the window manager doesn't publish it, and then no window is dropped for its
  // desktop.
  auto current = long_property(d, root, x_atom(d, "_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  std::vector<WindowInfo> out;
  for (auto w : clients) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    if (!managed && attributes.override_redirect) continue; // menus and tooltips
    // The types are listed in order of preference: the first one known
    // decides; none known (or none given) means NORMAL.
    ::Atom type = type_normal;
    for (auto t : long_property(d, w, x_atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM))
      if (has_any_atom({t}, known_types)) {
        type = ::Atom(t);
        break;
      }
    if (type != type_normal && type != type_dialog) continue;
    auto state = long_property(d, w, x_atom(d, "_NET_WM_STATE"), XA_ATOM);
    // Minimised windows and those that ask to stay off the taskbar are not offered.
    if (has_any_atom(state, {hidden, skip_taskbar})) continue;
    auto desktop = long_property(d, w, wm_desktop, XA_CARDINAL);
    // 0xFFFFFFFF means "on all desktops". The mask makes the test hold even if the 32-bit value
    // was sign-extended into a 64-bit long. Otherwise a window on desktop 1 is dropped while
    // desktop 0 is current.
    if (!desktop.empty() && !current.empty() && (desktop[0] & 0xffffffffUL) != 0xffffffffUL &&
        desktop[0] != current[0])
      continue;
    std::string title = window_title(d, w);
    if (title.empty()) continue;
    auto frame = frame_of(d, w);
    // Also catches a window that vanished or was unmapped since the check above. The limits apply
    // to the size with its frame.
    if (!frame || frame->right - frame->left < 80 || frame->bottom - frame->top < 60) continue;
    out.push_back(WindowInfo{std::move(title), frame->left, frame->top, frame->right, frame->bottom, w});
  }
  connection->take_error(); // windows that vanished meanwhile are simply skipped
  TRY_STATUS_CTX(connection->check_alive(), "list windows");
  return out;
}
} // namespace

base::Result<std::vector<WindowInfo>> list_windows() { return without_throwing("list windows", windows_now); }

std::optional<Rect> window_frame_on(::Display* d, uint64_t window) {
  // Minimised windows give nothing here, just as they are absent from the list.
  if (is_minimised(d, ::Window(window))) return std::nullopt;
  return frame_of(d, ::Window(window));
}

std::optional<Rect> window_frame(uint64_t window) {
  auto frame = without_throwing("window frame", [&]() -> base::Result<std::optional<Rect>> {
    auto connection = TRY(XConnection::open());
    auto r = window_frame_on(connection->display(), window);
    connection->take_error();
    return r;
  });
  // Failure to connect and a window without a visible frame both give an empty result.
  return frame ? *frame : std::nullopt;
}

// Gives the longest beginning of the text that fits max_title_units, with undecodable bytes
// replaced. Length is counted in UTF-16 units, not in bytes or characters.
std::string listed_title(std::string_view raw) {
  std::string out;
  size_t units = 0;
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = decode_utf8(raw, i);
    // Code points from 0x10000 up take a surrogate pair in UTF-16 and cost two units; a
    // replacement character costs one.
    const size_t need = c && c->first >= 0x10000 ? 2 : 1;
    // Stops at the first character that doesn't fit. With one unit left, an emoji is dropped
    // whole, and a shorter character after it is not pulled forward.
    if (units + need > max_title_units) break;
    units += need;
    if (c) {
      out += raw.substr(i, c->second);
      i += c->second;
    } else {
      out += "\xEF\xBF\xBD"; // one replacement per bad byte
      // Moves on by a single byte, so decoding picks up again at the next valid character: the
      // bytes 61 FF 62 give "a", a replacement and "b".
      ++i;
    }
  }
  return out;
}

} // namespace tavlio::platform
