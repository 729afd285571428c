/*
 * Asks the X server which monitors and windows it shows and where they lie in root coordinates.
 * Monitor lists come from a replaceable source kept behind a mutex, with the X11 one as the
 * default. Window listing takes the window manager's client list, or the root's children without
 * one, drops what a user would not pick, and measures the rest with the same frame helper that
 * serves the single-window queries. The X11 queries open a connection of their own, apart from
 * window_frame_on, which works on its caller's. Exceptions are turned into error results before
 * they leave the listing functions.
 */
#include "platform/desktop.h"

#include "platform/x11.h"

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
    // Without RandR the list stays empty and the whole-screen fallback below takes over.
    if (XRRQueryExtension(d, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(d, connection->root(), True, &count);
      for (int i = 0; i < count; ++i) {
        Monitor m;
        char* name = info[i].name != None ? XGetAtomName(d, info[i].name) : nullptr;
        m.name = name != nullptr ? name : "";
        if (name != nullptr) XFree(name);
        m.index = uint32_t(out.size());
        m.left = info[i].x;
        m.top = info[i].y;
        m.right = info[i].x + info[i].width;
        m.bottom = info[i].y + info[i].height;
        // Primary is judged by position: the monitor whose corner is the root's origin. RandR's
        // own primary flag is not read.
        m.primary = m.left == 0 && m.top == 0;
        out.push_back(std::move(m));
      }
      if (info != nullptr) XRRFreeMonitors(info);
    }
    // Comes before the fallback, so that a connection lost during the calls gives an error and not
    // a made-up whole-screen monitor.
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
// Gives a reference to the shared cell, so callers hold source_mutex for as long as they use it.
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
  // The length counts 32-bit units, so at most 4096 items are read. A missing property, one of
  // another type and a failed call all give an empty list, and callers can't tell them apart.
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

std::string window_title(::Display* d, ::Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, x_atom(d, "_NET_WM_NAME"), 0, 1024, False, x_atom(d, "UTF8_STRING"), &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  // Windows without a usable _NET_WM_NAME fall back to the older WM_NAME.
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

bool has_any_atom(const std::vector<unsigned long>& list, std::initializer_list<::Atom> atoms) {
  for (auto a : list)
    for (auto b : atoms)
      if (a == b) return true;
  return false;
}

// A window without a _NET_WM_STATE property counts as not minimised.
bool is_minimised(::Display* d, ::Window w) {
  auto state = long_property(d, w, x_atom(d, "_NET_WM_STATE"), XA_ATOM);
  return has_any_atom(state, {x_atom(d, "_NET_WM_STATE_HIDDEN")});
}

// The client rectangle in root coordinates grown by the frame the window
// manager draws around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
std::optional<Rect> frame_of(::Display* d, ::Window w) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  // Viewable means that the window and all its ancestors are mapped.
  if (attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = None;
  // The attributes give a position relative to the parent, which is often the window manager's
  // frame, so the client's own corner is translated to the root instead.
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  Rect r{x, y, x + attributes.width, y + attributes.height};
  auto extents = long_property(d, w, x_atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
  // A client at (100, 100) of 800x600 with extents 1, 1, 30, 1 becomes left 99, top 70, right 901,
  // bottom 701. Without the property the plain client rectangle stands.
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
    // An error result of the query passes through unchanged; only exceptions are converted.
    return query();
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context(what));
  } catch (...) {
    return base::fail(base::Error("unknown exception").context(what));
  }
}

} // namespace

std::shared_ptr<MonitorSource> x11_monitor_source() { return std::make_shared<X11MonitorSource>(); }

// A null source brings the X11 one back, because list_monitors falls back to it.
void set_monitor_source(std::shared_ptr<MonitorSource> source) {
  std::lock_guard lock(source_mutex);
  installed_source() = std::move(source);
}

base::Result<std::vector<Monitor>> list_monitors() {
  std::shared_ptr<MonitorSource> source;
  {
    // Only the pointer is copied under the lock. The query runs outside it, so a slow source
    // doesn't hold up set_monitor_source, and the copy keeps the source alive if it is replaced
    // meanwhile.
    std::lock_guard lock(source_mutex);
    source = installed_source();
  }
  return without_throwing("list monitors",
                          [&] { return (source ? source : x11_monitor_source())->monitors(); });
}

// Picks the monitor that shares the largest area with the rectangle and gives the shared part
// relative to that monitor's corner. With monitors at x 0..1920 and 1920..3840, both 1080 high, a
// rectangle x 1800..2400, y 100..500 overlaps them by 120x400 and 480x400; the second wins with x
// 0, y 100, 480x400.
std::optional<MonitorArea> monitor_for_rect(const std::vector<Monitor>& monitors, Rect rect) {
  std::optional<MonitorArea> best;
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    int32_t w = std::min(m.right, rect.right) - std::max(m.left, rect.left);
    int32_t h = std::min(m.bottom, rect.bottom) - std::max(m.top, rect.top);
    // Clamped before multiplying, or two negative overlaps would give a positive area. The product
    // is 64-bit so that large sizes don't overflow.
    int64_t area = int64_t(std::max(w, 0)) * int64_t(std::max(h, 0));
    // On equal areas the later monitor in the list replaces the earlier one.
    if (area == 0 || area < best_area) continue;
    best_area = area;
    best =
        MonitorArea{m.index, std::max(m.left, rect.left) - m.left, std::max(m.top, rect.top) - m.top, w, h};
  }
  return best;
}

std::optional<MonitorArea> monitor_for_rect(Rect rect) {
  auto monitors = list_monitors();
  // A failed listing looks the same to the caller as a rectangle outside every monitor.
  if (!monitors) return std::nullopt;
  return monitor_for_rect(*monitors, rect);
}

namespace {
base::Result<std::vector<WindowInfo>> windows_now() {
  auto connection = TRY_CTX(XConnection::open(), "list windows");
  ::Display* d = connection->display();
  ::Window root = connection->root();
  auto clients = long_property(d, root, x_atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  // An empty client list is taken to mean that no window manager is running.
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
  const std::initializer_list<::Atom> skipped_types = {
      x_atom(d, "_NET_WM_WINDOW_TYPE_DOCK"),        x_atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP"),
      x_atom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR"),     x_atom(d, "_NET_WM_WINDOW_TYPE_MENU"),
      x_atom(d, "_NET_WM_WINDOW_TYPE_UTILITY"),     x_atom(d, "_NET_WM_WINDOW_TYPE_SPLASH"),
      x_atom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION")};
  std::vector<WindowInfo> out;
  for (auto w : clients) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    if (!managed && attributes.override_redirect) continue; // menus and tooltips
    auto types = long_property(d, w, x_atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    // One skipped type anywhere in the window's list is enough to drop it, even next to a normal
    // one.
    if (has_any_atom(types, skipped_types)) continue;
    if (is_minimised(d, w)) continue;
    std::string title = window_title(d, w);
    if (title.empty()) continue;
    auto frame = frame_of(d, w);
    // The smallest size is measured with the frame included; exactly 80x60 still passes.
    if (!frame || frame->right - frame->left < 80 || frame->bottom - frame->top < 60) continue;
    out.push_back(WindowInfo{std::move(title), frame->left, frame->top, frame->right, frame->bottom, w});
  }
  connection->take_error(); // windows that vanished meanwhile are simply skipped
  TRY_STATUS_CTX(connection->check_alive(), "list windows");
  return out;
}
} // namespace

base::Result<std::vector<WindowInfo>> list_windows() { return without_throwing("list windows", windows_now); }

// Leaves X errors raised by a vanished window to the owner of the connection; window_frame
// collects them itself after the call.
std::optional<Rect> window_frame_on(::Display* d, uint64_t window) {
  if (is_minimised(d, ::Window(window))) return std::nullopt;
  return frame_of(d, ::Window(window));
}

std::optional<Rect> window_frame(uint64_t window) {
  // The return type is spelled out because the body returns both an error, through TRY, and a
  // plain optional.
  auto frame = without_throwing("window frame", [&]() -> base::Result<std::optional<Rect>> {
    auto connection = TRY(XConnection::open());
    auto r = window_frame_on(connection->display(), window);
    connection->take_error();
    return r;
  });
  return frame ? *frame : std::nullopt;
}

} // namespace tavlio::platform
