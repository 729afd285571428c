/*
 * Checks how mouse, keyboard and cursor input turns into a log of events. The first cases feed
 * InputLog and the plain naming and pixel functions by hand, with invented times in microseconds.
 * The later ones start a display, act on it through a separate X connection and compare what is
 * logged with what was done. There record_input runs on its own thread and shares only the
 * RecorderState flags and the packed origin with the test. Its result may be read only after stop
 * is set and the thread is joined.
 */
#include <gtest/gtest.h>

#include "fileio.h"
#include "platform/capture/capture.h"
#include "platform/capture/cursor_img.h"
#include "platform/capture/input.h"
#include "testenv.h"
// X11 last: its macros clash with other headers.
#include "xfixture.h"
// After the fixture, which drops Xlib's Status macro that these headers need.
#define Status int
#include "platform/desktop/x11.h"
#include <X11/cursorfont.h>

#include <thread>

using namespace tavlio;
using namespace tavlio::platform;

namespace {
// Keycodes are arbitrary here; only their keysyms matter.
constexpr uint32_t kShift = 50, kCtrl = 37, kAlt = 64, kSuper = 133;

// Keeps just the key events, in log order, so that moves, clicks and cursor changes between them
// cannot disturb a comparison.
std::vector<std::string> labels(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto s = e.as<Event::Shortcut>()) out.push_back(s->keys);
    if (e.is<Event::Typing>()) out.push_back("typing");
  }
  return out;
}
} // namespace

TEST(Keys, NamesAndCombos) {
  EXPECT_EQ(key_name(XK_Return), "Enter");
  EXPECT_EQ(key_name(XK_Prior), "PageUp");
  EXPECT_EQ(key_name(XK_F13), "F13");
  EXPECT_EQ(key_name(XK_F24), "F24");
  // A plain letter has no fixed name, so the caller gets nullopt and has to label the key another
  // way.
  EXPECT_EQ(key_name(XK_a), std::nullopt);
  // The label order is Ctrl, Alt, Shift, Win. All four flags are true here, so this line does not
  // show which argument is which.
  EXPECT_EQ(key_combo(true, true, true, true, "S"), "Ctrl+Alt+Shift+Win+S");
  EXPECT_EQ(key_combo(false, false, false, false, "Enter"), "Enter");
}

TEST(Keys, PressesBecomeShortcutsOrTyping) {
  // The two held lists run in parallel: entry i of held_syms belongs to the keycode at entry i of
  // held_codes, so they must have the same length. The rows show that Shift with a letter or space
  // is still typing while Shift+Tab is a shortcut, and that a modifier pressed alone logs nothing.
  struct Case {
    std::vector<uint32_t> held_codes;
    std::vector<uint64_t> held_syms;
    uint64_t key;
    std::vector<std::string> logged;
  } cases[] = {
      {{kCtrl, kShift}, {XK_Control_L, XK_Shift_L}, XK_s, {"Ctrl+Shift+S"}},
      {{kAlt}, {XK_Alt_L}, XK_F4, {"Alt+F4"}},
      {{kShift}, {XK_Shift_L}, XK_Tab, {"Shift+Tab"}},
      {{}, {}, XK_Return, {"Enter"}},
      {{}, {}, XK_Escape, {"Esc"}},
      {{kSuper}, {XK_Super_L}, XK_d, {"Win+D"}},
      {{kCtrl}, {XK_Control_L}, XK_7, {"Ctrl+7"}},
      {{kShift}, {XK_Shift_L}, XK_h, {"typing"}},
      {{}, {}, XK_space, {"typing"}},
      {{kShift}, {XK_Shift_L}, XK_space, {"typing"}},
      {{kCtrl}, {XK_Control_L}, XK_space, {"Ctrl+Space"}},
      {{kCtrl}, {XK_Control_L}, XK_comma, {"typing"}},
      {{}, {}, XK_Control_L, {}},
  };
  for (const auto& c : cases) {
    // A new log for each row, because the held keys are never released and would count as
    // modifiers in the next row.
    InputLog log(0, 0);
    for (size_t i = 0; i < c.held_codes.size(); ++i)
      log.key(1, c.held_codes[i], c.held_syms[i], true, false);
    // Keycode 10 differs from the modifier codes, so this press cannot be taken for a repeat of a
    // held key.
    log.key(2, 10, c.key, true, false);
    EXPECT_EQ(labels(log.events), c.logged) << "key " << c.key;
  }
}

TEST(Keys, HeldAtStartRepeatedAndPausedKeysLogNothing) {
  // A press counts only if its keycode is not already marked down. Code 30 starts marked, is
  // cleared by the release at 2 and logs at 3. Code 31 is marked by the press during the pause, so
  // the press at 7 looks like a repeat. One entry remains.
  InputLog log(0, 0);
  log.mark_held(30, XK_a);
  log.key(1, 30, XK_a, true, false); // held since before the start
  log.key(2, 30, XK_a, false, false);
  log.key(3, 30, XK_a, true, false); // pressed again: typing
  log.key(4, 30, XK_a, true, false); // auto-repeat
  log.key(5, 30, XK_a, false, false);
  log.key(6, 31, XK_b, true, true);  // while paused
  log.key(7, 31, XK_b, true, false); // still marked down after the pause
  EXPECT_EQ(labels(log.events), std::vector<std::string>{"typing"});
}

TEST(Mouse, MovesClicksAndShapes) {
  // The starting place becomes the first event, a move at time 0.
  InputLog log(5, 5);
  log.motion(10'000, 6, 6, false);
  log.motion(13'000, 7, 7, false); // 3 ms later: dropped
  log.poll_position(14'000, 7, 7); // the poll logs the newer place
  log.button(20'000, 7, 7, MouseButton::Left, true, false);
  // The release comes at a place not logged yet, so a move with the same time goes in before it.
  // The press at (7, 7) needs none, as the poll had just logged that place.
  log.button(21'000, 9, 9, MouseButton::Left, false, false);
  log.poll_shape(22'000, {CursorKind::Arrow, std::nullopt});
  // The same shape again adds no event; only a change of shape does.
  log.poll_shape(23'000, {CursorKind::Arrow, std::nullopt});
  log.poll_shape(24'000, {CursorKind::Other, 0u});
  log.pause_flag(25'000, true);
  // Input during the pause leaves no trace: neither the move nor the press to (50, 50) shows up,
  // only the two pause marks.
  log.motion(30'000, 50, 50, true);
  log.button(30'000, 50, 50, MouseButton::Right, true, true);
  log.pause_flag(31'000, false);
  std::vector<Event> expected = {
      Event::Move{0, 5, 5},
      Event::Move{10'000, 6, 6},
      Event::Move{14'000, 7, 7},
      Event::Down{20'000, 7, 7, MouseButton::Left},
      Event::Move{21'000, 9, 9},
      Event::Up{21'000, 9, 9, MouseButton::Left},
      Event::Cursor{22'000, CursorKind::Arrow, std::nullopt},
      Event::Cursor{24'000, CursorKind::Other, 0u},
      Event::Pause{25'000},
      Event::Resume{31'000},
  };
  EXPECT_EQ(log.events, expected);
}

TEST(Cursor, NamesAndPremultipliedPixels) {
  EXPECT_EQ(kind_for_cursor_name("left_ptr"), CursorKind::Arrow);
  EXPECT_EQ(kind_for_cursor_name("xterm"), CursorKind::Text);
  EXPECT_EQ(kind_for_cursor_name("sb_h_double_arrow"), CursorKind::ResizeH);
  EXPECT_EQ(kind_for_cursor_name("fleur"), CursorKind::Move);
  EXPECT_EQ(kind_for_cursor_name(""), CursorKind::Other);
  // Opaque black, fully transparent, half-covered red.
  unsigned long px[] = {0xff000000ul, 0x00000000ul, 0x80640000ul | (50ul << 8) | 25ul};
  // The colours are stored multiplied by alpha and have to be divided back, rounding to nearest.
  // The third pixel has alpha 128 and red 100: 100 * 255 / 128 = 199.2 gives 199. Green 50 gives
  // 99.6, so 100, and blue 25 gives 49.8, so 50. Alpha 0 must yield zeros, since nothing can be
  // divided by it.
  auto rgba = argb_to_rgba(px, 3);
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 8, rgba.end()), (std::vector<uint8_t>{199, 100, 50, 128}));
}

// With a cursor theme, as on a desktop, the cursors X programs show carry
// names that become kinds; a cursor made from a bitmap has none and is
// "other" with its picture. (The theme's busy cursors are animated: the
// server shows their frames, which have no names.)
TEST(Cursor, ThemedCursorsOfXProgramsHaveKinds) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  ::Window win = x.window(0, 0, 320, 240, "cursors", 0x808080);
  // The server shows a window's cursor only while the pointer is over that window.
  x.warp(160, 120);
  auto connection = XConnection::open();
  ASSERT_TRUE(connection);
  CursorPictures cursors(**connection);
  // The shape once the server shows the cursor (or what it shows after a second).
  auto shown = [&](::Cursor c, CursorKind expected) {
    XDefineCursor(x.d, win, c);
    XSync(x.d, False);
    std::optional<PointerShape> shape;
    // Another program's cursor change arrives with a delay, so poll up to 100 times, 10 ms apart.
    // The last shape is returned even if it never matched, so the caller's check can report it.
    for (int i = 0; i < 100; ++i) {
      shape = cursors.current();
      if (shape && shape->kind == expected) break;
      fixture::sleep_ms(10);
    }
    return shape;
  };
  const std::pair<unsigned, CursorKind> named[] = {
      {XC_xterm, CursorKind::Text},
      {XC_hand2, CursorKind::Hand},
      {XC_crosshair, CursorKind::Cross},
      {XC_sb_h_double_arrow, CursorKind::ResizeH},
      {XC_sb_v_double_arrow, CursorKind::ResizeV},
      {XC_bottom_right_corner, CursorKind::ResizeNwse},
      {XC_bottom_left_corner, CursorKind::ResizeNesw},
      {XC_fleur, CursorKind::Move},
  };
  for (const auto& [glyph, kind] : named) {
    SCOPED_TRACE(glyph);
    auto shape = shown(XCreateFontCursor(x.d, glyph), kind);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->kind, kind);
    // A shape known by its kind needs no picture.
    EXPECT_FALSE(shape->image);
  }
  // An unnamed cursor: a filled 8x8 square.
  const char bits[8] = {char(0xff), char(0xff), char(0xff), char(0xff),
                        char(0xff), char(0xff), char(0xff), char(0xff)};
  // The bitmap serves as both source and mask, and all its bits are set, so the cursor is a solid
  // square in the foreground colour.
  Pixmap pixmap = XCreateBitmapFromData(x.d, win, bits, 8, 8);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xffff;
  auto shape = shown(XCreatePixmapCursor(x.d, pixmap, pixmap, &black, &white, 0, 0), CursorKind::Other);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->kind, CursorKind::Other);
  ASSERT_TRUE(shape->image);
  // Exactly one picture after all the named cursors: they added none, so index 0 is the square.
  ASSERT_EQ(cursors.images.size(), 1u);
  EXPECT_EQ(cursors.images[0].width, 8u);
}

TEST(Input, LogsRealMouseAndKeysRelativeToTheOrigin) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  fixture::XClient x;
  x.warp(110, 60);
  auto state = std::make_shared<RecorderState>();
  // The clock start must be set before the thread begins, as event times count from it.
  state->start = recorder_clock();
  // The pointer stands at (110, 60) and the origin is (100, 50), so the first logged place is (10,
  // 10). The relative move by (20, 10) then leads to (30, 20), where both clicks are expected.
  auto origin = std::make_shared<std::atomic<uint64_t>>(pack_origin(100, 50));
  InputCapture result;
  std::thread thread([&] { result = record_input(dir / "events.jsonl", origin, state); });
  // Gives the recorder time to start listening; input sent earlier could be missed.
  fixture::sleep_ms(300);
  x.move(20, 10);
  fixture::sleep_ms(50);
  x.click(1);
  x.click(3);
  x.key(XK_Control_L, true);
  x.tap(XK_s);
  x.key(XK_Control_L, false);
  x.tap(XK_h);
  fixture::sleep_ms(1300); // one live write
  // Read while the recorder still runs, so that the checks on this text prove the file is written
  // during recording and not just at the end.
  std::string live = base::read_file(dir / "events.jsonl").value_or("");
  state->pause = true;
  // The flag is noticed with a delay, so wait on both sides of the click to keep it well inside
  // the pause.
  fixture::sleep_ms(100);
  x.click(1);
  fixture::sleep_ms(100);
  state->pause = false;
  fixture::sleep_ms(100);
  state->stop = true;
  thread.join();

  const auto& ev = result.events;
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], (Event{Event::Move{0, 10, 10}}));
  int downs = 0, ups = 0, pauses = 0;
  bool moved = false, cursor = false;
  for (const auto& e : ev) {
    if (auto d = e.as<Event::Down>()) {
      ++downs;
      EXPECT_EQ(d->x, 30);
      EXPECT_EQ(d->y, 20);
    }
    if (e.is<Event::Up>()) ++ups;
    // Pause and resume share one counter, so a single pause gives 2.
    if (e.is<Event::Pause>() || e.is<Event::Resume>()) ++pauses;
    if (auto m = e.as<Event::Move>()) moved |= m->x == 30 && m->y == 20;
    cursor |= e.is<Event::Cursor>();
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(cursor);
  EXPECT_EQ(downs, 2); // the click while paused is not logged
  EXPECT_EQ(ups, 2);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(labels(ev), (std::vector<std::string>{"Ctrl+S", "typing"}));
  // Times may be equal but never go back, even though events come from several sources.
  for (size_t i = 1; i < ev.size(); ++i)
    EXPECT_LE(ev[i - 1].t(), ev[i].t());
  // The live file already held the clicks and keys.
  EXPECT_NE(live.find("\"down\""), std::string::npos) << live;
  EXPECT_NE(live.find("Ctrl+S"), std::string::npos);
}

// With two layouts the labels are the letters of the one typed in: the key
// that types Z in the first (US) layout types Y in the second (German).
TEST(Input, KeyLabelsFollowTheActiveLayout) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  ASSERT_EQ(testenv::run({"setxkbmap", "-layout", "us,de"}).status, 0);
  testenv::TempDir dir;
  fixture::XClient x;
  // Looks up the physical key once, before any layout switch, so both taps press the same key.
  const KeyCode z_place = XKeysymToKeycode(x.d, XK_z);
  auto state = std::make_shared<RecorderState>();
  state->start = recorder_clock();
  auto origin = std::make_shared<std::atomic<uint64_t>>(pack_origin(0, 0));
  InputCapture result;
  std::thread thread([&] { result = record_input(dir / "events.jsonl", origin, state); });
  fixture::sleep_ms(300);
  auto ctrl_tap = [&](unsigned group) {
    // Groups count from 0 in the order given to setxkbmap: 0 is us, 1 is de. The sync makes the
    // server switch before the key events arrive.
    XkbLockGroup(x.d, XkbUseCoreKbd, group);
    XSync(x.d, False);
    x.key(XK_Control_L, true);
    // Sent by keycode, because looking up a keysym would choose the key by its letter, which is
    // what is under test.
    XTestFakeKeyEvent(x.d, z_place, True, CurrentTime);
    XTestFakeKeyEvent(x.d, z_place, False, CurrentTime);
    x.key(XK_Control_L, false);
  };
  // The second layout goes first and then the first one again, so a label fixed when recording
  // starts would fail one of the two.
  ctrl_tap(1);
  ctrl_tap(0);
  fixture::sleep_ms(300);
  state->stop = true;
  thread.join();
  EXPECT_EQ(labels(result.events), (std::vector<std::string>{"Ctrl+Y", "Ctrl+Z"}));
}
