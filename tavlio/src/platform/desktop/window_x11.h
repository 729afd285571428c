// What the main window needs of X11 that its toolkit does not offer: a
// window drag handed to the window manager and a rounded window shape.
// The window is named by its toolkit's native handles (a Display* and a
// Window id), so callers need no X11 header.
#pragma once

#include <cstdint>

namespace tavlio::platform {

// Lets the window manager move the window with the pointer
// (_NET_WM_MOVERESIZE), as a press on a title bar would; the primary
// button must be down. Nothing happens without a window manager.
void start_window_drag(void* x_display, uint64_t window);

// Clips the window's picture and input to a rectangle of width x height
// pixels with corners of the given radius (X Shape extension); a radius of
// 0 gives the plain window back. Nothing happens without the extension.
void set_rounded_window_shape(void* x_display, uint64_t window, uint32_t width, uint32_t height,
                              uint32_t radius);

} // namespace tavlio::platform
