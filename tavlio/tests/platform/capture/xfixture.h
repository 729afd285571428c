// Small X11 helpers for the capture tests: a window to draw into and XTest
// input, each on its own connection.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <string>
#include <thread>

namespace fixture {

// A connection of the test's own (as another program would be).
struct XClient {
  ::Display* d = XOpenDisplay(nullptr);
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  ::Window root() const { return DefaultRootWindow(d); }

  ::Window window(int x, int y, int w, int h, const std::string& title, unsigned long colour) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    a.override_redirect = False;
    ::Window win =
        XCreateWindow(d, root(), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    if (!title.empty()) XStoreName(d, win, title.c_str());
    XMapWindow(d, win);
    XSync(d, False);
    return win;
  }
  void fill_root(unsigned long colour) {
    XSetWindowBackground(d, root(), colour);
    XClearWindow(d, root());
    XSync(d, False);
  }
  void move(int dx, int dy) {
    XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
    XSync(d, False);
  }
  void warp(int x, int y) {
    XWarpPointer(d, None, root(), 0, 0, 0, 0, x, y);
    XSync(d, False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
};

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace fixture
