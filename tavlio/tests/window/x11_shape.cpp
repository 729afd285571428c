// How many rectangles make up a window's bounding shape (1 for a plain
// window); -1 without a display.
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
