// The picker and the session against real services: X windows under Xvfb
// with openbox, and a sound server that goes away mid-recording.
#include "gui/session/session.h"
#include "gui/session/window_picker.h"

#include "model/meta.h"
#include "testenv.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
// X11 last: its macros clash with other headers.
#include "../../platform/capture/xfixture.h"

#include <X11/Xatom.h>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;

namespace {

// An undecorated window (its frame is its client area) with a colour.
::Window make_window(fixture::XClient& x, int left, int top, int w, int h, const std::string& title,
                     unsigned long colour) {
  XSetWindowAttributes a{};
  a.background_pixel = colour;
  ::Window win = XCreateWindow(x.d, x.root(), left, top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel, &a);
  XStoreName(x.d, win, title.c_str());
  const Atom motif = XInternAtom(x.d, "_MOTIF_WM_HINTS", False);
  long hints[5] = {2, 0, 0, 0, 0}; // decorations: none
  XChangeProperty(x.d, win, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  XSizeHints size{};
  size.flags = USPosition | PPosition;
  size.x = left, size.y = top;
  XSetWMNormalHints(x.d, win, &size);
  XMapWindow(x.d, win);
  XSync(x.d, False);
  return win;
}

} // namespace

TEST(WindowPickerOnX, ListsTheWindowManagersWindowsWithPicturesOfThem) {
  testenv::Display display(1920, 1080, true);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  ASSERT_TRUE(x.d);
  fixture::sleep_ms(500); // let the window manager finish starting
  make_window(x, 100, 100, 1280, 720, "Big red", 0xff0000);
  make_window(x, 1500, 800, 300, 200, "Tavlio", 0x00ff00);
  make_window(x, 1500, 100, 79, 60, "Too narrow", 0x0000ff);
  const ::Window hidden = make_window(x, 1500, 400, 300, 200, "Hidden", 0x00ffff);
  fixture::sleep_ms(300);
  XIconifyWindow(x.d, hidden, DefaultScreen(x.d));
  XSync(x.d, False);

  HomeState home;
  for (int i = 0; i < 100; ++i) {
    refresh_window_picker(home);
    if (home.windows.size() == 1) break;
    fixture::sleep_ms(50);
  }
  ASSERT_EQ(home.windows.size(), 1u) << "only the plain window is offered";
  const platform::WindowInfo& w = home.windows[0];
  EXPECT_EQ(w.title, "Big red");
  EXPECT_EQ(w.right - w.left, 1280);
  EXPECT_EQ(w.bottom - w.top, 720);
  ASSERT_TRUE(home.window_picker && home.window_picker->size() == 1 && (*home.window_picker)[0]);
  const auto* picture = dynamic_cast<const MemoryCardTexture*>((*home.window_picker)[0].get());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 360u);
  EXPECT_EQ(picture->height, 203u);
  // The picture shows the window: red in its middle.
  const uint8_t* middle = &picture->image.pixels[(size_t(101) * 360 + 180) * 4];
  EXPECT_GT(middle[0], 200);
  EXPECT_LT(middle[1], 50);
}

TEST(SessionOnX, TheRecordingGoesOnWhenTheSoundServerDies) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  auto sound = std::make_unique<testenv::Sound>();
  ASSERT_TRUE(sound->ok());
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "rec.tavlio";
  request.fps = 10;
  request.mic = true;
  request.system_audio = true;
  Settings settings;
  settings.library = dir.path();
  settings.countdown = false;
  WindowAsk ask;
  SessionState s = start_session(request, settings, ask);
  SessionPhase& phase = s.phase;
  // Polls as the frame loop does until `done` or the session ends; the
  // recording's own media time says how far it got, not the test's clock.
  auto poll_until = [&](const std::function<bool()>& done) {
    SessionAction action = SessionStay{};
    const auto hang = std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
    while (std::chrono::steady_clock::now() < hang && std::holds_alternative<SessionStay>(action) &&
           !done()) {
      action = poll_recording(s.run, phase);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return action;
  };
  const auto media_time = [&] { return s.run.recorder->now.load(); };
  ASSERT_EQ(poll_until([&] { return media_time() > 0; }), SessionAction(SessionStay{}));
  ASSERT_GT(media_time(), 0) << "the first picture";
  sound->kill();
  // 2.5 s of media time (100 ns units) after the server went.
  const int64_t killed_at = media_time();
  EXPECT_EQ(poll_until([&] { return media_time() >= killed_at + 25'000'000; }), SessionAction(SessionStay{}))
      << "still recording";
  stop_session(s, false);
  EXPECT_EQ(poll_until([] { return false; }), SessionAction(SessionOpen{request.out}));
  std::ifstream in(request.out / "meta.json");
  std::stringstream text;
  text << in.rdbuf();
  auto meta = parse_meta(text.str());
  ASSERT_TRUE(meta);
  EXPECT_GE(meta->duration_us, 2'500'000);
}
