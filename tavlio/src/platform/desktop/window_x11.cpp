#include "platform/desktop/window_x11.h"

// The Shape header needs Xlib's `Status` macro, which x11.h takes away
// (after base::Status is declared).
#include "error.h"
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "platform/desktop/x11.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavlio::platform {

namespace {
// _NET_WM_MOVERESIZE_MOVE, as the EWMH numbers it.
constexpr long kMoveResizeMove = 8;
} // namespace

void start_window_drag(void* x_display, uint64_t window) {
  auto* display = static_cast<::Display*>(x_display);
  if (display == nullptr || window == 0) return;
  ::Window root = DefaultRootWindow(display), child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, static_cast<::Window>(window), &root, &child, &root_x, &root_y, &x, &y, &mask))
    return;
  // The press gave this client an implicit pointer grab; the window manager
  // can only take the pointer once it is released.
  XUngrabPointer(display, CurrentTime);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(window);
  event.xclient.message_type = x_atom(display, "_NET_WM_MOVERESIZE");
  event.xclient.format = 32;
  event.xclient.data.l[0] = root_x;
  event.xclient.data.l[1] = root_y;
  event.xclient.data.l[2] = kMoveResizeMove;
  event.xclient.data.l[3] = Button1;
  event.xclient.data.l[4] = 1; // a normal application asks
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

void set_rounded_window_shape(void* x_display, uint64_t window, uint32_t width, uint32_t height,
                              uint32_t radius) {
  auto* display = static_cast<::Display*>(x_display);
  if (display == nullptr || window == 0) return;
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display, &event_base, &error_base)) return;
  auto target = static_cast<::Window>(window);
  if (radius == 0 || width == 0 || height == 0) {
    XShapeCombineMask(display, target, ShapeBounding, 0, 0, None, ShapeSet);
    XShapeCombineMask(display, target, ShapeInput, 0, 0, None, ShapeSet);
    XFlush(display);
    return;
  }
  radius = std::min({radius, width / 2, height / 2});
  // One rectangle per pixel row of the corners, one for the straight middle.
  std::vector<XRectangle> rows;
  const double r = radius;
  for (uint32_t i = 0; i < radius; ++i) {
    const double dy = r - (i + 0.5);
    const auto inset = static_cast<uint32_t>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    const auto w = static_cast<unsigned short>(width - 2 * inset);
    rows.push_back({static_cast<short>(inset), static_cast<short>(i), w, 1});
    rows.push_back({static_cast<short>(inset), static_cast<short>(height - 1 - i), w, 1});
  }
  rows.push_back({0, static_cast<short>(radius), static_cast<unsigned short>(width),
                  static_cast<unsigned short>(height - 2 * radius)});
  XShapeCombineRectangles(display, target, ShapeBounding, 0, 0, rows.data(), static_cast<int>(rows.size()),
                          ShapeSet, Unsorted);
  XShapeCombineRectangles(display, target, ShapeInput, 0, 0, rows.data(), static_cast<int>(rows.size()),
                          ShapeSet, Unsorted);
  XFlush(display);
}

} // namespace tavlio::platform
