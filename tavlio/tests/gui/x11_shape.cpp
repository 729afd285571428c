// X11 questions of the window tests: how many rectangles make up a
// window's bounding shape (1 for a plain window; -1 without a display), and
// whether another client holds the pointer.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <cstdint>

namespace tavlio::gui {

int shape_rectangles(uint64_t window) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, static_cast<::Window>(window), ShapeBounding, &count, &ordering);
  if (rects) XFree(rects);
  XCloseDisplay(d);
  return count;
}

} // namespace tavlio::gui

namespace tavlio::gui {

bool pointer_grabbed_elsewhere() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const int result = XGrabPointer(d, DefaultRootWindow(d), False, ButtonReleaseMask, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
  if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  return result == AlreadyGrabbed;
}

} // namespace tavlio::gui

namespace tavlio::gui {

// The window's pixel as the X server holds it, 0xRRGGBB; -1 when it
// cannot be read.
long window_pixel(uint64_t window, int x, int y) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  long pixel = -1;
  if (XImage* image = XGetImage(d, static_cast<::Window>(window), x, y, 1, 1, AllPlanes, ZPixmap)) {
    pixel = long(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return pixel;
}

} // namespace tavlio::gui
