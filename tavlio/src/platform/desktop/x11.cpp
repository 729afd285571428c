/*
 * Opens X connections and turns Xlib's process-wide error callbacks into state kept for each
 * display. Protocol errors wait in a map under one mutex until take_error collects them, and a
 * broken connection sets its lost_ flag through the exit handler. open() installs the error
 * handlers before it connects.
 */
#include "platform/desktop/x11.h"

#include "log.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tavlio::platform {

namespace {

std::mutex errors_mutex;
std::unordered_map<::Display*, int>& pending_errors() {
  static std::unordered_map<::Display*, int> errors;
  return errors;
}

int on_x_error(::Display* display, XErrorEvent* event) {
  std::lock_guard lock(errors_mutex);
  auto& slot = pending_errors()[display];
  if (slot == 0) slot = event->error_code;
  return 0;
}

// The server connection broke: mark it instead of exiting; Xlib then ignores
// further requests on this display.
void on_io_exit(::Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }
// Returning lets Xlib go on to the display's exit handler, which is on_io_exit for connections
// opened here.
int on_io_error(::Display*) { return 0; }

void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

} // namespace

base::Result<std::unique_ptr<XConnection>> XConnection::open() {
  init_xlib_once();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return base::fail("cannot open the X display (DISPLAY is not set)");
  std::unique_ptr<XConnection> c(new XConnection());
  c->display_ = XOpenDisplay(name);
  if (c->display_ == nullptr) return base::failf("cannot open the X display {}", name);
  XSetIOErrorExitHandler(c->display_, on_io_exit, &c->lost_);
  return c;
}

XConnection::~XConnection() {
  if (display_ == nullptr) return;
  {
    // The lock ends before XCloseDisplay, which can still deliver errors to on_x_error, and that
    // takes the same mutex.
    std::lock_guard lock(errors_mutex);
    pending_errors().erase(display_);
  }
  XCloseDisplay(display_);
}

base::Status XConnection::check_alive() const {
  if (lost()) return base::fail("the X server connection was lost");
  return {};
}

int XConnection::take_error() {
  std::lock_guard lock(errors_mutex);
  auto it = pending_errors().find(display_);
  if (it == pending_errors().end()) return 0;
  int code = it->second;
  // Forgotten once read, so the next call reports only newer errors.
  pending_errors().erase(it);
  return code;
}

void XConnection::catch_errors() {
  init_xlib_once();
  XSetErrorHandler(on_x_error);
}

::Atom x_atom(::Display* display, const char* name) { return XInternAtom(display, name, False); }

} // namespace tavlio::platform
