/*
 * Captures a monitor, or an area of it, from the X root window as 32-bit pixels. After open(), a
 * caller alternates acquire(), which waits for damage that touches the crop and sets `fresh`, with
 * a grab, which clears it and copies the screen into a picture from a small pool. Pictures are
 * shared by reference count, and a pool entry is used again only once nobody outside holds it.
 * When a window is followed, each grab first moves the crop to it and publishes the new position
 * through `origin`.
 */
#include "platform/capture/capture.h"

#include "log.h"
#include "platform/desktop/x11.h"
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace tavlio::platform {

namespace {
auto log() { return base::logger("tavlio::platform::capture"); }
} // namespace

// Fits the area into the output and makes both sides even. On a 1920 x 1080 output, an area at
// (1900, -5) of 101 x 51 becomes (1900, 0) with 20 x 50: the width is cut at the right edge and 51
// is rounded down.
Crop plan_crop(int32_t output_width, int32_t output_height, std::optional<Area> area) {
  Crop c;
  if (!area) {
    c.width = uint32_t(std::max(output_width, 0));
    c.height = uint32_t(std::max(output_height, 0));
  } else {
    // The origin stays at least 16 pixels short of the far edge, so on an output of 16 or more
    // there is always room for the minimum size of 16.
    c.x = std::min(std::max(area->x, 0), std::max(output_width - 16, 0));
    c.y = std::min(std::max(area->y, 0), std::max(output_height - 16, 0));
    c.width = uint32_t(std::max(std::min(output_width - c.x, std::max(area->width, 16)), 0));
    c.height = uint32_t(std::max(std::min(output_height - c.y, std::max(area->height, 16)), 0));
  }
  c.width &= ~1u;
  c.height &= ~1u;
  return c;
}

// Both coordinates share one 64-bit value so that an atomic load never mixes an old x with a new
// y. The cast through uint32_t keeps a negative y from spreading its sign bits over x.
uint64_t pack_origin(int32_t x, int32_t y) { return (uint64_t(uint32_t(x)) << 32) | uint64_t(uint32_t(y)); }
int32_t origin_x(uint64_t packed) { return int32_t(uint32_t(packed >> 32)); }
int32_t origin_y(uint64_t packed) { return int32_t(uint32_t(packed & 0xffffffffu)); }

// Gives the crop's position within the output for a window's frame; the size never changes. With
// an output 1920 wide and a crop 800 wide, x stays within 0 to 1120, so a window at 1500 yields
// 1120 and one at -50 yields 0.
std::pair<int32_t, int32_t> follow_position(Rect frame, int32_t output_left, int32_t output_top,
                                            int32_t output_width, int32_t output_height, uint32_t width,
                                            uint32_t height) {
  int32_t max_x = std::max<int32_t>(output_width - int32_t(width), 0);
  int32_t max_y = std::max<int32_t>(output_height - int32_t(height), 0);
  return {std::clamp(frame.left - output_left, 0, max_x), std::clamp(frame.top - output_top, 0, max_y)};
}

// One picture of the capture's pool: an XImage over a shared memory segment
// of its own (or, without MIT-SHM, the latest XGetImage result). Its memory
// stays mapped while anybody holds the picture, also after the capture is
// gone.
struct PooledImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  // Set once the server has attached the segment too; only then does ~Impl ask it to detach.
  bool attached = false;
  std::vector<uint8_t> packed; // only when the image rows are padded
  // Points into the image's own data or into `packed`, so it holds only until this entry is
  // grabbed into again.
  const uint8_t* pixels = nullptr;

  // Touches client memory only and needs no display connection, which is why a holder may drop the
  // last reference after the connection has closed.
  ~PooledImage() {
    if (image != nullptr) {
      if (shm.shmaddr != nullptr) image->data = nullptr; // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
  }
};

struct ScreenCapture::Impl {
  std::unique_ptr<XConnection> connection;
  bool use_shm = false;
  std::vector<std::shared_ptr<PooledImage>> pool;
  // Lowered for good when a further segment cannot be made, so the attempt is not repeated on each
  // grab.
  size_t pool_limit = ScreenCapture::kHeldPictures;
  // Its reference keeps the pool from writing over the pixels that grab() returned as a bare
  // pointer.
  std::shared_ptr<const uint8_t> latest; // what grab() gave last
  Damage damage = None;
  int damage_event = 0;
  XserverRegion region = None;
  bool damaged = false;

  // Frees the server's side while the connection still works; with a lost one there is nothing
  // left to tell. The pictures' memory goes with their last holder.
  ~Impl() {
    if (!connection) return;
    ::Display* d = connection->display();
    if (!connection->lost()) {
      if (damage != None) XDamageDestroy(d, damage);
      if (region != None) XFixesDestroyRegion(d, region);
      for (auto& p : pool)
        if (p->attached) XShmDetach(d, &p->shm);
      XSync(d, False);
    }
  }

  // A picture nobody else holds, made when the pool has room; null when
  // every picture is held.
  base::Result<std::shared_ptr<PooledImage>> free_image(uint32_t width, uint32_t height) {
    // A count of 1 is the pool's own reference. No other thread can raise it again, since nobody
    // outside has a reference left to copy.
    for (auto& p : pool)
      if (p.use_count() == 1) {
        // Pairs with the holder's release of its reference: its reads are done.
        std::atomic_thread_fence(std::memory_order_acquire);
        return p;
      }
    if (pool.size() >= pool_limit) return std::shared_ptr<PooledImage>();
    auto p = std::make_shared<PooledImage>();
    if (use_shm) {
      auto attached = attach_shm(*p, width, height);
      // Without a single picture there is nothing to capture into, so the first failure is an
      // error; a later one only limits the pool.
      if (!attached && pool.empty()) return base::fail(std::move(attached.error()));
      if (!attached) {
        // Out of shared memory: make do with the pictures there are.
        log()->warn("capture keeps {} pictures: {}", pool.size(), attached.error().line());
        pool_limit = pool.size();
        return std::shared_ptr<PooledImage>();
      }
    }
    pool.push_back(p);
    return p;
  }

  base::Status attach_shm(PooledImage& p, uint32_t width, uint32_t height) {
    ::Display* d = connection->display();
    int screen = DefaultScreen(d);
    p.image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &p.shm,
                              width, height);
    if (p.image == nullptr) return base::fail("XShmCreateImage failed");
    p.shm.shmid = shmget(IPC_PRIVATE, size_t(p.image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (p.shm.shmid < 0) return base::fail(base::Error(base::os_error(errno)).context("shmget"));
    char* address = static_cast<char*>(shmat(p.shm.shmid, nullptr, 0));
    // Saved at once because shmctl may overwrite errno before the shmat result is checked.
    int attach_errno = errno;
    // Marked for removal at once, so a crash never leaks the segment.
    shmctl(p.shm.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<char*>(-1))
      return base::fail(base::Error(base::os_error(attach_errno)).context("shmat"));
    p.shm.shmaddr = address;
    p.image->data = address;
    p.shm.readOnly = False;
    XShmAttach(d, &p.shm);
    // XShmAttach only queues a request, and its failure arrives as an X error later. The round
    // trip makes sure that error is in before take_error() looks; on failure `attached` stays
    // false.
    XSync(d, False);
    if (connection->take_error() != 0) return base::fail("XShmAttach failed");
    p.attached = true;
    return {};
  }
};

ScreenCapture::ScreenCapture() : impl_(std::make_unique<Impl>()) {}
ScreenCapture::~ScreenCapture() = default;

base::Result<std::unique_ptr<ScreenCapture>> ScreenCapture::open(uint64_t monitor, std::optional<Area> area) {
  auto connection = TRY(XConnection::open());
  auto monitors = TRY(list_monitors());
  if (monitor >= monitors.size()) return base::failf("no monitor #{}", monitor);
  const Monitor& m = monitors[monitor];

  std::unique_ptr<ScreenCapture> c(new ScreenCapture());
  Impl& impl = *c->impl_;
  impl.connection = std::move(connection);
  ::Display* d = impl.connection->display();
  int screen = DefaultScreen(d);

  // The monitor as far as it lies on the root window.
  int32_t root_w = DisplayWidth(d, screen), root_h = DisplayHeight(d, screen);
  // A monitor from -100 to 1820 on a root 1920 wide gives output_left 0 and output_width 1820.
  // Reading outside the root would make the server refuse the request.
  c->output_left = std::max(m.left, 0);
  c->output_top = std::max(m.top, 0);
  c->output_width = std::min(m.right, root_w) - c->output_left;
  c->output_height = std::min(m.bottom, root_h) - c->output_top;
  if (c->output_width < 16 || c->output_height < 16)
    return base::failf("monitor #{} is not on the screen", monitor);

  Crop crop = plan_crop(c->output_width, c->output_height, area);
  c->crop_x = crop.x;
  c->crop_y = crop.y;
  c->width = crop.width;
  c->height = crop.height;
  c->x = c->output_left + c->crop_x;
  c->y = c->output_top + c->crop_y;
  c->origin = std::make_shared<std::atomic<uint64_t>>(pack_origin(c->x, c->y));

  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  // Blue must be in the lowest byte and red in the third, since the pixels are passed on without
  // conversion.
  if (depth < 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
    return base::failf("the screen's pixel format (depth {}) cannot be captured", depth);

  impl.use_shm = XShmQueryExtension(d);
  if (impl.use_shm) {
    // Tried once here: a server on another machine cannot share memory.
    PooledImage probe;
    if (auto attached = impl.attach_shm(probe, 16, 16); !attached) {
      log()->info("MIT-SHM unavailable, using XGetImage");
      impl.use_shm = false;
    } else {
      // The probe is not in the pool, so ~Impl would not detach it. Its local memory is freed by
      // its own destructor.
      XShmDetach(d, &probe.shm);
      XSync(d, False);
    }
  }

  int damage_error = 0;
  if (XDamageQueryExtension(d, &impl.damage_event, &damage_error)) {
    // NonEmpty reports once when damage goes from none to some, then stays silent until it is
    // subtracted. Both acquire() and grab_held() therefore have to subtract, or no further event
    // would come.
    impl.damage = XDamageCreate(d, impl.connection->root(), XDamageReportNonEmpty);
    impl.region = XFixesCreateRegion(d, nullptr, 0);
  } else {
    log()->warn("XDamage unavailable: every slot grabs the screen");
  }
  XSync(d, False);
  TRY_STATUS(impl.connection->check_alive());
  return c;
}

// Returns success on a change and on a timeout alike; the caller tells them apart by `fresh`. The
// first call returns at once, since the first picture needs no change to be worth taking.
base::Status ScreenCapture::acquire(uint32_t timeout_ms) {
  Impl& impl = *impl_;
  TRY_STATUS(impl.connection->check_alive());
  if (!has_frame) {
    has_frame = true;
    fresh = true;
    ++changes;
    return {};
  }
  ::Display* d = impl.connection->display();
  if (impl.damage == None) {
    // Without damage reports every wait ends in a new picture.
    ::poll(nullptr, 0, int(timeout_ms));
    fresh = true;
    ++changes;
    return {};
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The queue is emptied before polling because poll sees only the socket: an event Xlib has
    // already read would otherwise go unnoticed until the timeout.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == impl.damage_event + XDamageNotify) impl.damaged = true;
    }
    TRY_STATUS(impl.connection->check_alive());
    if (impl.damaged) {
      impl.damaged = false;
      // Take what was damaged and see whether any of it touches the crop.
      XDamageSubtract(d, impl.damage, None, impl.region);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(d, impl.region, &count);
      TRY_STATUS(impl.connection->check_alive());
      bool touches = false;
      for (int i = 0; i < count && !touches; ++i) {
        const XRectangle& r = rects[i];
        // Both rectangles are in root coordinates and their far edges are exclusive. With a crop
        // from 100 to 300, a change starting at 300 or ending at 100 does not touch it.
        touches =
            r.x < x + int32_t(width) && r.x + r.width > x && r.y < y + int32_t(height) && r.y + r.height > y;
      }
      if (rects != nullptr) XFree(rects);
      // A followed window may have moved the crop over a change elsewhere.
      if (touches || window) {
        ++changes;
        // If an earlier change has not been grabbed yet, another one brings no news, so the wait
        // goes on to the deadline instead of returning for each change.
        bool was_fresh = fresh;
        fresh = true;
        if (!was_fresh) return {};
      }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    int r = ::poll(&pfd, 1, int(left.count()));
    // While there is still data to read, the hang-up is left for the next pass, which reads it and
    // checks the connection.
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0 && (pfd.revents & POLLIN) == 0)
      return base::fail("the X server connection was lost");
  }
}

// Gives a picture that stays valid as long as the caller holds it, or null when every pool entry
// is held. The entry is found first, so a null result leaves the damage and `fresh` untouched and
// the change can still be grabbed later.
base::Result<std::shared_ptr<const uint8_t>> ScreenCapture::grab_held() {
  Impl& impl = *impl_;
  ::Display* d = impl.connection->display();
  TRY_STATUS(impl.connection->check_alive());
  auto target = TRY(impl.free_image(width, height));
  if (!target) return std::shared_ptr<const uint8_t>();
  if (window) {
    if (auto frame = window_frame_on(d, *window)) {
      auto [nx, ny] =
          follow_position(*frame, output_left, output_top, output_width, output_height, width, height);
      if (nx != crop_x || ny != crop_y) {
        crop_x = nx;
        crop_y = ny;
        x = output_left + crop_x;
        y = output_top + crop_y;
        origin->store(pack_origin(x, y));
      }
    }
    impl.connection->take_error(); // a vanished window leaves the crop where it was
  }
  ::Window root = impl.connection->root();
  // Damage is cleared before the pixels are read. A change that falls in between is reported again
  // and costs at most a spare grab; in the other order it could be lost.
  if (impl.damage != None) {
    // Everything damaged so far is in this picture; only later changes count.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
    XDamageSubtract(d, impl.damage, None, None);
    impl.damaged = false;
  }
  PooledImage& p = *target;
  if (impl.use_shm) {
    if (!XShmGetImage(d, root, p.image, x, y, AllPlanes)) {
      TRY_STATUS(impl.connection->check_alive());
      return base::fail("XShmGetImage failed");
    }
  } else {
    // XGetImage allocates a new image on each call, so the one this entry held from an earlier
    // grab is freed first.
    if (p.image != nullptr) XDestroyImage(p.image);
    p.image = XGetImage(d, root, x, y, width, height, AllPlanes, ZPixmap);
    if (p.image == nullptr) {
      TRY_STATUS(impl.connection->check_alive());
      return base::fail("XGetImage failed");
    }
  }
  // Reached only once the pixels are in; when the server refuses the grab, `fresh` stays set.
  fresh = false;
  const size_t row = size_t(width) * 4;
  if (p.image->bits_per_pixel != 32) return base::fail("the screen's pixels are not 32-bit");
  // Rows without padding are handed out in place. Padded ones are copied together, so callers can
  // count on exactly width * 4 bytes per row.
  if (size_t(p.image->bytes_per_line) == row) {
    p.pixels = reinterpret_cast<const uint8_t*>(p.image->data);
  } else {
    p.packed.resize(row * height);
    for (uint32_t r = 0; r < height; ++r)
      std::memcpy(p.packed.data() + r * row, p.image->data + size_t(r) * p.image->bytes_per_line, row);
    p.pixels = p.packed.data();
  }
  // The caller holds the bytes and, through them, the pool entry.
  return std::shared_ptr<const uint8_t>(target, p.pixels);
}

// Creates the pool's pictures ahead of the first grab. Holding each in `made` forces free_image()
// to make another one rather than return the same entry; on return they are free again but stay in
// the pool.
base::Status ScreenCapture::reserve_pictures() {
  Impl& impl = *impl_;
  std::vector<std::shared_ptr<PooledImage>> made;
  while (made.size() < impl.pool_limit) {
    auto p = TRY(impl.free_image(width, height));
    if (!p) break;
    made.push_back(std::move(p));
  }
  // Without shared memory the entries have no image yet; each grab allocates its own.
  if (!impl.use_shm) return {};
  // One grab into each, so the server has touched its side of the memory.
  ::Display* d = impl.connection->display();
  for (auto& p : made)
    if (!XShmGetImage(d, impl.connection->root(), p->image, x, y, AllPlanes)) {
      TRY_STATUS(impl.connection->check_alive());
      return base::fail("XShmGetImage failed");
    }
  return {};
}

// The pointer is good until the next grab() or read_pixels(). The previous picture is released
// first so that its pool entry can serve this call.
base::Result<const uint8_t*> ScreenCapture::grab() {
  impl_->latest.reset();
  auto held = TRY(grab_held());
  if (!held) return base::fail("every captured picture is still in use");
  impl_->latest = held;
  return held.get();
}

// The buffer must hold width * 4 * height bytes.
base::Status ScreenCapture::read_pixels(uint8_t* buffer) {
  const uint8_t* pixels = TRY(grab());
  std::memcpy(buffer, pixels, size_t(width) * 4 * height);
  return {};
}

// The first acquire() already sets has_frame, so the loop normally runs once. The picture starts
// zeroed and is filled only if there is a frame.
base::Result<Picture> capture_still(uint64_t monitor) {
  auto capture = TRY(ScreenCapture::open(monitor, std::nullopt));
  auto started = std::chrono::steady_clock::now();
  while (!capture->has_frame && std::chrono::steady_clock::now() - started < std::chrono::seconds(2))
    TRY_STATUS(capture->acquire(100));
  Picture p;
  p.width = capture->width;
  p.height = capture->height;
  p.bgra.assign(size_t(p.width) * 4 * p.height, 0);
  if (capture->has_frame) TRY_STATUS(capture->read_pixels(p.bgra.data()));
  return p;
}

// The X work runs on a worker thread, and its result or error is passed back to the caller.
base::Result<Picture> grab_still(uint64_t monitor) {
  return base::run_on_worker_thread([&] { return capture_still(monitor); });
}

} // namespace tavlio::platform
