// The editor's letter shortcuts under keyboard layouts other than US, with
// real X key events: the key labelled Z adds a zoom and Ctrl with it undoes,
// wherever the layout puts it.
#include "demo_recording.h"
#include "model/edit.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using LayoutKeys = DemoRecordingTest;

size_t manual_zooms(const Edit& edit) {
  return size_t(
      std::count_if(edit.zooms.begin(), edit.zooms.end(), [](const Zoom& z) { return !z.automatic; }));
}

// Waits until the saved edit holds `want` zooms made by hand; the count last
// read otherwise (none: no edit.json).
std::optional<size_t> wait_for_zooms(const fs::path& folder, size_t want) {
  std::optional<size_t> seen;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    if (auto edit = read_edit(folder)) seen = manual_zooms(*edit);
    if (seen == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

void press(const std::string& keys) { ASSERT_EQ(testenv::run({"xdotool", "key", keys}).status, 0) << keys; }

TEST_F(LayoutKeys, ShortcutsFollowTheLettersOfFrenchAndGermanKeyboards) {
  struct Layout {
    const char* name;
    const char* at_us_z; // what the key at the US place of Z types
  };
  for (const Layout layout : {Layout{"fr", "w"}, Layout{"de", "y"}}) {
    SCOPED_TRACE(layout.name);
    testenv::QaEnv env;
    ASSERT_TRUE(env.ok());
    ASSERT_EQ(testenv::run({"setxkbmap", layout.name}).status, 0);
    const fs::path folder = copy_into(env.library_dir());
    testenv::QaProcess program = env.start_args({folder.string()});
    const uint64_t window = testenv::find_window_by_class("tavlio", 60);
    ASSERT_NE(window, 0u) << program.err_so_far();
    ASSERT_EQ(testenv::run({"xdotool", "mousemove", "1599", "999"}).status, 0);
    ASSERT_EQ(testenv::run({"xdotool", "windowfocus", "--sync", std::to_string(window)}).status, 0);

    press("z");
    EXPECT_EQ(wait_for_zooms(folder, 1), 1u) << "Z adds a zoom\n" << program.err_so_far();
    // The key at the US place of Z adds nothing; Ctrl+Z takes the zoom back.
    press(layout.at_us_z);
    press("ctrl+z");
    EXPECT_EQ(wait_for_zooms(folder, 0), 0u) << "Ctrl+Z undoes\n" << program.err_so_far();
    press("ctrl+y");
    EXPECT_EQ(wait_for_zooms(folder, 1), 1u) << "Ctrl+Y redoes\n" << program.err_so_far();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60).status, 0);
  }
}

// A script's key step is sent from the key that types the letter, so under
// AZERTY "key:Z" comes from the US place of W and still adds a zoom.
TEST_F(LayoutKeys, AScriptsLetterComesFromTheKeyOfTheLayout) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  ASSERT_EQ(testenv::run({"setxkbmap", "fr"}).status, 0);
  const fs::path folder = copy_into(env.library_dir());
  const testenv::QaRun run = env.run("until:editor; key:Z; wait:10; key:W; wait:60", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  auto edit = read_edit(folder);
  ASSERT_TRUE(edit) << run.err;
  EXPECT_EQ(manual_zooms(*edit), 1u);
}

} // namespace
} // namespace tavlio::gui
