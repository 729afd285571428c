// The main window: GLFW with an EGL OpenGL 3.3 core context joined to the
// render device, the toolkit's GLFW and OpenGL 3 backends, and the frame
// loop that sleeps until something asks for a frame. The only file that
// includes GLFW is window.cpp; everything above it sees this header.
#pragma once

#include "clock.h"
#include "error.h"
#include "gui/kit/logic/placement.h"
#include "gui/qa/qa.h"

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct ImGuiContext;

namespace tavlio::gui {

// The WM_CLASS of the window, as the desktop entry's file name gives it.
inline constexpr const char* kWindowClass = "tavlio";
inline constexpr const char* kWindowTitle = "Tavlio";
inline constexpr Size2 kStartSize{1280, 800};
// The recorder bar's smallest size.
inline constexpr Size2 kMinimumSize{120, 44};

// Commands beyond those of the placement, carried out between frames.
namespace window_command {
struct Close {
  bool operator==(const Close&) const = default;
};
// Moves the window with the pointer while the primary button stays down.
struct StartDrag {
  bool operator==(const StartDrag&) const = default;
};
// Reads the frame's picture before it is shown; the picture comes back as a
// ScreenshotEvent in the next frame's input.
struct Screenshot {
  std::string name;
  bool operator==(const Screenshot&) const = default;
};
// Clips the window to a rounded rectangle of this corner radius (points);
// 0 gives the plain rectangle back. Follows later size changes.
struct RoundedShape {
  float radius = 0;
  bool operator==(const RoundedShape&) const = default;
};
} // namespace window_command

using ViewportCommand =
    std::variant<window_command::FullScreen, window_command::WindowLevel, window_command::Decorations,
                 window_command::InnerSize, window_command::OuterPosition, window_command::Focus,
                 window_command::Close, window_command::StartDrag, window_command::Screenshot,
                 window_command::RoundedShape>;

ViewportCommand to_viewport_command(const WindowCommand& command);

struct ScreenshotEvent {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba; // top row first
  std::string error;         // why there are no pixels
};

// What a frame's raw input holds beyond what the backends already gave the
// toolkit: the focus, the screenshots taken at the end of the last frame,
// and input events added by the raw-input hook (test scripts).
struct RawInput {
  bool focused = false;
  // Set by the hook when it rebuilt the font atlas (the texture is made
  // again before the frame is drawn).
  bool fonts_rebuilt = false;
  std::vector<ScreenshotEvent> screenshots;
  std::vector<tavlio::qa::InputEvent> events;
  // Set by the hook under a test script: the toolkit's time moves this much
  // this frame, so that a script's frames stand for the same time on any
  // machine (its double-click is always one).
  std::optional<float> frame_seconds;
};

struct Rect2 {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect2&) const = default;
};

enum class CursorShape { Default, Crosshair };

// The window as the application sees it: commands are queued and carried
// out after the frame is drawn, in order. A headless window (tests) only
// records what it was asked.
class Window {
public:
  // For tests and screens drawn without a display.
  static std::unique_ptr<Window> headless(std::optional<Size2> monitor = std::nullopt,
                                          std::optional<Rect2> inner = std::nullopt);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void send(ViewportCommand command);
  void send(const std::vector<WindowCommand>& commands);
  // Every command sent so far (a headless window never empties it; a real
  // one empties it when it carries them out).
  const std::vector<ViewportCommand>& queued() const { return queued_; }

  // Another frame within `delay` (0: as soon as possible).
  void request_repaint_after(std::chrono::milliseconds delay);
  // The pointer shows a crosshair over the window during the next frames
  // while this is asked for every frame.
  void set_cursor(CursorShape shape) { cursor_ = shape; }

  // The client area in desktop points; nothing when unknown.
  std::optional<Rect2> inner_rect() const;
  // The size of the monitor holding most of the window, in points.
  std::optional<Size2> monitor_size() const;
  float pixels_per_point() const;
  bool is_headless() const { return native_ == nullptr; }

  struct Native;

private:
  friend struct WindowAccess;
  Window() = default;
  std::vector<ViewportCommand> queued_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  CursorShape cursor_ = CursorShape::Default;
  std::optional<Size2> headless_monitor_;
  std::optional<Rect2> headless_inner_;
  Native* native_ = nullptr;
};

// The placement service: full screen off, normal level, decorations, the
// size, centred on the window's monitor, focus.
void restore_main_window(Window& window, Size2 size);

// Asks the frame loop for another frame; any thread may call it. Does
// nothing while no window is open. This is the concurrency kit's wake hook
// while the window lives.
void request_repaint();

// The application side of the loop, called on the GUI thread.
class WindowApp {
public:
  virtual ~WindowApp() = default;
  // At the start of a frame, before the toolkit's frame begins.
  virtual void raw_input_hook(RawInput& input) = 0;
  virtual void update(Window& window, const RawInput& input) = 0;
  virtual std::array<float, 4> clear_color() const = 0;
  // Once, when the window closes (the close button, a Close command or
  // SIGTERM, SIGINT, SIGHUP or SIGQUIT).
  virtual void on_exit() = 0;
};

struct WindowOptions {
  std::string title = kWindowTitle;
  std::string window_class = kWindowClass;
  Size2 size = kStartSize;
  Size2 minimum = kMinimumSize;
  // The window icon: straight-alpha RGBA, top row first.
  uint32_t icon_size = 0;
  std::vector<uint8_t> icon_rgba;
  // The toolkit's clock (its double-click window, its animations); the
  // steady clock when none. A test drives its own.
  const base::Clock* clock = nullptr;
  // Every frame shown by the swap, also on a processor-drawn context, which
  // otherwise shows them from memory shared with the X server (for the
  // loop's benchmark and tests).
  bool swap_frames = false;
  // For tests: called on the loop's thread each time, with nothing left to
  // draw, it is about to wait for events.
  std::function<void()> before_wait;
};

// Builds the application once the window, its context and the toolkit's
// context exist.
using AppCreator = std::function<std::unique_ptr<WindowApp>(ImGuiContext* context, Window& window)>;

// Opens the window and runs the loop until it closes. Fails, before any
// frame, when there is no display or no OpenGL 3.3 context.
base::Status run_window(const WindowOptions& options, const AppCreator& create);

// ---- for the loop benchmark

struct LoopCounters {
  uint64_t wakeups = 0; // returns from waiting for events
  uint64_t frames = 0;  // frames drawn
};
LoopCounters loop_counters();

// ---- Textures and the toolkit's GL state, on the window's context

// A linear-filtered, edge-clamped RGBA texture on the current OpenGL
// context (tightly packed rows), labelled with `name` where GL can.
ImTextureID upload_rgba_texture(const uint8_t* rgba, uint32_t width, uint32_t height,
                                const std::string& name);
// Frees a texture upload_rgba_texture made.
void delete_texture(ImTextureID texture);
// The toolkit's handle of a GL texture name.
ImTextureID gl_texture_id(uint32_t name);

// The GL state the toolkit's renderer relies on, saved when this is made
// and put back when it goes: for other drawing on the window's context in
// the middle of a frame (the editor's compositor).
class KeptToolkitState {
public:
  KeptToolkitState();
  ~KeptToolkitState();
  KeptToolkitState(const KeptToolkitState&) = delete;
  KeptToolkitState& operator=(const KeptToolkitState&) = delete;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tavlio::gui
