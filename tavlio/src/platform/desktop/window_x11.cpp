/*
 * Asks an X server to drag a window, to round its corners and to show pictures through shared
 * memory. The drag and shape functions borrow the caller's display, while the picture class opens
 * its own connection and keeps one image backed by one segment. Its user calls pixels(), fills the
 * memory and calls show(); the next pixels() waits until the server has read that picture, so one
 * buffer is enough.
 */
#include "platform/desktop/window_x11.h"

// The Shape header needs Xlib's `Status` macro, which x11.h takes away
// (after base::Status is declared).
#include "error.h"
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "platform/desktop/x11.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/ipc.h>
#include <sys/shm.h>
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
  // Fails when the pointer is on another screen than the window; no drag starts then.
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
  // The window manager listens on the root window with these masks, so the message goes there and
  // its window field names the one to move.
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
  // At most half of either side, so the unsigned subtractions below cannot wrap. A window one
  // pixel wide ends with radius 0: the loop is skipped and the last rectangle covers it whole.
  radius = std::min({radius, width / 2, height / 2});
  // One rectangle per pixel row of the corners, one for the straight middle.
  std::vector<XRectangle> rows;
  const double r = radius;
  for (uint32_t i = 0; i < radius; ++i) {
    // Measured at the middle of the pixel row. With radius 8 and width 100, row 0 has dy 7.5,
    // half-chord sqrt(64 - 56.25) = 2.78 and inset lround(5.22) = 5, so w is 90; row 7 has dy 0.5
    // and inset 0.
    const double dy = r - (i + 0.5);
    const auto inset = static_cast<uint32_t>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    const auto w = static_cast<unsigned short>(width - 2 * inset);
    rows.push_back({static_cast<short>(inset), static_cast<short>(i), w, 1});
    rows.push_back({static_cast<short>(inset), static_cast<short>(height - 1 - i), w, 1});
  }
  rows.push_back({0, static_cast<short>(radius), static_cast<unsigned short>(width),
                  static_cast<unsigned short>(height - 2 * radius)});
  // Unsorted, because the rows alternate between top and bottom. The input shape gets the same
  // list, so clicks in the cut corners miss the window.
  XShapeCombineRectangles(display, target, ShapeBounding, 0, 0, rows.data(), static_cast<int>(rows.size()),
                          ShapeSet, Unsorted);
  XShapeCombineRectangles(display, target, ShapeInput, 0, 0, rows.data(), static_cast<int>(rows.size()),
                          ShapeSet, Unsorted);
  XFlush(display);
}

// ---- the shared picture

struct SharedWindowPicture::Impl {
  std::unique_ptr<XConnection> connection;
  ::Window window = 0;
  GC gc = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  bool shown = false; // a put the server may still be reading

  ~Impl() {
    release();
    if (gc != nullptr && !connection->lost()) XFreeGC(connection->display(), gc);
    if (!connection->lost()) XSync(connection->display(), False);
  }

  // Can be called at each stage of make(), as every part is checked before it is undone. The sync
  // makes the server finish earlier puts before this side unmaps the memory; on a lost connection
  // only the local parts are freed.
  void release() {
    ::Display* d = connection->display();
    if (attached && !connection->lost()) {
      XShmDetach(d, &shm);
      XSync(d, False);
    }
    attached = shown = false;
    if (image != nullptr) {
      image->data = nullptr; // the segment is not Xlib's to free
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
    shm = {};
  }

  base::Status make(uint32_t width, uint32_t height) {
    release();
    XConnection::catch_errors();
    ::Display* d = connection->display();
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm,
                            width, height);
    if (image == nullptr) return base::fail("XShmCreateImage failed");
    // pixels() promises rows of width * 4 bytes, so padded rows or other pixel sizes are refused;
    // the segment is sized by the same formula.
    if (image->bits_per_pixel != 32 || image->bytes_per_line != int(width) * 4) {
      release();
      return base::fail("the screen's pixels are not 32-bit");
    }
    shm.shmid = shmget(IPC_PRIVATE, size_t(width) * height * 4, IPC_CREAT | 0600);
    if (shm.shmid < 0) return base::fail(base::Error(base::os_error(errno)).context("shmget"));
    char* address = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Kept now because shmctl below may overwrite errno.
    const int attach_errno = errno;
    // Marked for removal at once, so a crash never leaks the segment.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = nullptr;
      return base::fail(base::Error(base::os_error(attach_errno)).context("shmat"));
    }
    shm.shmaddr = address;
    image->data = address;
    shm.readOnly = True;
    XShmAttach(d, &shm);
    // A refused attach arrives as an asynchronous protocol error; this round trip brings it in
    // before take_error looks.
    XSync(d, False);
    if (connection->take_error() != 0) {
      release();
      return base::fail("XShmAttach failed (is the X server on another machine?)");
    }
    attached = true;
    return {};
  }
};

SharedWindowPicture::SharedWindowPicture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedWindowPicture::~SharedWindowPicture() = default;

base::Result<std::unique_ptr<SharedWindowPicture>> SharedWindowPicture::open(uint64_t window) {
  auto impl = std::make_unique<Impl>();
  impl->connection = TRY(XConnection::open());
  ::Display* d = impl->connection->display();
  if (!XShmQueryExtension(d)) return base::fail("the X server has no MIT-SHM");
  const int screen = DefaultScreen(d);
  const Visual* visual = DefaultVisual(d, screen);
  // The bytes are shown as they lie in memory, so blue must be the lowest byte of a little-endian
  // pixel, then green, then red.
  if (DefaultDepth(d, screen) < 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff || ImageByteOrder(d) != LSBFirst)
    return base::failf("the screen's pixel format (depth {}) is not BGRX", DefaultDepth(d, screen));
  impl->window = ::Window(window);
  impl->gc = XCreateGC(d, impl->window, 0, nullptr);
  // Tried once here: a server on another machine cannot share memory.
  TRY_STATUS(impl->make(16, 16));
  TRY_STATUS(impl->connection->check_alive());
  return std::unique_ptr<SharedWindowPicture>(new SharedWindowPicture(std::move(impl)));
}

// While the size stays the same the segment is kept, with the old picture still in it. A call with
// another size makes earlier pointers invalid, and after show() this must be called again before
// writing.
base::Result<uint8_t*> SharedWindowPicture::pixels(uint32_t width, uint32_t height) {
  Impl& p = *impl_;
  TRY_STATUS(p.connection->check_alive());
  if (width == 0 || height == 0) return base::failf("no picture of {} x {} pixels", width, height);
  if (!p.image || uint32_t(p.image->width) != width || uint32_t(p.image->height) != height) {
    TRY_STATUS(p.make(width, height));
  } else if (p.shown) {
    // Requests are carried out in order: once this answer is back the
    // server has copied the last picture.
    XSync(p.connection->display(), False);
    p.shown = false;
    // XShmPutImage does not report a refused request itself, so the error is found here, one
    // picture later.
    if (const int error = p.connection->take_error(); error != 0)
      return base::failf("putting the window's picture failed (X error {})", error);
  }
  return reinterpret_cast<uint8_t*>(p.shm.shmaddr);
}

base::Status SharedWindowPicture::show() {
  Impl& p = *impl_;
  TRY_STATUS(p.connection->check_alive());
  if (!p.attached) return base::fail("no shared picture to show");
  XConnection::catch_errors();
  ::Display* d = p.connection->display();
  // The last argument asks for no completion event; pixels() syncs instead. The flush only sends
  // the request, so the memory must stay untouched until then.
  XShmPutImage(d, p.window, p.gc, p.image, 0, 0, 0, 0, unsigned(p.image->width), unsigned(p.image->height),
               False);
  XFlush(d);
  p.shown = true;
  return {};
}

} // namespace tavlio::platform
