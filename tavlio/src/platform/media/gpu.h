// The process's one OpenGL 3.3 core device: an EGL display and a root
// context, so that capture, conversion, decoding, the renderer, the export
// and a window share every texture. Each thread that draws or uploads gets
// its own context in the same share group. By default the display is
// headless (surfaceless Mesa) and the root a context of its own; a windowed
// program hands over its window's display and context instead, since EGL
// contexts share only within one display.
//
// Conventions: a texture's row 0 holds the top row of its picture (bytes are
// uploaded top-down as they come), so reading row 0 back gives the top row.
// BGRA pictures are stored as GL_RGBA8 textures uploaded with GL_BGRA.
#pragma once

#include "error.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <epoxy/gl.h>

namespace tavlio::platform {

// Makes sure the calling thread has a context of the shared device current:
// the first call on a thread creates one (and the device itself when it is
// the first in the process). The thread's context is destroyed when the
// thread ends. Every GL call in this code base runs after it.
base::Status make_gpu_current();

// Whether the calling thread has any GL context current (GL names may only
// be deleted then).
bool gpu_context_current();

// True for the renderer of a device that draws on the processor (Mesa's
// llvmpipe or softpipe), given the text of gpu_description(): a shader pass
// there costs many times the processor time of the processor pass.
bool software_renderer(std::string_view description);

// Whether GL drawing in this process would run on the processor. Told
// without making a context where the system already says so: with
// LIBGL_ALWAYS_SOFTWARE set, or with no render node in /dev/dri, Mesa can
// only draw in software. Otherwise the device (or the window's, already
// made) is asked, and an error says it cannot be made.
base::Result<bool> gpu_draws_on_processor();

// A turn to draw. Mesa's processor-drawn device (llvmpipe) now and then
// reads freed memory of its own when two threads draw at once (the window's
// frame and an export's picture), so on such a device one thread at a time
// does its GL work, in the order they asked. On a GPU the turn holds
// nothing. Taken around whole units of work: the window's frame, one
// exported picture; never while waiting for another thread that may want
// one.
class GpuTurn {
public:
  GpuTurn() = default;
  ~GpuTurn() { release(); }
  GpuTurn(GpuTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  GpuTurn& operator=(GpuTurn&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  GpuTurn(const GpuTurn&) = delete;
  GpuTurn& operator=(const GpuTurn&) = delete;

  // Ends the turn early; the next in line draws.
  void release();
  bool held() const { return held_; }

private:
  friend GpuTurn take_gpu_turn();
  bool held_ = false;
};

// Waits for the calling thread's turn on a processor-drawn device (known
// once a context of the device has been made current); at once otherwise.
GpuTurn take_gpu_turn();

// Makes the device of a window's EGL display (an EGLDisplay) and OpenGL 3.3
// core context (an EGLContext): every context made from then on is made on
// that display, sharing with the window's context, and is current with no
// surface; a texture filled on any thread can then be drawn by the window
// without a copy. Must come before any other use of the device (fails once
// the headless device exists); the window must outlive every context of it.
base::Status share_device_with_window(void* egl_display, void* egl_context);

// The device's renderer and version strings, "llvmpipe ... / 4.5 (Core ...)".
base::Result<std::string> gpu_description();

// Whether the machine has a GPU device node (a DRM render node, or the
// NVIDIA driver's); without one the device can only draw on the processor,
// which is known without creating it (that loads the shader compiler, about
// 50 MB resident).
bool gpu_device_node_present();

// A context of the share group that the caller owns; for threads that want
// to switch contexts themselves.
class GpuContext {
public:
  static base::Result<GpuContext> create();
  GpuContext() = default;
  ~GpuContext();
  GpuContext(GpuContext&& other) noexcept;
  GpuContext& operator=(GpuContext&& other) noexcept;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // Binds this context to the calling thread (with no surface).
  base::Status make_current() const;
  bool valid() const { return handle_ != nullptr; }

private:
  void* handle_ = nullptr; // EGLContext
};

enum class TextureFormat {
  Bgra8, // four bytes blue, green, red, alpha (stored RGBA8, moved as GL_BGRA)
  Rgba8, // four bytes red, green, blue, alpha
  R8,    // one byte (the Y plane of NV12)
  Rg8,   // two bytes (the interleaved UV plane of NV12)
};

// Bytes per pixel of a format.
int bytes_per_pixel(TextureFormat format);

// An owned GL texture (one mip level, linear filtering, clamped edges).
// Must be destroyed on a thread with a context of the share group current
// (make_gpu_current); otherwise its name is leaked, never deleted on the
// wrong context.
class Texture {
public:
  Texture() = default;
  ~Texture();
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  GLuint id() const { return id_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  TextureFormat format() const { return format_; }
  explicit operator bool() const { return id_ != 0; }

private:
  friend base::Result<Texture> create_texture(TextureFormat, uint32_t, uint32_t);
  GLuint id_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  TextureFormat format_ = TextureFormat::Bgra8;
};

// A texture of the given size, its content undefined. Zero sizes fail.
base::Result<Texture> create_texture(TextureFormat format, uint32_t width, uint32_t height);

// Replaces the whole texture from packed top-down rows. `stride` is the
// distance between rows in bytes (0: width x bytes per pixel); `pixels` must
// hold height rows of that stride.
base::Status upload_texture(const Texture& texture, std::span<const uint8_t> pixels, size_t stride = 0);

// Reads the whole texture back as packed top-down rows into `out`, which must
// hold width x height x bytes per pixel bytes.
base::Status read_texture(const Texture& texture, std::span<uint8_t> out);

// The last GL error as text ("GL error 0x502"), or nothing.
base::Status check_gl(const char* what);

// A linked program from vertex and fragment shader sources; the error holds
// the compiler's log.
base::Result<GLuint> build_program(const char* vertex_source, const char* fragment_source);

} // namespace tavlio::platform
