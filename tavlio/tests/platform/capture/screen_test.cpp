/*
 * Checks how a part of a monitor is chosen, captured and kept on a moving window, and how monitors
 * and windows are listed. The arithmetic cases need no display; the others start one, draw through
 * a separate X connection and read the result back. A capture is used in steps: acquire waits for
 * a change and sets fresh, then read_pixels or grab_held takes the picture and clears it. The
 * monitor source is shared state, so each test that replaces it sets it back to nullptr for the
 * tests after it.
 */
#include <gtest/gtest.h>

#include "platform/capture/capture.h"
#include "platform/desktop/desktop.h"
#include "testenv.h"

#include <stdexcept>
// X11 last: its macros (None, Bool) clash with other headers.
#include "xfixture.h"

using namespace tavlio;
using namespace tavlio::platform;

TEST(Crop, AreasAreKeptOnTheMonitorEvenAndAtLeast16) {
  struct Case {
    std::optional<Area> area;
    Crop crop;
  } cases[] = {
      {std::nullopt, {0, 0, 1920, 1080}},
      {Area{-50, -50, 10, 10}, {0, 0, 16, 16}},
      {Area{1910, 1070, 500, 500}, {1904, 1064, 16, 16}},
      {Area{10, 20, 1001, 601}, {10, 20, 1000, 600}},
      {Area{100, 100, 4000, 4000}, {100, 100, 1820, 980}},
  };
  // Size is cut to what fits, rounded down to even and raised to at least 16, and the corner moves
  // back if needed. The area at (1910, 1070) has just 10 pixels left each way, so it becomes 16 x
  // 16 at (1920 - 16, 1080 - 16) = (1904, 1064). The 4000 x 4000 one at (100, 100) keeps 1820 x
  // 980.
  for (const auto& c : cases)
    EXPECT_EQ(plan_crop(1920, 1080, c.area), c.crop);
  // The even rule also holds without an area: a 1367 x 769 monitor loses its last column and row.
  EXPECT_EQ(plan_crop(1367, 769, std::nullopt), (Crop{0, 0, 1366, 768}));
}

TEST(Crop, OriginPacksSignedHalves) {
  uint64_t o = pack_origin(-1920, 0);
  // x sits in the upper 32 bits and y in the lower. One 64-bit value can be swapped atomically, so
  // a reader never pairs a new x with an old y.
  EXPECT_EQ(o >> 32, uint64_t(uint32_t(-1920)));
  EXPECT_EQ(o & 0xffffffffu, 0u);
  EXPECT_EQ(origin_x(pack_origin(-5, -7)), -5);
  // A negative y must not spread its sign bits into the upper half, or x would come back as -1.
  EXPECT_EQ(origin_y(pack_origin(-5, -7)), -7);
}

TEST(Crop, FollowedWindowStaysOnTheMonitor) {
  // A 200 x 100 crop on a 1920 x 1080 monitor at desktop (1920, 0).
  auto at = [](int l, int t) {
    // Takes the window's desktop rectangle, then the monitor's corner and size, then the crop
    // size, and gives a corner relative to the monitor. The furthest corner is (1920 - 200, 1080 -
    // 100) = (1720, 980). A window at (3800, 1050) would be at (1880, 1050) on the monitor and is
    // held there.
    return follow_position(Rect{l, t, l + 300, t + 200}, 1920, 0, 1920, 1080, 200, 100);
  };
  EXPECT_EQ(at(2020, 50), std::make_pair(100, 50));
  EXPECT_EQ(at(2120, 50), std::make_pair(200, 50));
  EXPECT_EQ(at(3800, 1050), std::make_pair(1720, 980)); // dragged past the edge
  EXPECT_EQ(at(100, -40), std::make_pair(0, 0));        // moved to another monitor
}

TEST(Monitors, RectangleGoesToTheMonitorWithTheLargestOverlap) {
  std::vector<Monitor> two = {{"A", 0, 0, 0, 1920, 1080, true}, {"B", 1, 1920, 0, 3840, 1080, false}};
  EXPECT_EQ(monitor_for_rect(two, {1820, 100, 2020, 300}), (MonitorArea{1, 0, 100, 100, 200})); // tie: later
  // The result is relative to the chosen monitor and cut to it. From x = 100 the first monitor has
  // 1920 - 100 = 1820 pixels of width; the other 80 lie on the second one and are lost.
  EXPECT_EQ(monitor_for_rect(two, {100, 100, 2000, 300}), (MonitorArea{0, 100, 100, 1820, 200}));
  // The x range fits the second monitor, but the rectangle ends above it, so nothing overlaps.
  EXPECT_EQ(monitor_for_rect(two, {2000, -300, 2100, -100}), std::nullopt);
  EXPECT_EQ(monitor_for_rect(two, {-500, 0, -100, 100}), std::nullopt);
}

namespace {
// Returns whatever list the test stores in it, so monitor layouts can be tried without a display.
struct FakeMonitors : MonitorSource {
  std::vector<Monitor> list;
  base::Result<std::vector<Monitor>> monitors() override { return list; }
};
} // namespace

TEST(Monitors, FakeSourceReplacesTheX11List) {
  auto fake = std::make_shared<FakeMonitors>();
  fake->list = {{"left", 0, -1920, 0, 0, 1080, false}, {"main", 1, 0, 0, 1920, 1080, true}};
  set_monitor_source(fake);
  auto listed = list_monitors();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  // This form asks the installed source itself. The rectangle has 100 pixels of width on the left
  // monitor and 50 on the main one, so the left one wins.
  EXPECT_EQ(monitor_for_rect(Rect{-100, 10, 50, 60})->monitor, 0u);
  set_monitor_source(nullptr);
}

namespace {
struct ThrowingMonitors : MonitorSource {
  base::Result<std::vector<Monitor>> monitors() override { throw std::runtime_error("source broke"); }
};
} // namespace

TEST(Monitors, ASourceThatThrowsGivesErrorsNotExceptions) {
  set_monitor_source(std::make_shared<ThrowingMonitors>());
  auto listed = list_monitors();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().line(), "list monitors: source broke");
  // An optional has no room for a message, so a failing source looks the same as no overlap.
  EXPECT_EQ(monitor_for_rect(Rect{0, 0, 10, 10}), std::nullopt);
  // The still is grabbed on a worker thread: its failure comes back as a value.
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  auto still = grab_still(0);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().line(), "list monitors: source broke");
  set_monitor_source(nullptr);
}

TEST(Monitors, XvfbShowsOnePrimaryMonitor) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().line();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].right, 320);
  EXPECT_EQ((*monitors)[0].bottom, 240);
  EXPECT_TRUE((*monitors)[0].primary);
  // Indexes start at 0, so with one monitor 1 is the first that does not exist.
  auto wrong = ScreenCapture::open(1, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().line(), "no monitor #1");
}

TEST(Screen, NoDisplayFailsAtOnceWithAClearError) {
  // Two different failures: first no display is named at all, then one is named that cannot be
  // opened, and the message must say which.
  testenv::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto c = ScreenCapture::open(0, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().line().find("DISPLAY"), std::string::npos) << c.error().line();
  testenv::ScopedEnv gone("DISPLAY", ":987");
  auto d = ScreenCapture::open(0, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().line(), "cannot open the X display :987");
}

namespace {
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t x, uint32_t y) {
  // Rows are packed without padding, 4 bytes a pixel. Pixel (63, 31) at width 64 starts at (31 *
  // 64 + 63) * 4 = 8188, the last four of 8192 bytes. The cast comes before the multiplication so
  // that it cannot wrap at 32 bits.
  const uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
} // namespace

TEST(Screen, NewPicturesOnlyWhenTheCropChanges) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  x.fill_root(0xff0000);
  // The odd height of 33 is rounded down, hence 32 below and in the buffer size.
  auto opened = ScreenCapture::open(0, Area{100, 50, 64, 33});
  ASSERT_TRUE(opened) << opened.error().line();
  auto& c = **opened;
  EXPECT_EQ(c.width, 64u);
  EXPECT_EQ(c.height, 32u);
  EXPECT_EQ(origin_x(c.origin->load()), 100);
  EXPECT_EQ(origin_y(c.origin->load()), 50);

  std::vector<uint8_t> buf(64 * 4 * 32);
  ASSERT_TRUE(c.acquire(100));
  EXPECT_TRUE(c.fresh); // the first picture comes at once
  ASSERT_TRUE(c.read_pixels(buf.data()));
  EXPECT_FALSE(c.fresh);
  EXPECT_EQ(pixel(buf, 64, 10, 10)[2], 255); // red in BGRA
  EXPECT_EQ(pixel(buf, 64, 10, 10)[0], 0);

  // Nothing drawn: waits the whole timeout without a new picture.
  ASSERT_TRUE(c.acquire(150));
  EXPECT_FALSE(c.fresh);

  // A change outside the crop is not a new picture; one inside is.
  x.window(0, 0, 40, 40, "", 0x00ff00);
  // The green window covers (0, 0) to (40, 40), while the crop starts at (100, 50).
  ASSERT_TRUE(c.acquire(200));
  EXPECT_FALSE(c.fresh);
  x.fill_root(0x0000ff);
  ASSERT_TRUE(c.acquire(2000));
  EXPECT_TRUE(c.fresh);
  ASSERT_TRUE(c.read_pixels(buf.data()));
  EXPECT_EQ(pixel(buf, 64, 63, 31)[0], 255); // blue
  EXPECT_EQ(pixel(buf, 64, 63, 31)[2], 0);
}

TEST(Screen, HeldPicturesAreNeverGrabbedIntoAndBoundThePool) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  auto opened = ScreenCapture::open(0, Area{0, 0, 64, 32});
  ASSERT_TRUE(opened) << opened.error().line();
  auto& c = **opened;
  ASSERT_TRUE(c.reserve_pictures());
  ASSERT_TRUE(c.acquire(100));
  auto blue_of = [](const std::shared_ptr<const uint8_t>& p) { return p.get()[(5 * 64 + 5) * 4]; };
  // Each call needs a colour different from the last one, as it requires acquire to see a change.
  auto show = [&](unsigned long colour) {
    x.fill_root(colour);
    ASSERT_TRUE(c.acquire(2000));
    ASSERT_TRUE(c.fresh);
  };

  std::vector<std::shared_ptr<const uint8_t>> held;
  // Three pictures held at once use up the pool, which sets up the empty grab below.
  for (unsigned long colour : {0x000010ul, 0x000020ul, 0x000030ul}) {
    show(colour);
    auto p = c.grab_held();
    ASSERT_TRUE(p && *p) << "picture " << held.size();
    EXPECT_FALSE(c.fresh);
    held.push_back(*p);
  }
  // Every picture is held: nothing is grabbed and the change stays pending.
  show(0x000040);
  auto none = c.grab_held();
  ASSERT_TRUE(none);
  // The outer result reports failure, the inner pointer whether a picture was free. A full pool is
  // therefore a success with a null pointer.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(c.fresh);
  // Later grabs went into other pictures: the held ones kept what they showed.
  EXPECT_EQ(blue_of(held[0]), 0x10);
  EXPECT_EQ(blue_of(held[1]), 0x20);
  EXPECT_EQ(blue_of(held[2]), 0x30);

  // Frees one picture. The pending change can then be grabbed without another acquire, and held[1]
  // is now the 0x30 picture.
  held.erase(held.begin() + 1);
  auto again = c.grab_held();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(blue_of(*again), 0x40);
  EXPECT_EQ(blue_of(held[0]), 0x10);
  EXPECT_EQ(blue_of(held[1]), 0x30);
  // A held picture outlives its capture.
  opened->reset();
  EXPECT_EQ(blue_of(*again), 0x40);
}

TEST(Screen, StillOfTheWholeMonitor) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  x.fill_root(0x123456);
  auto still = grab_still(0);
  ASSERT_TRUE(still) << still.error().line();
  EXPECT_EQ(still->width, 320u);
  EXPECT_EQ(still->height, 240u);
  // The bottom right pixel is the last in the buffer, so it is right only if the whole width and
  // height were copied. Blue comes first in memory, so 0x123456 reads as 56, 34, 12.
  auto p = pixel(still->bgra, 320, 319, 239);
  EXPECT_EQ(p[0], 0x56);
  EXPECT_EQ(p[1], 0x34);
  EXPECT_EQ(p[2], 0x12);
}

TEST(Screen, CropFollowsAMovingWindow) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  ::Window w = x.window(20, 30, 100, 80, "follow me", 0xffffff);
  auto opened = ScreenCapture::open(0, Area{20, 30, 100, 80});
  ASSERT_TRUE(opened);
  auto& c = **opened;
  // With a window set, the crop keeps its size and takes its position from that window.
  c.window = w;
  ASSERT_TRUE(c.acquire(100));
  ASSERT_TRUE(c.grab());
  EXPECT_EQ(c.crop_x, 20);
  XMoveWindow(x.d, w, 120, 30);
  XSync(x.d, False);
  ASSERT_TRUE(c.acquire(2000));
  ASSERT_TRUE(c.fresh);
  ASSERT_TRUE(c.grab());
  EXPECT_EQ(c.crop_x, 120);
  // The shared origin has to move along with the crop, since it is what others read to place
  // things inside the picture.
  EXPECT_EQ(origin_x(c.origin->load()), 120);
  XMoveWindow(x.d, w, 300, 30); // partly off the screen: held at the edge
  XSync(x.d, False);
  ASSERT_TRUE(c.acquire(2000));
  ASSERT_TRUE(c.grab());
  // The crop is 100 wide on a 320 wide screen, so it can go no further than 320 - 100 = 220.
  EXPECT_EQ(c.crop_x, 220);
  XUnmapWindow(x.d, w); // gone from view: the crop stays
  XSync(x.d, False);
  ASSERT_TRUE(c.acquire(2000));
  ASSERT_TRUE(c.grab());
  EXPECT_EQ(c.crop_x, 220);
}

TEST(Windows, ListedWithTitlesAndFramesWithoutAWindowManager) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  x.window(10, 20, 200, 100, "Editor — notes", 0xffffff);
  x.window(0, 0, 79, 200, "too narrow", 0xffffff);
  x.window(0, 0, 100, 100, "", 0xffffff);
  auto windows = list_windows();
  ASSERT_TRUE(windows) << windows.error().line();
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].title, "Editor — notes");
  EXPECT_EQ((*windows)[0].left, 10);
  EXPECT_EQ((*windows)[0].top, 20);
  // Without a window manager there is no decoration, so the frame is the window itself: 10 + 200 =
  // 210.
  EXPECT_EQ((*windows)[0].right, 210);
  EXPECT_EQ((*windows)[0].bottom, 120);
}

TEST(Windows, ListedFromTheWindowManagerWithTheirFrames) {
  testenv::Display display(640, 480, true);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  fixture::sleep_ms(500); // let the window manager finish starting
  x.window(50, 60, 200, 150, "managed", 0xffffff);
  std::optional<WindowInfo> found;
  // The window manager takes on new windows in its own time, so look up to 100 times, 50 ms apart.
  for (int i = 0; i < 100 && !found; ++i) {
    fixture::sleep_ms(50);
    auto windows = list_windows();
    ASSERT_TRUE(windows);
    for (auto& w : *windows)
      if (w.title == "managed") found = w;
  }
  ASSERT_TRUE(found);
  // The frame holds the client and the decoration around it.
  EXPECT_GE(found->right - found->left, 200);
  // Strictly more than the client height, as a title bar is expected, while the width may stay
  // equal if the sides have no border.
  EXPECT_GT(found->bottom - found->top, 150);
  auto frame = window_frame(found->window);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->left, found->left);
}
