// What the main window needs of X11 that its toolkit does not offer: a
// window drag handed to the window manager and a rounded window shape.
// The window is named by its toolkit's native handles (a Display* and a
// Window id), so callers need no X11 header.
#pragma once

#include "error.h"

#include <cstdint>
#include <memory>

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

// A window's picture in memory shared with the X server (MIT-SHM), put
// on the window through a connection of its own. A processor-drawn OpenGL
// window shows its frames this way: its swap would send the whole picture
// through the window's connection, which the server reads a socket's
// worth at a time (at 1280 x 800 a frame took 25 ms on a loaded machine).
class SharedWindowPicture {
public:
  // Fails without MIT-SHM or a server on this machine, or with a screen
  // whose pixels are not 32-bit BGRX.
  static base::Result<std::unique_ptr<SharedWindowPicture>> open(uint64_t window);
  ~SharedWindowPicture();
  SharedWindowPicture(const SharedWindowPicture&) = delete;
  SharedWindowPicture& operator=(const SharedWindowPicture&) = delete;

  // Memory for a picture of width x height pixels, BGRX, top row first,
  // width * 4 bytes a row; once the server is done with the last picture.
  base::Result<uint8_t*> pixels(uint32_t width, uint32_t height);
  // Puts the picture on the window; the server copies it meanwhile.
  base::Status show();

  struct Impl;

private:
  explicit SharedWindowPicture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace tavlio::platform
