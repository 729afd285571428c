// One X11 connection per user (capture, input, desktop queries), opened so
// that protocol errors and a lost server become error values instead of
// ending the process. Internal to the platform layer.
#pragma once

#include "error.h"
#include "platform/desktop/desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// Xlib's `Status` macro would shadow base::Status below.
#undef Status
#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace tavlio::platform {

class XConnection {
public:
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Opens $DISPLAY; "cannot open the X display {name}" when it is unset or
  // nobody answers.
  static base::Result<std::unique_ptr<XConnection>> open();

  ::Display* display() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  // The server went away: every later call on this connection is void.
  bool lost() const { return lost_.load(); }
  base::Status check_alive() const;

  // Protocol errors of calls made since the last `take_error` (the first
  // one wins); 0 when none. Call XSync first to catch asynchronous ones.
  int take_error();
  // Puts the handler that makes protocol errors values back: GLFW 3.3 sets
  // Xlib's own, which ends the process, after some of its calls.
  static void catch_errors();

private:
  XConnection() = default;
  ::Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
  friend struct XConnectionAccess;
};

// The visible frame of a window (see window_frame) on a given connection.
std::optional<Rect> window_frame_on(::Display* display, uint64_t window);

// An atom by name (created when missing).
::Atom x_atom(::Display* display, const char* name);

} // namespace tavlio::platform
