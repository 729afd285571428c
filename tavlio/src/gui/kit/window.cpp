#include "gui/kit/window.h"

#include "gui/kit/kit.h"
#include "gui/kit/logic/layout_keys.h"
#include "gui/kit/style.h"
#include "log.h"
#include "platform/desktop/window_x11.h"
#include "platform/media/gpu.h"
#include "threads.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

// The native handles of GLFW's X11 and EGL back ends. Declared here rather
// than through <GLFW/glfw3native.h>, which would pull the X11 and EGL headers
// above the platform layer; the handles only travel as opaque values.
extern "C" {
void* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
void* glfwGetEGLDisplay(void);
void* glfwGetEGLContext(GLFWwindow* window);
}

namespace tavlio::gui {

namespace {

auto log() { return base::logger("tavlio::gui"); }

// Posting an empty event is only sound while GLFW is initialised: posters
// hold the lock shared, the loop takes it alone around init and terminate.
std::shared_mutex g_post_lock;
bool g_window_open = false;
std::atomic<bool> g_repaint{false};
std::atomic<bool> g_input_seen{false};
std::atomic<uint64_t> g_wakeups{0}, g_frames{0};

// The last GLFW error; any thread that calls GLFW may set it.
std::mutex g_error_lock;
std::string g_glfw_error;
void on_glfw_error(int code, const char* text) {
  std::lock_guard held(g_error_lock);
  g_glfw_error = text ? text : "unknown error";
  log()->debug("GLFW error {:#x}: {}", code, g_glfw_error);
}
std::string last_glfw_error() {
  std::lock_guard held(g_error_lock);
  return g_glfw_error;
}

// ---- SIGTERM, SIGINT, SIGHUP (the terminal went away) and SIGQUIT close
// the window like its close button, so the edit, the settings and a
// recording in progress are finished: the handler writes to a pipe, a small
// task turns that into a close request.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_close_signal{false};
constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

class SignalWatch {
public:
  SignalWatch() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    reader_ = base::Task<void>("gui-signals", [] {
      char byte = 0;
      while (::read(g_signal_pipe[0], &byte, 1) == 1) {
        if (byte == 0) break; // our own stop
        g_close_signal.store(true);
        request_repaint();
      }
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kCloseSignals); ++i)
      sigaction(kCloseSignals[i], &action, &previous_[i]);
    armed_ = true;
  }
  ~SignalWatch() {
    if (!armed_) return;
    for (size_t i = 0; i < std::size(kCloseSignals); ++i)
      sigaction(kCloseSignals[i], &previous_[i], nullptr);
    const char stop = 0;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &stop, 1);
    (void)reader_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

private:
  base::Task<void> reader_;
  struct sigaction previous_[std::size(kCloseSignals)]{};
  bool armed_ = false;
};

// ---- input seen by GLFW: any of it asks for frames. The toolkit's
// backend chains to these (they are installed before it).
void seen() { g_input_seen.store(true); }
void on_cursor(GLFWwindow*, double, double) { seen(); }
void on_scroll(GLFWwindow*, double, double) { seen(); }
void on_key(GLFWwindow*, int, int, int, int) { seen(); }
void on_char(GLFWwindow*, unsigned int) { seen(); }
void on_enter(GLFWwindow*, int) { seen(); }
// Kept from the focus events: asking the server each frame costs a round trip.
bool g_focused = false;
void on_focus(GLFWwindow*, int focused) {
  g_focused = focused == GLFW_TRUE;
  seen();
}
void on_refresh(GLFWwindow*) { seen(); }
void on_size(GLFWwindow*, int, int) { seen(); }
void on_close(GLFWwindow*) { seen(); }

// Keys and buttons as GLFW reported them, in order. The toolkit only sees a
// key's or button's state at the start of a frame, so a press and its
// release met in one batch of events would never show; each frame takes at
// most one change per key or button and asks for another frame while any
// is left.
// Each change keeps the instant it arrived, and the toolkit's clock follows
// those instants while the queue is handed over: two clicks met in one batch
// are as far apart for its double-click window as they were when they came,
// however long the frames between take.
struct Transition {
  bool button = false; // a mouse button, else a key
  int code = 0;        // the GLFW key or button
  int scancode = 0, action = 0, mods = 0;
  base::Instant at;
  // Where the pointer was when a button changed: the frame that hands the
  // change over shows it there, not where the pointer has moved on to.
  std::optional<ImVec2> pointer;
};
std::vector<Transition> g_transitions;
const base::Clock* g_clock = &base::steady_clock();

// What the layout's active group types on the key at a US place; GLFW
// follows the group as the server switches it.
std::string typed_at_place(int place) {
  if (!tavlio::gui::is_typing_place(place) || glfwGetKeyScancode(place) < 0) return {};
  const char* name = glfwGetKeyName(place, 0);
  return name ? name : "";
}

// The key the toolkit is told about for one GLFW key event: letters by
// what the key types in the layout, not by its place (GLFW's key codes).
// A release is told as its press was, so a layout switched while the key
// is down leaves nothing held.
std::map<int, int> g_key_at_press; // by scancode
int toolkit_key(int key, int scancode, int action) {
  if (action == GLFW_RELEASE) {
    if (auto it = g_key_at_press.find(scancode); it != g_key_at_press.end()) {
      const int told = it->second;
      g_key_at_press.erase(it);
      return told;
    }
  }
  if (!tavlio::gui::is_typing_place(key)) return key;
  const char* name = glfwGetKeyName(GLFW_KEY_UNKNOWN, scancode);
  const int told = tavlio::gui::layout_key(key, name ? name : "", typed_at_place);
  if (action == GLFW_PRESS) g_key_at_press[scancode] = told;
  return told;
}

void on_key_queued(GLFWwindow*, int key, int scancode, int action, int mods) {
  seen();
  // Held keys repeat inside the toolkit.
  if (action == GLFW_REPEAT) return;
  g_transitions.push_back(
      {false, toolkit_key(key, scancode, action), scancode, action, mods, g_clock->now(), std::nullopt});
}
void on_button(GLFWwindow* window, int button, int action, int mods);

// Test input replaces the backend's view of pointer and keys while a
// script runs; it persists between frames as a real device would.
struct SyntheticInput {
  bool active = false;
  ImVec2 pointer{-FLT_MAX, -FLT_MAX};
  bool down[2] = {false, false};
  std::set<int> keys;
  tavlio::qa::Modifiers modifiers;
};

} // namespace

struct Window::Native {
  GLFWwindow* glfw = nullptr;
  GLFWcursor* crosshair = nullptr;
  bool crosshair_shown = false;
  // The windowed placement to return to from full screen.
  int windowed_x = 0, windowed_y = 0, windowed_w = 0, windowed_h = 0;
  float shape_radius = 0;
  int shaped_w = 0, shaped_h = 0;
  // After a drag handed to the window manager the button's release goes to
  // it, so the button counts as up until GLFW reports it again.
  bool release_after_drag = false;
  std::vector<ScreenshotEvent> screenshots;
  SyntheticInput synthetic;
  // An outer position is kept for a moment: the frame around the window
  // (decorations just turned on) may only be known a little later.
  struct PendingPosition {
    float x = 0, y = 0;
    int left = -1, top = -1;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<PendingPosition> position;
};

namespace {
Window::Native* g_native = nullptr; // for the button callback
void on_button(GLFWwindow* window, int button, int action, int mods) {
  seen();
  if (g_native && button == GLFW_MOUSE_BUTTON_LEFT) g_native->release_after_drag = false;
  double x = 0, y = 0;
  glfwGetCursorPos(window, &x, &y);
  g_transitions.push_back({true, button, 0, action, mods, g_clock->now(), ImVec2(float(x), float(y))});
}

// The buttons as the toolkit was last told.
bool g_buttons_down[ImGuiMouseButton_COUNT] = {};

// Hands the toolkit the queued changes in order, stopping before a second
// change of a key or button already changed in this frame, and before a
// modifier's change that follows another key's. After the
// backend's frame start (it reads the buttons' present state, which the
// queue replaces). True when some are left for the next frame; `arrived`
// becomes the instant the last change handed over came.
bool deliver_transitions(GLFWwindow* window, bool release_after_drag, std::optional<base::Instant>& arrived) {
  arrived.reset();
  std::optional<ImVec2> pointer;
  if (release_after_drag) g_buttons_down[0] = false;
  std::vector<std::pair<bool, int>> changed;
  // The toolkit sees the modifiers as they are at the end of the frame: a
  // modifier let go (or pressed) right after a key waits for the next frame,
  // so Ctrl+Z typed fast is not a Z.
  auto modifier = [](const Transition& t) {
    return !t.button && t.code >= GLFW_KEY_LEFT_SHIFT && t.code <= GLFW_KEY_RIGHT_SUPER;
  };
  bool key_changed = false;
  size_t taken = 0;
  for (; taken < g_transitions.size(); ++taken) {
    const Transition& t = g_transitions[taken];
    const std::pair<bool, int> id{t.button, t.code};
    if (std::find(changed.begin(), changed.end(), id) != changed.end()) break;
    if (modifier(t) && key_changed) break;
    key_changed = key_changed || (!t.button && !modifier(t));
    changed.push_back(id);
    arrived = t.at;
    if (t.pointer) pointer = t.pointer;
    if (t.button) {
      if (t.code >= 0 && t.code < ImGuiMouseButton_COUNT) g_buttons_down[t.code] = t.action == GLFW_PRESS;
    } else {
      // The backend keeps the keys and the modifiers they make.
      ImGui_ImplGlfw_KeyCallback(window, t.code, t.scancode, t.action, t.mods);
    }
  }
  g_transitions.erase(g_transitions.begin(), g_transitions.begin() + long(taken));
  ImGuiIO& io = ImGui::GetIO();
  if (pointer) io.MousePos = *pointer;
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b)
    io.MouseDown[b] = g_buttons_down[b];
  return !g_transitions.empty();
}
} // namespace

struct WindowAccess {
  static std::unique_ptr<Window> make(Window::Native* native) {
    std::unique_ptr<Window> w(new Window());
    w->native_ = native;
    return w;
  }
  static std::vector<ViewportCommand> take(Window& w) { return std::exchange(w.queued_, {}); }
  static std::optional<std::chrono::steady_clock::time_point>& deadline(Window& w) { return w.deadline_; }
  static CursorShape take_cursor(Window& w) { return std::exchange(w.cursor_, CursorShape::Default); }
  static void set_headless(Window& w, std::optional<Size2> monitor, std::optional<Rect2> inner) {
    w.headless_monitor_ = monitor;
    w.headless_inner_ = inner;
  }
};

ViewportCommand to_viewport_command(const WindowCommand& command) {
  return std::visit([](const auto& c) -> ViewportCommand { return c; }, command);
}

std::unique_ptr<Window> Window::headless(std::optional<Size2> monitor, std::optional<Rect2> inner) {
  auto w = WindowAccess::make(nullptr);
  WindowAccess::set_headless(*w, monitor, inner);
  return w;
}

Window::~Window() = default;

void Window::send(ViewportCommand command) { queued_.push_back(std::move(command)); }

void Window::send(const std::vector<WindowCommand>& commands) {
  for (const auto& c : commands)
    send(to_viewport_command(c));
}

void Window::request_repaint_after(std::chrono::milliseconds delay) {
  auto at = std::chrono::steady_clock::now() + delay;
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

std::optional<Rect2> Window::inner_rect() const {
  if (!native_) return headless_inner_;
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(native_->glfw, &x, &y);
  glfwGetWindowSize(native_->glfw, &w, &h);
  if (w <= 0 || h <= 0) return std::nullopt;
  return Rect2{float(x), float(y), float(w), float(h)};
}

namespace {

// The monitor holding most of the window (the first one when it holds none).
GLFWmonitor* monitor_of(GLFWwindow* window) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (!monitors || count == 0) return nullptr;
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(window, &wx, &wy);
  glfwGetWindowSize(window, &ww, &wh);
  GLFWmonitor* best = monitors[0];
  long best_area = -1;
  for (int i = 0; i < count; ++i) {
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (!mode) continue;
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    long w = std::max(0, std::min(wx + ww, mx + mode->width) - std::max(wx, mx));
    long h = std::max(0, std::min(wy + wh, my + mode->height) - std::max(wy, my));
    if (w * h > best_area) {
      best_area = w * h;
      best = monitors[i];
    }
  }
  return best;
}

} // namespace

std::optional<Size2> Window::monitor_size() const {
  if (!native_) return headless_monitor_;
  GLFWmonitor* monitor = monitor_of(native_->glfw);
  if (!monitor) return std::nullopt;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (!mode) return std::nullopt;
  const float ppp = pixels_per_point();
  return Size2{float(mode->width) / ppp, float(mode->height) / ppp};
}

float Window::pixels_per_point() const {
  if (!native_) return 1.0f;
  int w = 0, fw = 0, h = 0, fh = 0;
  glfwGetWindowSize(native_->glfw, &w, &h);
  glfwGetFramebufferSize(native_->glfw, &fw, &fh);
  return w > 0 && fw > 0 ? float(fw) / float(w) : 1.0f;
}

void restore_main_window(Window& window, Size2 size) {
  window.send(restore_main_window(size, window.monitor_size()));
}

void request_repaint() {
  g_repaint.store(true);
  std::shared_lock held(g_post_lock);
  if (g_window_open) glfwPostEmptyEvent();
}

LoopCounters loop_counters() { return {g_wakeups.load(), g_frames.load()}; }

namespace {

void apply_shape(Window::Native& n) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(n.glfw, &w, &h);
  if (n.shape_radius <= 0 && n.shaped_w == 0) return;
  if (w == n.shaped_w && h == n.shaped_h) return;
  int ww = 0, wh = 0;
  glfwGetWindowSize(n.glfw, &ww, &wh);
  const float ppp = ww > 0 ? float(w) / float(ww) : 1.0f;
  const auto radius = static_cast<uint32_t>(std::lround(std::max(0.0f, n.shape_radius) * ppp));
  platform::set_rounded_window_shape(glfwGetX11Display(), glfwGetX11Window(n.glfw), uint32_t(std::max(w, 0)),
                                     uint32_t(std::max(h, 0)), radius);
  if (radius == 0) {
    n.shaped_w = n.shaped_h = 0;
  } else {
    n.shaped_w = w;
    n.shaped_h = h;
  }
}

// GLFW places the client area; the frame (_NET_FRAME_EXTENTS) sits around
// it. Placed again while the frame changes, until the moment is over.
void place(Window::Native& n) {
  if (!n.position) return;
  auto& p = *n.position;
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(n.glfw, &left, &top, &right, &bottom);
  if (left != p.left || top != p.top) {
    p.left = left;
    p.top = top;
    glfwSetWindowPos(n.glfw, int(std::lround(p.x)) + left, int(std::lround(p.y)) + top);
  }
  if (std::chrono::steady_clock::now() >= p.until) n.position.reset();
}

void carry_out(Window::Native& n, const ViewportCommand& command) {
  using namespace window_command;
  GLFWwindow* w = n.glfw;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FullScreen>) {
          const bool now = glfwGetWindowMonitor(w) != nullptr;
          if (c.on == now) return;
          if (c.on) {
            glfwGetWindowPos(w, &n.windowed_x, &n.windowed_y);
            glfwGetWindowSize(w, &n.windowed_w, &n.windowed_h);
            GLFWmonitor* monitor = monitor_of(w);
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
            if (!mode) return;
            // The monitor's own mode: no mode switch.
            glfwSetWindowMonitor(w, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
          } else {
            glfwSetWindowMonitor(w, nullptr, n.windowed_x, n.windowed_y, std::max(n.windowed_w, 1),
                                 std::max(n.windowed_h, 1), GLFW_DONT_CARE);
          }
        } else if constexpr (std::is_same_v<C, WindowLevel>) {
          glfwSetWindowAttrib(w, GLFW_FLOATING, c.level == Level::AlwaysOnTop ? GLFW_TRUE : GLFW_FALSE);
        } else if constexpr (std::is_same_v<C, Decorations>) {
          glfwSetWindowAttrib(w, GLFW_DECORATED, c.on ? GLFW_TRUE : GLFW_FALSE);
        } else if constexpr (std::is_same_v<C, InnerSize>) {
          glfwSetWindowSize(w, std::max(1, int(std::lround(c.size.width))),
                            std::max(1, int(std::lround(c.size.height))));
        } else if constexpr (std::is_same_v<C, OuterPosition>) {
          n.position = Window::Native::PendingPosition{
              c.x, c.y, -1, -1, std::chrono::steady_clock::now() + std::chrono::seconds(1)};
          place(n);
        } else if constexpr (std::is_same_v<C, Focus>) {
          glfwFocusWindow(w);
        } else if constexpr (std::is_same_v<C, Close>) {
          glfwSetWindowShouldClose(w, GLFW_TRUE);
        } else if constexpr (std::is_same_v<C, StartDrag>) {
          platform::start_window_drag(glfwGetX11Display(), glfwGetX11Window(w));
          n.release_after_drag = true;
        } else if constexpr (std::is_same_v<C, RoundedShape>) {
          n.shape_radius = c.radius;
          n.shaped_w = n.shaped_h = -1; // apply again
          apply_shape(n);
        } else if constexpr (std::is_same_v<C, Screenshot>) {
          // Taken while the frame is drawn.
        }
      },
      command);
}

const char* gl_error_name(GLenum error) {
  switch (error) {
  case GL_INVALID_ENUM:
    return "GL_INVALID_ENUM";
  case GL_INVALID_VALUE:
    return "GL_INVALID_VALUE";
  case GL_INVALID_OPERATION:
    return "GL_INVALID_OPERATION";
  case GL_INVALID_FRAMEBUFFER_OPERATION:
    return "GL_INVALID_FRAMEBUFFER_OPERATION";
  case GL_OUT_OF_MEMORY:
    return "GL_OUT_OF_MEMORY";
  default:
    return "an unknown GL error";
  }
}

// The frame's picture (`buffer` of the bound framebuffer), top row first,
// before it is shown.
ScreenshotEvent read_back_buffer(GLFWwindow* window, std::string name, GLenum buffer) {
  ScreenshotEvent shot;
  shot.name = std::move(name);
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  if (w <= 0 || h <= 0) {
    shot.error = fmt::format("the window has no pixels to read ({} × {})", w, h);
    return shot;
  }
  // An error left by earlier drawing in the frame is not the read-back's.
  while (glGetError() != GL_NO_ERROR) {
  }
  std::vector<uint8_t> rows(size_t(w) * h * 4);
  glReadBuffer(buffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    shot.error = fmt::format("reading the window's {} × {} pixels failed: {}", w, h, gl_error_name(error));
    return shot;
  }
  shot.width = uint32_t(w);
  shot.height = uint32_t(h);
  shot.rgba.resize(rows.size());
  const size_t stride = size_t(w) * 4;
  for (int y = 0; y < h; ++y)
    std::copy_n(&rows[size_t(h - 1 - y) * stride], stride, &shot.rgba[size_t(y) * stride]);
  return shot;
}

void apply_synthetic(SyntheticInput& s, const std::vector<tavlio::qa::InputEvent>& events) {
  ImGuiIO& io = ImGui::GetIO();
  if (!s.active && events.empty()) return;
  s.active = true;
  float wheel_x = 0, wheel_y = 0;
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, tavlio::qa::TextInput>) {
            io.AddInputCharactersUTF8(e.text.c_str());
          } else if constexpr (std::is_same_v<E, tavlio::qa::PointerMoved>) {
            s.pointer = {e.x, e.y};
          } else if constexpr (std::is_same_v<E, tavlio::qa::PointerButtonEvent>) {
            s.pointer = {e.x, e.y};
            s.down[e.button == tavlio::qa::PointerButton::Primary ? 0 : 1] = e.pressed;
          } else if constexpr (std::is_same_v<E, tavlio::qa::MouseWheel>) {
            wheel_x += e.x;
            wheel_y += e.y;
          } else if constexpr (std::is_same_v<E, tavlio::qa::KeyEvent>) {
            // A letter comes from the key that types it in the layout, and
            // is told to the toolkit as a real key press of that key is.
            int key = e.key;
            if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) {
              const int place = tavlio::gui::place_of_letter(char(key), typed_at_place);
              key = toolkit_key(place, glfwGetKeyScancode(place), e.pressed ? GLFW_PRESS : GLFW_RELEASE);
            }
            if (e.pressed)
              s.keys.insert(key);
            else
              s.keys.erase(key);
            s.modifiers = e.modifiers;
          } else if constexpr (std::is_same_v<E, tavlio::qa::ModifiersChanged>) {
            s.modifiers = e.modifiers;
          }
        },
        event);
  }
  io.MousePos = s.pointer;
  std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
  io.MouseDown[0] = s.down[0];
  io.MouseDown[1] = s.down[1];
  io.MouseWheel = wheel_y;
  io.MouseWheelH = wheel_x;
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  for (int key : s.keys)
    if (key >= 0 && key < int(IM_ARRAYSIZE(io.KeysDown))) io.KeysDown[key] = true;
  // "cmd" is Ctrl here.
  io.KeyCtrl = s.modifiers.command;
  io.KeyShift = s.modifiers.shift;
  io.KeyAlt = s.modifiers.alt;
  io.KeySuper = false;
}

// A processor-drawn window's frames: drawn into a framebuffer of ours and
// shown from memory shared with the X server. Its swap would send the whole
// picture through the connection, and a wake met during the swap waited
// for it to end (25 ms a frame at 1280 x 800 on a loaded machine).
class SharedPresent {
public:
  // Nothing when the context draws on a GPU or memory cannot be shared
  // with the server: the swap shows the frames then.
  static std::unique_ptr<SharedPresent> open(GLFWwindow* window) {
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!renderer || !platform::software_renderer(renderer)) return nullptr;
    auto picture = platform::SharedWindowPicture::open(glfwGetX11Window(window));
    if (!picture) {
      log()->info("frames are swapped: {}", picture.error().line());
      return nullptr;
    }
    auto present = std::unique_ptr<SharedPresent>(new SharedPresent());
    present->picture_ = std::move(*picture);
    return present;
  }
  ~SharedPresent() {
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (color_) glDeleteRenderbuffers(1, &color_);
  }
  SharedPresent(const SharedPresent&) = delete;
  SharedPresent& operator=(const SharedPresent&) = delete;

  // Binds the framebuffer the frame is drawn into, of the window's size.
  bool bind(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    if (!framebuffer_) {
      glGenFramebuffers(1, &framebuffer_);
      glGenRenderbuffers(1, &color_);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    if (width != width_ || height != height_) {
      glBindRenderbuffer(GL_RENDERBUFFER, color_);
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
      glBindRenderbuffer(GL_RENDERBUFFER, 0);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
      width_ = width;
      height_ = height;
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        width_ = height_ = 0;
        return false;
      }
    }
    return true;
  }

  // Reads the drawn frame into the shared memory and puts it on the window.
  base::Status show() {
    uint8_t* out = TRY(picture_->pixels(uint32_t(width_), uint32_t(height_)));
    const size_t stride = size_t(width_) * 4;
    // GL's rows come bottom first: read a band at a time and turn it over.
    constexpr int kBand = 32;
    rows_.resize(stride * kBand);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (int bottom = 0; bottom < height_; bottom += kBand) {
      const int rows = std::min(kBand, height_ - bottom);
      glReadPixels(0, bottom, width_, rows, GL_BGRA, GL_UNSIGNED_BYTE, rows_.data());
      for (int r = 0; r < rows; ++r)
        std::copy_n(&rows_[size_t(r) * stride], stride, out + size_t(height_ - 1 - bottom - r) * stride);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return picture_->show();
  }

private:
  SharedPresent() = default;
  std::unique_ptr<platform::SharedWindowPicture> picture_;
  GLuint framebuffer_ = 0, color_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rows_;
};

struct GlfwSession {
  bool ok = false;
  GLFWwindow* window = nullptr;
  ~GlfwSession() {
    std::unique_lock held(g_post_lock);
    g_window_open = false;
    if (window) glfwDestroyWindow(window);
    if (ok) glfwTerminate();
  }
};

// Makes the atlas's texture again after the atlas was rebuilt.
void remake_fonts_texture() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

// Starts GLFW and opens the window with an OpenGL 3.3 context joined to the
// render device, current on this thread.
base::Status open_glfw_window(const WindowOptions& options, GlfwSession& session) {
  glfwSetErrorCallback(on_glfw_error);
  // Only X11 here; GLFW 3.3 has nothing else on Linux.
  {
    std::unique_lock held(g_post_lock);
    session.ok = glfwInit() == GLFW_TRUE;
  }
  if (!session.ok) return base::failf("cannot open the window: {}", last_glfw_error());

  // TAVLIO_GPU has nothing else to choose here: every value gives OpenGL.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.window_class.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.window_class.c_str());
  session.window = glfwCreateWindow(int(options.size.width), int(options.size.height), options.title.c_str(),
                                    nullptr, nullptr);
  if (!session.window) return base::failf("cannot create the OpenGL 3.3 window: {}", last_glfw_error());
  GLFWwindow* window = session.window;
  {
    std::unique_lock held(g_post_lock);
    g_window_open = true;
  }
  glfwMakeContextCurrent(window);
  if (auto shared = platform::share_device_with_window(glfwGetEGLDisplay(), glfwGetEGLContext(window));
      !shared)
    return base::fail(shared.error().context("cannot share the GPU device with the window"));
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  return {};
}

// The window's smallest size and its icon.
void set_limits_and_icon(GLFWwindow* window, const WindowOptions& options) {
  glfwSetWindowSizeLimits(window, int(options.minimum.width), int(options.minimum.height), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  if (options.icon_size > 0 &&
      options.icon_rgba.size() >= size_t(options.icon_size) * options.icon_size * 4) {
    std::vector<uint8_t> pixels = options.icon_rgba;
    GLFWimage icon{int(options.icon_size), int(options.icon_size), pixels.data()};
    glfwSetWindowIcon(window, 1, &icon);
  }
}

// The window's callbacks, and the toolkit with its GLFW and OpenGL 3
// backends; the toolkit's context.
ImGuiContext* start_toolkit(GLFWwindow* window, Window::Native& native) {
  native.glfw = window;
  native.crosshair = glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
  g_native = &native;
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetCursorEnterCallback(window, on_enter);
  glfwSetWindowFocusCallback(window, on_focus);
  g_focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE;
  glfwSetWindowRefreshCallback(window, on_refresh);
  glfwSetFramebufferSizeCallback(window, on_size);
  glfwSetWindowCloseCallback(window, on_close);

  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr; // no persistence
  ImGui::GetIO().LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  // Keys and buttons go through the queue; the backend's key callback (it
  // chains to on_key) is called as the queue hands them over.
  g_transitions.clear();
  std::fill(std::begin(g_buttons_down), std::end(g_buttons_down), false);
  glfwSetKeyCallback(window, on_key_queued);
  glfwSetMouseButtonCallback(window, on_button);
  ImGui_ImplOpenGL3_Init("#version 330");
  return context;
}

// Moves the toolkit's time on: the clock's, or while queued changes are
// handed over the instant they came, or a script's step; never standing
// still (the toolkit needs a step).
void step_toolkit_time(std::optional<base::Instant>& toolkit_time, std::optional<base::Instant> arrived,
                       const RawInput& input) {
  base::Instant at = arrived.value_or(g_clock->now());
  if (toolkit_time && input.frame_seconds)
    at = *toolkit_time + std::chrono::duration_cast<base::Instant::duration>(
                             std::chrono::duration<float>(*input.frame_seconds));
  if (toolkit_time) {
    if (at <= *toolkit_time) at = *toolkit_time + std::chrono::microseconds(1);
    ImGui::GetIO().DeltaTime = std::chrono::duration<float>(at - *toolkit_time).count();
  }
  toolkit_time = at;
}

// What a shown frame leaves to carry out after its GPU turn.
struct ShownFrame {
  std::vector<ViewportCommand> commands;
  int width = 0, height = 0; // the framebuffer it was drawn for
};

// Draws the frame the toolkit laid out, reads the screenshots asked for and
// shows it (from shared memory, or by the swap).
ShownFrame show_frame(GLFWwindow* window, Window::Native& native, Window& handle, const WindowApp& app,
                      std::unique_ptr<SharedPresent>& shared_present) {
  ShownFrame frame;
  glfwGetFramebufferSize(window, &frame.width, &frame.height);
  const bool into_shared = shared_present && shared_present->bind(frame.width, frame.height);
  glViewport(0, 0, frame.width, frame.height);
  const auto clear = app.clear_color();
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  g_frames.fetch_add(1, std::memory_order_relaxed);

  frame.commands = WindowAccess::take(handle);
  for (const auto& c : frame.commands)
    if (const auto* shot = std::get_if<window_command::Screenshot>(&c))
      native.screenshots.push_back(
          read_back_buffer(window, shot->name, into_shared ? GL_COLOR_ATTACHMENT0 : GL_BACK));
  // A screenshot is answered in the next frame.
  if (!native.screenshots.empty()) handle.request_repaint_after(std::chrono::milliseconds(0));
  if (into_shared) {
    if (auto shown = shared_present->show(); !shown) {
      log()->warn("frames are swapped from now on: {}", shown.error().line());
      shared_present.reset();
      handle.request_repaint_after(std::chrono::milliseconds(0));
    }
  } else {
    glfwSwapBuffers(window);
  }
  return frame;
}

// After a frame is shown: its commands, the window's shape, place and
// pointer, and the frames it asks for.
void after_frame(GLFWwindow* window, Window::Native& native, Window& handle, const ShownFrame& frame) {
  for (const auto& c : frame.commands)
    carry_out(native, c);
  // A frame laid out for another size than the window now has (it went
  // full screen or back, or the server resized it meanwhile) is drawn
  // again at once, so a picture of the old size never stays in a corner.
  {
    const ImDrawData* drawn = ImGui::GetDrawData();
    int now_w = 0, now_h = 0;
    glfwGetFramebufferSize(window, &now_w, &now_h);
    const int drawn_w = int(std::lround(drawn->DisplaySize.x * drawn->FramebufferScale.x));
    const int drawn_h = int(std::lround(drawn->DisplaySize.y * drawn->FramebufferScale.y));
    if (now_w != drawn_w || now_h != drawn_h || now_w != frame.width || now_h != frame.height)
      handle.request_repaint_after(std::chrono::milliseconds(0));
  }
  apply_shape(native);
  place(native);
  if (native.position) handle.request_repaint_after(std::chrono::milliseconds(50));
  const bool crosshair = WindowAccess::take_cursor(handle) == CursorShape::Crosshair;
  if (crosshair != native.crosshair_shown) {
    native.crosshair_shown = crosshair;
    ImGuiIO& io = ImGui::GetIO();
    if (crosshair)
      io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    else
      io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    glfwSetCursor(window, crosshair ? native.crosshair : nullptr);
  }
  // Characters the frame met that the atlas lacks: baked now, and drawn
  // in another frame even when nothing else asks for one.
  if (refresh_fonts()) {
    remake_fonts_texture();
    handle.request_repaint_after(std::chrono::milliseconds(0));
  }
  // A text field's caret blinks.
  if (ImGui::GetIO().WantTextInput) handle.request_repaint_after(std::chrono::milliseconds(500));
}

} // namespace

base::Status run_window(const WindowOptions& options, const AppCreator& create) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return base::fail("cannot open the window: no X display (DISPLAY is not set)");
  GlfwSession session;
  TRY_STATUS(open_glfw_window(options, session));
  GLFWwindow* window = session.window;
  std::unique_ptr<SharedPresent> shared_present = options.swap_frames ? nullptr : SharedPresent::open(window);
  set_limits_and_icon(window, options);

  Window::Native native;
  ImGuiContext* context = start_toolkit(window, native);
  std::unique_ptr<Window> handle = WindowAccess::make(&native);
  base::set_wake_hook(request_repaint);
  SignalWatch signals;
  std::unique_ptr<WindowApp> app = create(context, *handle);
  // The shaders and the font texture of the atlas the App's style built.
  ImGui_ImplOpenGL3_CreateDeviceObjects();

  // A few frames after any input let the toolkit settle hover and pop-ups.
  constexpr int kFramesAfterInput = 3;
  int frames_left = kFramesAfterInput;
  g_clock = options.clock ? options.clock : &base::steady_clock();
  std::optional<base::Instant> toolkit_time;
  while (true) {
    if (g_close_signal.exchange(false)) glfwSetWindowShouldClose(window, GLFW_TRUE);
    if (glfwWindowShouldClose(window)) break;
    auto& deadline = WindowAccess::deadline(*handle);
    const auto now = std::chrono::steady_clock::now();
    const bool due = deadline && *deadline <= now;
    if (g_input_seen.exchange(false)) frames_left = kFramesAfterInput;
    if (frames_left == 0 && !due && !g_repaint.exchange(false)) {
      if (options.before_wait) options.before_wait();
      if (deadline) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(*deadline - now).count());
      } else {
        glfwWaitEvents();
      }
      g_wakeups.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    glfwPollEvents();
    if (g_input_seen.exchange(false)) frames_left = kFramesAfterInput;
    if (frames_left > 0) --frames_left;
    deadline.reset();

    // Characters or sizes met in the last frame.
    if (refresh_fonts()) remake_fonts_texture();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    std::optional<base::Instant> arrived;
    if (deliver_transitions(window, native.release_after_drag, arrived))
      handle->request_repaint_after(std::chrono::milliseconds(0));
    RawInput input;
    input.focused = g_focused;
    input.screenshots = std::exchange(native.screenshots, {});
    app->raw_input_hook(input);
    step_toolkit_time(toolkit_time, arrived, input);
    apply_synthetic(native.synthetic, input.events);
    // The hook changed the language or the theme.
    if (input.fonts_rebuilt || refresh_fonts()) remake_fonts_texture();
    // The frame's drawing, from the preview's pictures to the swap, in one
    // turn on a processor-drawn device.
    platform::GpuTurn turn = platform::take_gpu_turn();
    ImGui::NewFrame();
    app->update(*handle, input);
    ImGui::Render();
    if (const std::optional<float> wish = take_frame_wish())
      handle->request_repaint_after(std::chrono::milliseconds(int64_t(std::ceil(*wish * 1000))));
    const ShownFrame frame = show_frame(window, native, *handle, *app, shared_present);
    turn.release();
    after_frame(window, native, *handle, frame);
  }

  app->on_exit();
  app.reset();
  shared_present.reset();
  base::set_wake_hook({});
  g_native = nullptr;
  g_clock = &base::steady_clock();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  forget_fonts(context);
  ImGui::DestroyContext(context);
  if (native.crosshair) glfwDestroyCursor(native.crosshair);
  return {};
}

// ---- Textures and the toolkit's GL state

ImTextureID upload_rgba_texture(const uint8_t* rgba, uint32_t width, uint32_t height,
                                const std::string& name) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               rgba);
  if (!name.empty() && (epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_KHR_debug")))
    glObjectLabel(GL_TEXTURE, texture, GLsizei(name.size()), name.data());
  return gl_texture_id(texture);
}

void delete_texture(ImTextureID texture) {
  const GLuint name = GLuint(reinterpret_cast<intptr_t>(texture));
  glDeleteTextures(1, &name);
}

ImTextureID gl_texture_id(uint32_t name) {
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name));
}

struct KeptToolkitState::State {
  GLint draw_framebuffer = 0, read_framebuffer = 0, program = 0, vertex_array = 0, texture = 0,
        active_texture = 0, sampler = 0, unpack_alignment = 4, unpack_row_length = 0;
  GLint viewport[4] = {0, 0, 0, 0}, scissor_box[4] = {0, 0, 0, 0};
  GLint blend_src_rgb = 0, blend_dst_rgb = 0, blend_src_alpha = 0, blend_dst_alpha = 0, blend_eq_rgb = 0,
        blend_eq_alpha = 0;
  GLboolean blend = GL_FALSE, scissor = GL_FALSE, depth = GL_FALSE, cull = GL_FALSE;

  void save() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_framebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_texture);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row_length);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_SCISSOR_BOX, scissor_box);
    glGetIntegerv(GL_BLEND_SRC_RGB, &blend_src_rgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &blend_dst_rgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_src_alpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_dst_alpha);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &blend_eq_rgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &blend_eq_alpha);
    blend = glIsEnabled(GL_BLEND);
    scissor = glIsEnabled(GL_SCISSOR_TEST);
    depth = glIsEnabled(GL_DEPTH_TEST);
    cull = glIsEnabled(GL_CULL_FACE);
  }
  void restore() const {
    auto set = [](GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); };
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_framebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_framebuffer));
    glUseProgram(GLuint(program));
    glBindVertexArray(GLuint(vertex_array));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, GLuint(texture));
    glBindSampler(0, GLuint(sampler));
    glActiveTexture(GLenum(active_texture));
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_length);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glScissor(scissor_box[0], scissor_box[1], scissor_box[2], scissor_box[3]);
    glBlendEquationSeparate(GLenum(blend_eq_rgb), GLenum(blend_eq_alpha));
    glBlendFuncSeparate(GLenum(blend_src_rgb), GLenum(blend_dst_rgb), GLenum(blend_src_alpha),
                        GLenum(blend_dst_alpha));
    set(GL_BLEND, blend);
    set(GL_SCISSOR_TEST, scissor);
    set(GL_DEPTH_TEST, depth);
    set(GL_CULL_FACE, cull);
  }
};

KeptToolkitState::KeptToolkitState() : state_(std::make_unique<State>()) { state_->save(); }
KeptToolkitState::~KeptToolkitState() { state_->restore(); }

} // namespace tavlio::gui
