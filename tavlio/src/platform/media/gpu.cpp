/*
 * Gives threads OpenGL contexts on one shared EGL device, and makes, fills and reads back textures
 * and builds shader programs with them. The device is settled once: share_device_with_window
 * adopts the window's display and context if it runs first, otherwise the first use makes a
 * surfaceless one. make_gpu_current gives a thread without a context its own in the device's share
 * group, so a texture made on one thread can be used on another. It also learns whether the
 * renderer is a software one; take_gpu_turn then makes threads draw one after another.
 */
#include "platform/media/gpu.h"

#include "libraries.h"
#include "log.h"
#include "threads.h"

#include <cctype>
#include <cstdlib>
#include <epoxy/egl.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::platform {
namespace {

// root tells whether the device is usable: while it is EGL_NO_CONTEXT, error holds the reason.
// display may be set even then, when a step after eglInitialize failed.
struct Device {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  EGLContext root = EGL_NO_CONTEXT; // the share group's anchor; never current here
  std::string error;                // why the device could not be made
};

// eglGetError gives the result of the thread's latest EGL call, so this must run before any other
// EGL call follows the failed one.
std::string egl_error(const char* what) {
  return fmt::format("{} failed (EGL error 0x{:x})", what, eglGetError());
}

const EGLint core_33_attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     3,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     3,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};

// Every failure returns a Device without a root. device() keeps that result too, so a failed start
// is reported again on later calls, not retried.
Device make_surfaceless_device() {
  Device d;
  // The software rasterizer starts one thread per core of the machine's
  // affinity; a CPU quota allows fewer. Read once, when the driver starts.
  if (!std::getenv("LP_NUM_THREADS"))
    ::setenv("LP_NUM_THREADS", std::to_string(base::usable_cores()).c_str(), 0);
  // An extension function, so it is looked up at run time and may be absent.
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) {
    d.error = "EGL has no eglGetPlatformDisplayEXT";
    return d;
  }
  d.display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d.display == EGL_NO_DISPLAY) {
    d.error = egl_error("eglGetPlatformDisplayEXT (surfaceless)");
    return d;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(d.display, &major, &minor)) {
    d.error = egl_error("eglInitialize");
    d.display = EGL_NO_DISPLAY;
    return d;
  }
  // EGL starts each thread with OpenGL ES bound; a desktop core profile context needs this call
  // first.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    d.error = egl_error("eglBindAPI");
    return d;
  }
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_BIT,
                                      EGL_SURFACE_TYPE,
                                      EGL_PBUFFER_BIT,
                                      EGL_RED_SIZE,
                                      8,
                                      EGL_GREEN_SIZE,
                                      8,
                                      EGL_BLUE_SIZE,
                                      8,
                                      EGL_ALPHA_SIZE,
                                      8,
                                      EGL_NONE};
  EGLint count = 0;
  if (!eglChooseConfig(d.display, config_attributes, &d.config, 1, &count) || count == 0) {
    d.config = nullptr; // EGL_KHR_no_config_context: surfaceless contexts need none
  }
  d.root = eglCreateContext(d.display, d.config, EGL_NO_CONTEXT, core_33_attributes);
  if (d.root == EGL_NO_CONTEXT) {
    d.error = egl_error("eglCreateContext (OpenGL 3.3 core)");
    return d;
  }
  base::keep_loaded_libraries(); // the driver eglInitialize loaded
  return d;
}

// Made on first use and never replaced, so a thread's context is always on
// the display it was made on.
std::mutex device_mutex;
std::optional<Device> current_device;

// The reference stays valid after the lock is released because current_device, once set, is not
// assigned again.
const Device& device() {
  std::lock_guard lock(device_mutex);
  if (!current_device) current_device = make_surfaceless_device();
  return *current_device;
}

// Makes a context that shares textures and programs with root, without making it current. On
// failure it returns EGL_NO_CONTEXT and writes the reason to *error, which must not be null.
EGLContext new_shared_context(std::string* error) {
  const Device& d = device();
  if (d.root == EGL_NO_CONTEXT) {
    *error = d.error;
    return EGL_NO_CONTEXT;
  }
  eglBindAPI(EGL_OPENGL_API); // the bound API is per thread
  EGLContext context = eglCreateContext(d.display, d.config, d.root, core_33_attributes);
  if (context == EGL_NO_CONTEXT) *error = egl_error("eglCreateContext (shared)");
  return context;
}

// Whether the device draws on the processor: learnt from the first context
// made current, as the device gives no answer before.
enum class Drawing { Unknown, Gpu, Processor };
std::atomic<Drawing> drawing{Drawing::Unknown};

// Needs a current context: without one there is no renderer name and the answer stays Unknown for
// a later call. Two threads may get here at once, but both ask the same device and store the same
// answer.
void learn_drawing() {
  if (drawing.load(std::memory_order_relaxed) != Drawing::Unknown) return;
  const GLubyte* name = glGetString(GL_RENDERER);
  if (!name) return;
  drawing.store(software_renderer(reinterpret_cast<const char*>(name)) ? Drawing::Processor : Drawing::Gpu);
}

// Tickets served in order, so that a thread drawing picture after picture
// cannot keep the window waiting.
struct TurnQueue {
  // next is the ticket to hand out, serving the one whose turn it is; equal numbers mean nobody
  // holds a turn. With serving 3 and next 5, ticket 3 is drawing, ticket 4 waits and a newcomer
  // gets 5.
  std::mutex mutex;
  std::condition_variable served;
  uint64_t next = 0, serving = 0;
};
TurnQueue& turn_queue() {
  static TurnQueue queue;
  return queue;
}

// The calling thread's own context, destroyed when the thread ends.
struct ThreadContext {
  EGLContext context = EGL_NO_CONTEXT;
  ~ThreadContext() {
    if (context == EGL_NO_CONTEXT) return;
    const Device& d = device();
    // eglDestroyContext only marks a context that is still current, so it is released first.
    if (eglGetCurrentContext() == context)
      eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(d.display, context);
  }
};
thread_local ThreadContext thread_context;

// internal is how the GPU is asked to store the pixels, format the order of the components in the
// caller's memory, bytes the size of one pixel there.
struct FormatInfo {
  GLint internal;
  GLenum format;
  int bytes;
};

FormatInfo format_info(TextureFormat f) {
  switch (f) {
  case TextureFormat::Bgra8:
    // Unsized, so that Mesa keeps the pixels in BGRA order: uploads and
    // readbacks are then plain copies instead of swizzles (10x faster).
    return {GL_RGBA, GL_BGRA, 4};
  case TextureFormat::Rgba8:
    return {GL_RGBA8, GL_RGBA, 4};
  case TextureFormat::R8:
    return {GL_R8, GL_RED, 1};
  case TextureFormat::Rg8:
    return {GL_RG8, GL_RG, 2};
  }
  // Reached only by a value outside the enum, which is treated as Rgba8.
  return {GL_RGBA8, GL_RGBA, 4};
}

} // namespace

// A context already current on the thread is kept, be it the window's, a GpuContext or the
// thread's own, so functions here can call this before their GL work without disturbing the
// caller. Otherwise the thread's own context is made once and used again from then on.
base::Status make_gpu_current() {
  EGLContext current = eglGetCurrentContext();
  if (current != EGL_NO_CONTEXT) return {};
  const Device& d = device();
  if (thread_context.context == EGL_NO_CONTEXT) {
    std::string error;
    thread_context.context = new_shared_context(&error);
    if (thread_context.context == EGL_NO_CONTEXT) return base::fail(base::Error(error).context("GPU device"));
  }
  // Without a surface there is no default framebuffer, so drawing and reading need a framebuffer
  // object, as in read_texture.
  if (!eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, thread_context.context))
    return base::fail(egl_error("eglMakeCurrent"));
  learn_drawing();
  return {};
}

// Must come before anything that calls device(), since a device in use cannot be exchanged;
// repeating the call with the same window succeeds. The window's context becomes the root of the
// share group but is not destroyed here, so it stays the caller's.
base::Status share_device_with_window(void* egl_display, void* egl_context) {
  auto display = static_cast<EGLDisplay>(egl_display);
  auto context = static_cast<EGLContext>(egl_context);
  if (display == EGL_NO_DISPLAY || context == EGL_NO_CONTEXT) return base::fail("no window context to share");
  std::lock_guard lock(device_mutex);
  if (current_device) {
    if (current_device->display == display && current_device->root == context) return {};
    return base::fail("the GPU device is already in use without the window");
  }
  // Contexts made on the window's display with its config share with it and
  // need no surface of their own (EGL_KHR_surfaceless_context).
  EGLint config_id = 0, count = 0;
  if (!eglQueryContext(display, context, EGL_CONFIG_ID, &config_id))
    return base::fail(egl_error("eglQueryContext"));
  // Asking by EGL_CONFIG_ID matches that one config and ignores the other criteria.
  const EGLint config_attributes[] = {EGL_CONFIG_ID, config_id, EGL_NONE};
  Device d;
  d.display = display;
  d.root = context;
  if (!eglChooseConfig(display, config_attributes, &d.config, 1, &count) || count == 0)
    return base::fail(egl_error("eglChooseConfig (the window's config)"));
  current_device = d;
  base::keep_loaded_libraries(); // the window's driver
  // The renderer can be asked now only if the window's context is current on this thread;
  // otherwise make_gpu_current learns it later.
  if (eglGetCurrentContext() == context) learn_drawing();
  return {};
}

bool gpu_device_node_present() {
  std::error_code ec;
  if (std::filesystem::exists("/dev/nvidia0", ec)) return true;
  // With an error_code, a missing /dev/dri gives an empty listing instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// The " / " between renderer and version is where software_renderer cuts, so this text can be
// passed to it as it is.
base::Result<std::string> gpu_description() {
  TRY_STATUS(make_gpu_current());
  auto text = [](GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string("?");
  };
  return fmt::format("{} / {}", text(GL_RENDERER), text(GL_VERSION));
}

// The new context is owned by the returned object but not yet current; that takes make_current.
base::Result<GpuContext> GpuContext::create() {
  std::string error;
  EGLContext context = new_shared_context(&error);
  if (context == EGL_NO_CONTEXT) return base::fail(base::Error(error).context("GPU device"));
  GpuContext c;
  c.handle_ = context;
  return c;
}

GpuContext::~GpuContext() {
  if (!handle_) return;
  const Device& d = device();
  if (eglGetCurrentContext() == handle_)
    eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(d.display, handle_);
}

GpuContext::GpuContext(GpuContext&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

GpuContext& GpuContext::operator=(GpuContext&& other) noexcept {
  if (this != &other) {
    // old takes over the present context and destroys it at the end of this block, after the new
    // handle is in place.
    GpuContext old(std::move(*this));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Unlike make_gpu_current, this replaces whatever context the thread has, and later
// make_gpu_current calls then stay on it. EGL refuses a context that is current on another thread.
base::Status GpuContext::make_current() const {
  if (!handle_) return base::fail("no GPU context");
  if (!eglMakeCurrent(device().display, EGL_NO_SURFACE, EGL_NO_SURFACE, handle_))
    return base::fail(egl_error("eglMakeCurrent"));
  return {};
}

int bytes_per_pixel(TextureFormat format) { return format_info(format).bytes; }

// Takes a bare renderer name or gpu_description's text. Without " / ", find returns npos and
// substr keeps the whole string; "llvmpipe (LLVM) / 4.5" is cut to "llvmpipe (LLVM)" and counts as
// software.
bool software_renderer(std::string_view description) {
  std::string_view renderer = description.substr(0, description.find(" / "));
  return renderer.starts_with("llvmpipe") || renderer.starts_with("softpipe");
}

// Goes from cheap checks to the costly one, and makes a context only when the others settle
// nothing. Answers from the environment or the device nodes are not stored in drawing, so
// take_gpu_turn goes by the renderer's name alone.
base::Result<bool> gpu_draws_on_processor() {
  if (const Drawing known = drawing.load(); known != Drawing::Unknown) return known == Drawing::Processor;
  // Mesa's own switch, read as Mesa reads a yes.
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    std::string v(forced);
    for (char& c : v)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    if (v == "1" || v == "true" || v == "y" || v == "yes") return true;
  }
  std::error_code ec;
  bool render_node = false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    render_node |= entry.path().filename().string().starts_with("renderD");
  // No render node is taken to mean software drawing, which spares making a context to find out.
  if (!render_node) return true;
  TRY_STATUS(make_gpu_current());
  return drawing.load() == Drawing::Processor;
}

// On a GPU, or while the renderer is still unknown, the turn comes back not held and nobody waits.
// On the processor this blocks until the earlier tickets are released. A thread must release its
// turn before taking another, or it waits for itself.
GpuTurn take_gpu_turn() {
  GpuTurn turn;
  if (drawing.load() != Drawing::Processor) return turn;
  TurnQueue& q = turn_queue();
  std::unique_lock lock(q.mutex);
  const uint64_t ticket = q.next++;
  q.served.wait(lock, [&] { return q.serving == ticket; });
  turn.held_ = true;
  return turn;
}

void GpuTurn::release() {
  if (!held_) return;
  // Cleared first so that a second release does nothing; counting twice would skip a waiting
  // ticket.
  held_ = false;
  TurnQueue& q = turn_queue();
  {
    std::lock_guard lock(q.mutex);
    ++q.serving;
  }
  // All are woken because the queue cannot choose which thread wakes: the one whose ticket is up
  // goes on, the others sleep again.
  q.served.notify_all();
}

bool gpu_context_current() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

Texture::~Texture() {
  // glDeleteTextures needs a current context, so it is called only when the thread has one.
  // Textures should therefore end on a thread with a context of the share group.
  if (id_ && gpu_context_current()) glDeleteTextures(1, &id_);
}

Texture::Texture(Texture&& other) noexcept
    : id_(other.id_), width_(other.width_), height_(other.height_), format_(other.format_) {
  // With id 0 the moved-from texture's destructor deletes nothing; its old size and format stay
  // behind.
  other.id_ = 0;
}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    Texture old(std::move(*this));
    id_ = other.id_;
    width_ = other.width_;
    height_ = other.height_;
    format_ = other.format_;
    other.id_ = 0;
  }
  return *this;
}

// Returns the first pending error and clears the rest, so that the next check does not report them
// as its own. The error may come from any earlier GL call that went unchecked, not just from the
// step named in what.
base::Status check_gl(const char* what) {
  GLenum e = glGetError();
  if (e == GL_NO_ERROR) return {};
  while (glGetError() != GL_NO_ERROR) {
  }
  return base::failf("{}: GL error 0x{:x}", what, e);
}

base::Result<Texture> create_texture(TextureFormat format, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return base::failf("texture of size {}x{}", width, height);
  TRY_STATUS(make_gpu_current());
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (width > uint32_t(max_size) || height > uint32_t(max_size))
    return base::failf("texture of size {}x{} exceeds the GPU's limit {}", width, height, max_size);
  FormatInfo info = format_info(format);
  Texture t;
  // t owns the name from here on, so a failure in the check below deletes the texture on return.
  glGenTextures(1, &t.id_);
  t.width_ = width;
  t.height_ = height;
  t.format_ = format;
  glBindTexture(GL_TEXTURE_2D, t.id_);
  // The default minifying filter expects mipmaps, and this texture has level 0 alone; a linear
  // filter and a maximum level of 0 make it complete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // The null pointer allocates storage without filling it: the pixels are undefined until
  // something is uploaded or drawn.
  glTexImage2D(GL_TEXTURE_2D, 0, info.internal, GLsizei(width), GLsizei(height), 0, info.format,
               GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  TRY_STATUS(check_gl("create texture"));
  return t;
}

// stride is in bytes, and 0 means packed rows. It must be a whole number of pixels because
// GL_UNPACK_ROW_LENGTH counts pixels: 512 bytes of BGRA become 128.
base::Status upload_texture(const Texture& texture, std::span<const uint8_t> pixels, size_t stride) {
  if (!texture) return base::fail("upload to no texture");
  FormatInfo info = format_info(texture.format());
  size_t row = size_t(texture.width()) * info.bytes;
  if (stride == 0) stride = row;
  if (stride < row || stride % info.bytes != 0)
    return base::failf("bad row stride {} for width {}", stride, texture.width());
  // The last row needs no padding after it: 100x50 BGRA with a stride of 512 takes 512 x 49 + 400
  // = 25488 bytes. The height is at least 1, as create_texture refuses 0.
  size_t needed = stride * (texture.height() - 1) + row;
  if (pixels.size() < needed)
    return base::failf("picture of {} bytes is too small for {}x{}", pixels.size(), texture.width(),
                       texture.height());
  TRY_STATUS(make_gpu_current());
  glBindTexture(GL_TEXTURE_2D, texture.id());
  // The default alignment of 4 would round rows up, so that an R8 row of 5 pixels would be read as
  // 8 bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(stride / info.bytes));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(texture.width()), GLsizei(texture.height()), info.format,
                  GL_UNSIGNED_BYTE, pixels.data());
  // The row length is state of the context and would skew the next upload made there without
  // setting it.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return check_gl("upload texture");
}

// Writes packed rows starting with the texture's row 0, the order upload_texture takes them in.
// The call waits until the GPU has finished drawing to the texture.
base::Status read_texture(const Texture& texture, std::span<uint8_t> out) {
  if (!texture) return base::fail("read from no texture");
  FormatInfo info = format_info(texture.format());
  size_t needed = size_t(texture.width()) * texture.height() * info.bytes;
  if (out.size() < needed) return base::failf("read buffer of {} bytes, {} needed", out.size(), needed);
  TRY_STATUS(make_gpu_current());
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.id(), 0);
  // Errors are kept in status instead of returned at once, so that the framebuffer below is
  // unbound and deleted on either path.
  base::Status status;
  if (glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    status = base::fail("texture cannot be read back (incomplete framebuffer)");
  } else {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(texture.width()), GLsizei(texture.height()), info.format, GL_UNSIGNED_BYTE,
                 out.data());
    status = check_gl("read texture");
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return status;
}

// Returns a linked program that the caller must delete. On failure the shaders and the program
// made so far are deleted and the driver's log goes into the error.
base::Result<GLuint> build_program(const char* vertex_source, const char* fragment_source) {
  TRY_STATUS(make_gpu_current());
  auto compile = [](GLenum kind, const char* source) -> base::Result<GLuint> {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    glDeleteShader(shader);
    return base::failf("shader does not compile: {}", log);
  };
  GLuint vs = TRY(compile(GL_VERTEX_SHADER, vertex_source));
  // Not wrapped in TRY like the vertex shader, because vs has to be deleted before returning.
  auto fs = compile(GL_FRAGMENT_SHADER, fragment_source);
  if (!fs) {
    glDeleteShader(vs);
    return base::fail(fs.error());
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  // Attached shaders are only marked here; GL frees them together with the program.
  glDeleteShader(vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return program;
  char log[2048] = {};
  glGetProgramInfoLog(program, sizeof log - 1, nullptr, log);
  glDeleteProgram(program);
  return base::failf("shader program does not link: {}", log);
}

} // namespace tavlio::platform
