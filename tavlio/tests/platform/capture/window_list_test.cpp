/*
 * Checks which windows are offered for capture, and under what title and frame. The first case
 * needs no display; the others run a window manager and create windows whose properties stand for
 * different kinds of programs. Window managers work asynchronously, so each of these tests creates
 * its windows, waits until the list shows the expected state and only then compares it row by row.
 */
#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "testenv.h"

#include <map>
// X11 last: its macros (None, Bool) clash with other headers.
#include "xfixture.h"

#include <X11/Xatom.h>

using namespace tavlio::platform;

// The limit is 255 UTF-16 units, not bytes. 254 letters plus an accented one make 255 units and
// stay whole, though they take 256 bytes. An emoji needs two units, 256 in all, so it is dropped
// entirely and never halved. In the broken sequences each bad byte becomes one replacement
// character, so the encoded surrogate gives three.
TEST(WindowTitles, InvalidUtf8IsReplacedAndLongTitlesAreCutWhole) {
  const std::string a254(254, 'a');
  struct Case {
    std::string raw, listed;
  } cases[] = {
      {"Notes — draft", "Notes — draft"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {a254 + "é", a254 + "é"},                                 // one unit: fits
      {a254 + "\xF0\x9F\x98\x80", a254},                        // a surrogate pair would need 256
      {"ok\xFFok", "ok\xEF\xBF\xBDok"},                         // a stray byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a UTF-16 surrogate
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},           // truncated sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed_title(c.raw), c.listed) << c.raw;
}

namespace {

// Describes one window to create. A field left at its default means the property is not set at
// all, which is different from setting it empty.
struct Spec {
  std::string net_name = {};    // _NET_WM_NAME (UTF-8), empty: none
  std::string legacy_name = {}; // WM_NAME as Latin-1 STRING, empty: none
  const char* type = nullptr;
  const char* state = nullptr;
  std::optional<unsigned long> desktop = {};
  // Not handled by make: a window can be iconified only once it is managed, so the test does that
  // afterwards.
  bool iconify = false;
  bool undecorated = false;
};

struct Client : fixture::XClient {
  // False means the atom is created if the server does not know it yet, so the result can be used
  // at once.
  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  ::Window make(const Spec& s, int w = 200, int h = 120) {
    XSetWindowAttributes a{};
    a.background_pixel = 0x808080;
    ::Window win = XCreateWindow(d, root(), 10, 10, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel, &a);
    // The properties are set before the window is mapped, because a window manager reads them when
    // it takes the window on. Set later, they could be missed or treated as a change.
    if (!s.net_name.empty())
      XChangeProperty(d, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.net_name.data()), int(s.net_name.size()));
    if (!s.legacy_name.empty())
      XChangeProperty(d, win, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.legacy_name.data()),
                      int(s.legacy_name.size()));
    if (s.type) {
      // Xlib expects format 32 data as an array of long, even where long has 64 bits, so a 32-bit
      // variable would be read past its end.
      long t = long(atom(s.type));
      XChangeProperty(d, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    if (s.state) {
      long t = long(atom(s.state));
      XChangeProperty(d, win, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    if (s.desktop) {
      long v = long(*s.desktop);
      XChangeProperty(d, win, atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&v), 1);
    }
    if (s.undecorated) {
      long hints[5] = {2, 0, 0, 0, 0}; // MWM_HINTS_DECORATIONS, none
      XChangeProperty(d, win, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(hints), 5);
    }
    XMapWindow(d, win);
    // Makes sure the server has handled everything, so other connections can see the window once
    // this returns.
    XSync(d, False);
    return win;
  }

  // The frame extents the window manager put on a window (l, r, t, b).
  std::vector<long> extents(::Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    // A missing property still returns Success, with no data, so both have to be checked. Data
    // that was returned belongs to the caller and is freed even when the count is wrong.
    if (XGetWindowProperty(d, w, atom("_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL, &actual, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (count == 4) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
      XFree(data);
    }
    return out;
  }
};

// The list keyed by title. Windows with equal titles would overwrite each other, so the tests give
// each window its own.
std::map<std::string, WindowInfo> listed() {
  std::map<std::string, WindowInfo> out;
  auto windows = list_windows();
  // An ASSERT needs a function returning void, so a failure is recorded here and an empty map
  // returned.
  EXPECT_TRUE(windows) << windows.error().line();
  if (windows)
    for (auto& w : *windows)
      out[w.title] = w;
  return out;
}

} // namespace

TEST(Windows, TheWindowManagersClientsAreFilteredLikeATaskbar) {
  testenv::Display display(800, 600, true);
  ASSERT_TRUE(display.ok());
  Client x;
  fixture::sleep_ms(500); // let the window manager finish starting
  struct Case {
    Spec spec;
    std::string title; // as listed
    bool listed;
  } cases[] = {
      {{.net_name = "Plain"}, "Plain", true},
      {{.net_name = "Typed normal", .type = "_NET_WM_WINDOW_TYPE_NORMAL"}, "Typed normal", true},
      {{.net_name = "Dialog", .type = "_NET_WM_WINDOW_TYPE_DIALOG"}, "Dialog", true},
      {{.net_name = "Utility", .type = "_NET_WM_WINDOW_TYPE_UTILITY"}, "Utility", false},
      {{.net_name = "Toolbar", .type = "_NET_WM_WINDOW_TYPE_TOOLBAR"}, "Toolbar", false},
      {{.net_name = "Dock", .type = "_NET_WM_WINDOW_TYPE_DOCK"}, "Dock", false},
      {{.net_name = "Splash", .type = "_NET_WM_WINDOW_TYPE_SPLASH"}, "Splash", false},
      {{.net_name = "Skips taskbar", .state = "_NET_WM_STATE_SKIP_TASKBAR"}, "Skips taskbar", false},
      {{.net_name = "Iconified", .iconify = true}, "Iconified", false},
      {{.net_name = "Other desktop", .desktop = 1}, "Other desktop", false},
      {{.net_name = "Sticky", .desktop = 0xFFFFFFFFUL}, "Sticky", true},
      {{.legacy_name = "Caf\xE9"}, "Café", true},            // Latin-1, as the type says
      {{.legacy_name = "Ωmega notes"}, "Ωmega notes", true}, // UTF-8 stored as STRING
      {{.net_name = "Net name wins", .legacy_name = "legacy"}, "Net name wins", true},
      {{.net_name = "Tavlio — recorder"}, "Tavlio — recorder", true}, // the picker drops these, not the list
      {{.net_name = std::string(300, 'L')}, std::string(255, 'L'), true},
      {{}, "", false},
  };
  std::vector<::Window> made;
  // Created in table order, so made[i] is the window of cases[i] in the loops below.
  for (const auto& c : cases)
    made.push_back(x.make(c.spec));
  // An absent title proves nothing while windows are still being taken on, so first wait for two
  // that must appear.
  ASSERT_TRUE(testenv::wait_until([&] { return listed().count("Plain") && listed().count("Sticky"); }));
  // XIconifyWindow only sends a request to the window manager, hence the second wait until the
  // title is gone.
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].spec.iconify) XIconifyWindow(x.d, made[i], DefaultScreen(x.d));
  XSync(x.d, False);
  ASSERT_TRUE(testenv::wait_until([&] { return !listed().count("Iconified"); }));

  auto now = listed();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto found = now.find(c.title);
    // Looked up by the title as listed, so a row also fails when its window is there under a
    // wrongly decoded or wrongly cut title.
    EXPECT_EQ(found != now.end(), c.listed) << "\"" << c.title << "\"";
    if (found == now.end()) continue;
    EXPECT_EQ(found->second.window, made[i]) << c.title;
    // The frame is the client grown by the decoration.
    auto e = x.extents(made[i]);
    ASSERT_EQ(e.size(), 4u) << c.title;
    // The extents come as left, right, top, bottom: the width grows by the first two and the
    // height by the last two.
    EXPECT_EQ(found->second.right - found->second.left, 200 + e[0] + e[1]) << c.title;
    EXPECT_EQ(found->second.bottom - found->second.top, 120 + e[2] + e[3]) << c.title;
  }
  // The total must match too, so that a window not in the table, such as one of the window
  // manager's own, cannot slip in.
  EXPECT_EQ(now.size(),
            size_t(std::count_if(std::begin(cases), std::end(cases), [](auto& c) { return c.listed; })));
}

TEST(Windows, FramesUnder80By60AreNotListed) {
  testenv::Display display(800, 600, true);
  ASSERT_TRUE(display.ok());
  Client x;
  fixture::sleep_ms(500);
  // Sized so that the whole frame, decoration included, is the size asked.
  struct Case {
    const char* title;
    int w, h;
    bool listed;
  } cases[] = {{"79 x 60", 79, 60, false},
               {"80 x 59", 80, 59, false},
               {"80 x 60", 80, 60, true},
               {"79 x 400", 79, 400, false}};
  std::vector<::Window> made;
  // Each window starts 20 pixels larger both ways, since its extents are not known yet. Even the
  // smallest sides, 79 and 59, then begin at 99 and 79, above the limits.
  for (const auto& c : cases)
    made.push_back(x.make({.net_name = c.title, .undecorated = true}, c.w + 20, c.h + 20));
  ASSERT_TRUE(testenv::wait_until([&] {
    for (auto w : made)
      if (x.extents(w).size() != 4) return false;
    return true;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = x.extents(made[i]);
    // Subtracts the decoration so that the frame gets the wanted size. With 1 pixel on each side,
    // a frame 80 wide needs a client of 78.
    XResizeWindow(x.d, made[i], unsigned(cases[i].w - e[0] - e[1]), unsigned(cases[i].h - e[2] - e[3]));
  }
  XSync(x.d, False);
  // The resizes reach the window manager one by one (slowly on a loaded
  // machine): wait until the listed "80 x 60" has its final frame and no
  // other window is still listed at its first, larger size.
  auto settled = [&] {
    auto now = listed();
    auto f = now.find("80 x 60");
    // Being listed is not enough for this window, because at its first size it was listed as well.
    if (f == now.end() || f->second.right - f->second.left != 80 || f->second.bottom - f->second.top != 60)
      return false;
    for (const auto& c : cases)
      if (now.count(c.title) != (c.listed ? 1u : 0u)) return false;
    return true;
  };
  // The result is not checked here: if the wait runs out, the loop below names each title that is
  // wrong.
  testenv::wait_until(settled);
  auto now = listed();
  for (const auto& c : cases)
    EXPECT_EQ(now.count(c.title) == 1, c.listed) << c.title;
}
