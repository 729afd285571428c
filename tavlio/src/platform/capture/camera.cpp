/*
 * Finds V4L2 cameras and records one of them as video on the recording's media clock.
 * record_camera takes the current backend, opens a device, picks a mode and starts it, then loops:
 * read a picture, stamp it, copy it into a frame of even size, hand that to the sink. A device has
 * to be started before it is read, because start settles the picture size and sizes the buffer
 * that read fills. The backend is one process-wide pointer guarded by a mutex and made on first
 * use.
 */
#include "platform/capture/camera.h"

#include "log.h"
#include "platform/media/sink.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>

namespace tavlio::platform {

namespace {

auto log() { return base::logger("tavlio::platform::camera"); }

// Tries again when a signal interrupts the call. Other failures come back as a negative value with
// errno intact, which callers turn into their error.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do
    r = v4l2_ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// The order is that of the path text, so video10 comes before video2; camera indexes count in this
// order. If /dev cannot be opened, the error code overload yields an empty list instead of
// throwing.
std::vector<std::filesystem::path> capture_devices() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Opens the node just long enough to ask for its capabilities. A node that cannot be opened or
// does not capture video gives no name, which is how names() and open() leave it out.
std::optional<std::string> capture_card_name(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  v4l2_capability cap{};
  std::optional<std::string> name;
  if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    // `capabilities` covers the whole physical device and `device_caps` this node alone. Without
    // the choice, a camera's metadata node could pass for a second camera.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (caps & V4L2_CAP_VIDEO_CAPTURE) name = reinterpret_cast<const char*>(cap.card);
  }
  ::close(fd);
  return name;
}

class V4l2Device : public CameraDevice {
public:
  explicit V4l2Device(int fd) : fd_(fd) {}
  ~V4l2Device() override { v4l2_close(fd_); }

  // Walks formats, then sizes, then frame intervals; V4L2 has no counts, so each loop raises its
  // index until the driver refuses it. The same size can appear several times, once for each
  // format and rate.
  base::Result<std::vector<CameraMode>> modes() override {
    std::vector<CameraMode> out;
    for (uint32_t f = 0;; ++f) {
      v4l2_fmtdesc desc{};
      desc.index = f;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) < 0) break;
      for (uint32_t s = 0;; ++s) {
        v4l2_frmsizeenum size{};
        size.index = s;
        size.pixel_format = desc.pixelformat;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) < 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        for (uint32_t i = 0;; ++i) {
          v4l2_frmivalenum interval{};
          interval.index = i;
          interval.pixel_format = desc.pixelformat;
          interval.width = size.discrete.width;
          interval.height = size.discrete.height;
          if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0 ||
              interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
            // A size without listed intervals still becomes a mode, with rate 0/1: start() then
            // leaves the rate alone, and mode_score() ranks it with those below 24 fps.
            if (i == 0) out.push_back({size.discrete.width, size.discrete.height, 0, 1});
            break;
          }
          // An interval of N/D seconds is a rate of D/N frames per second.
          out.push_back({size.discrete.width, size.discrete.height, interval.discrete.denominator,
                         interval.discrete.numerator});
        }
      }
    }
    return out;
  }

  base::Status start(const CameraMode& mode) override {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = mode.width;
    format.fmt.pix.height = mode.height;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24; // libv4l2 converts to it
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0)
      return base::fail(base::Error(base::os_error(errno)).context("camera to BGR"));
    // VIDIOC_S_FMT writes back the size the driver settled on, which may differ from the one asked
    // for, so read() must go by these values.
    width_ = format.fmt.pix.width;
    height_ = format.fmt.pix.height;
    // Zero means no row length was given, and rows are taken as tightly packed: 640 pixels make
    // 1920 bytes.
    stride_ = format.fmt.pix.bytesperline != 0 ? format.fmt.pix.bytesperline : width_ * 3;
    if (mode.rate_numerator != 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The driver takes seconds per frame, so the fraction is turned over: 30/1 fps becomes 1/30
      // s.
      parm.parm.capture.timeperframe = {mode.rate_denominator, mode.rate_numerator};
      xioctl(fd_, VIDIOC_S_PARM, &parm); // a camera that keeps its own rate is fine
    }
    raw_.resize(size_t(stride_) * height_);
    return {};
  }

  // An empty result means "try again": the wait timed out, a signal came, or the device had
  // nothing ready after all. Only real device failures are errors.
  base::Result<std::optional<CameraFrame>> read(int timeout_ms) override {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno != EINTR) return base::fail(base::os_error(errno));
    if (r <= 0) return std::optional<CameraFrame>();
    ssize_t got = v4l2_read(fd_, raw_.data(), raw_.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<CameraFrame>();
      return base::fail(base::Error(base::os_error(errno)).context("read camera"));
    }
    CameraFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.stride = int64_t(width_) * 4;
    frame.bgrx.assign(size_t(width_) * 4 * height_, 0);
    for (uint32_t y = 0; y < height_; ++y) {
      if (size_t(y + 1) * stride_ > size_t(got)) break; // a short picture keeps the rest black
      const uint8_t* src = raw_.data() + size_t(y) * stride_;
      uint8_t* dst = frame.bgrx.data() + size_t(y) * width_ * 4;
      for (size_t x = 0; x < width_; ++x) {
        dst[x * 4] = src[x * 3];
        dst[x * 4 + 1] = src[x * 3 + 1];
        dst[x * 4 + 2] = src[x * 3 + 2];
        dst[x * 4 + 3] = 255;
      }
    }
    return std::optional<CameraFrame>(std::move(frame));
  }

private:
  int fd_;
  uint32_t width_ = 0, height_ = 0, stride_ = 0;
  std::vector<uint8_t> raw_;
};

class V4l2Backend : public CameraBackend {
public:
  std::vector<std::string> names() override {
    std::vector<std::string> out;
    for (const auto& p : capture_devices())
      if (auto n = capture_card_name(p)) out.push_back(*n);
    return out;
  }
  // The index counts only nodes that pass capture_card_name(), the same filter and order as
  // names(), so a position in that list fits here. The nodes are looked up afresh on each call.
  base::Result<std::unique_ptr<CameraDevice>> open(size_t index) override {
    std::vector<std::filesystem::path> cameras;
    for (const auto& p : capture_devices())
      if (capture_card_name(p)) cameras.push_back(p);
    if (index >= cameras.size())
      return base::fail(base::Error(base::os_error(ENOENT)).context("open camera"));
    int fd = v4l2_open(cameras[index].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::fail(base::Error(base::os_error(errno)).context("open camera"));
    return std::unique_ptr<CameraDevice>(new V4l2Device(fd));
  }
};

std::mutex backend_mutex;
std::shared_ptr<CameraBackend>& installed_backend() {
  static std::shared_ptr<CameraBackend> backend;
  return backend;
}

// Hands out a copy of the pointer, so a caller's backend stays alive even if set_camera_backend()
// replaces it meanwhile.
std::shared_ptr<CameraBackend> backend() {
  std::lock_guard lock(backend_mutex);
  if (!installed_backend()) installed_backend() = v4l2_camera_backend();
  return installed_backend();
}

} // namespace

// At 30 fps, 1280 x 720 scores 0, 640 x 480 scores 614,400 and 1920 x 1080 scores 1,152,000. At 15
// fps even 1280 x 720 scores 10,000,000 and loses to all three.
int64_t mode_score(const CameraMode& mode) {
  int64_t score = std::abs(int64_t(mode.width) * int64_t(mode.height) - 921'600);
  if (mode.width > 1920) score += 5'000'000;
  // A zero denominator counts as 1 to avoid dividing by zero.
  double rate = double(mode.rate_numerator) / double(mode.rate_denominator == 0 ? 1 : mode.rate_denominator);
  if (rate < 24.0) score += 10'000'000;
  return score;
}

std::optional<size_t> choose_mode(const std::vector<CameraMode>& modes) {
  std::optional<size_t> best;
  for (size_t i = 0; i < modes.size(); ++i)
    if (!best || mode_score(modes[i]) < mode_score(modes[*best])) best = i;
  return best;
}

std::shared_ptr<CameraBackend> v4l2_camera_backend() { return std::make_shared<V4l2Backend>(); }

void set_camera_backend(std::shared_ptr<CameraBackend> b) {
  std::lock_guard lock(backend_mutex);
  installed_backend() = std::move(b);
}

std::vector<std::string> list_cameras() {
  auto names = base::run_on_worker_thread([] { return backend()->names(); });
  if (!names) {
    log()->warn("list cameras: {}", names.error().line());
    return {};
  }
  return std::move(*names);
}

// A missing camera is a warning and an empty result; a camera that is there but cannot be opened,
// started or read is an error.
base::Result<std::optional<WebcamTrack>> record_camera(const std::filesystem::path& path,
                                                       std::shared_ptr<RecorderState> state, uint64_t index) {
  auto b = backend();
  if (index >= b->names().size()) {
    log()->warn("camera #{} not found", index);
    return std::optional<WebcamTrack>();
  }
  auto device = TRY(b->open(index));
  auto modes = TRY(device->modes());
  auto chosen = choose_mode(modes);
  if (!chosen) return base::fail("camera has no video modes");
  const CameraMode mode = modes[*chosen];
  TRY_STATUS(device->start(mode));
  // Clearing the lowest bit drops an odd last column or row: 641 becomes 640. A size of 1 becomes
  // 0 and is refused below.
  const uint32_t even_w = mode.width & ~1u, even_h = mode.height & ~1u;
  if (even_w == 0 || even_h == 0) return base::fail("camera has no video modes");
  // 1920 x 1080 gives 7,776,000; 1280 x 720 gives 3,456,000 and is raised to the lower bound. The
  // product is formed in 64 bits so large sizes cannot overflow.
  uint32_t bitrate =
      uint32_t(std::clamp<uint64_t>(uint64_t(even_w) * even_h * 30 / 8, 4'000'000, 80'000'000));
  auto sink = TRY(Sink::create(base::OutputFile(path, base::Creation::Exclusive), even_w, even_h, 30, bitrate,
                               WithAudio::No));
  log()->info("webcam {}x{}", mode.width, mode.height);
  std::vector<uint8_t> frame(size_t(even_w) * 4 * even_h, 0);
  int64_t last = -1;
  while (!state->stop.load()) {
    auto read = device->read(100);
    if (!read) {
      (void)sink.finish();
      return base::fail(std::move(read).error());
    }
    if (!*read) continue;
    // Pictures are still read during a pause and then dropped, so they do not wait in the device
    // to be written after it.
    if (state->pause.load()) continue;
    int64_t t = media_now(*state);
    // Times handed to the sink must rise strictly from 0 on; a picture at or before the last one's
    // time is dropped.
    if (t < 0 || t <= last) continue;
    const CameraFrame& picture = **read;
    bool bottom_up = picture.stride < 0;
    size_t stride = size_t(std::abs(picture.stride));
    for (uint32_t y = 0; y < even_h && y < picture.height; ++y) {
      // In a bottom-up picture of 480 rows, output row 0 comes from source row 479.
      uint32_t source_row = bottom_up ? picture.height - 1 - y : y;
      size_t at = size_t(source_row) * stride;
      if (at + size_t(even_w) * 4 > picture.bgrx.size()) continue; // keeps the row it had
      std::memcpy(frame.data() + size_t(y) * even_w * 4, picture.bgrx.data() + at, size_t(even_w) * 4);
    }
    TRY_STATUS(sink.write_frame(frame, t, 333'333));
    last = t;
  }
  TRY_STATUS(sink.finish());
  return std::optional<WebcamTrack>(WebcamTrack{path.filename().string(), even_w, even_h});
}

} // namespace tavlio::platform
