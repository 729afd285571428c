// The editor's panels in the program, driven by a test script on a
// synthetic recording: the timeline scrolled and zoomed with the wheel, a
// zoom's edge dragged, the zoom lane double-clicked, undo and redo by keys,
// a look saved by typing its name; pictures at the start size in both
// themes, in German, and in a small window.
#include "model/edit.h"
#include "model/presets.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSecond = 1'000'000;

// The start size, 1280 x 800: the timeline's content runs from x 36 to 876
// over 20 s (42 points a second); its zoom lane's middle is at y 687, the
// clip lane's at 648.
float x_at(double seconds) { return 36 + float(seconds * 42); }

TEST(EditorScript, TimelineGesturesLooksAndPictures) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "Demo.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 20.0));
  Edit edit;
  edit.auto_zoom = false;
  Zoom zoom;
  zoom.span = {2 * kSecond, 4 * kSecond};
  edit.zooms = {zoom};
  ASSERT_TRUE(save_edit(folder, edit));

  auto at = [](double x, double y) { return fmt::format("{},{}", x, y); };
  const std::string script =
      fmt::format("wait:30; shot:start.png; "
                  // The preview header's aspect choice: 16:9.
                  "click:106,74; wait:5; "
                  // Ctrl + wheel over the clip lane, then the plain wheel, then Fit.
                  "scroll:{0},-2,1; wait:5; scroll:{0},2; wait:5; shot:zoomed.png; click:880,574; wait:5; "
                  // The zoom's end edge two seconds later; a zoom made at 10 s.
                  "drag:{1},{2}; wait:5; dblclick:{3}; wait:5; dblclick:{5}; wait:5; "
                  // Undo the new zoom, redo it.
                  "key:cmd+Z; wait:3; key:cmd+Y; wait:3; shot:edited.png; "
                  // A look saved under a typed name.
                  "click:{4}; wait:5; key:cmd+A; keys:Demo look; wait:2; key:Enter; wait:5; shot:saved.png; "
                  "theme:dark; wait:10; shot:dark.png; theme:light; lang:de; wait:10; shot:de-light.png; "
                  "wait:200; shot:small.png; wait:5",
                  at(300, 648), at(x_at(4) - 1, 687), at(x_at(6) - 1, 687), at(x_at(10), 687), at(1150, 78),
                  at(x_at(16), 687));
  testenv::QaProcess program = env.start(script, {folder.string()});
  // Once the German picture is taken, the window is made small.
  ASSERT_TRUE(program.wait_for_output("qa: shot de-light.png")) << program.err_so_far();
  const uint64_t window = testenv::find_window_by_class("tavlio");
  ASSERT_NE(window, 0u);
  testenv::run({"xdotool", "windowsize", std::to_string(window), "900", "560"});
  const testenv::QaRun run = program.wait();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 7u) << run.err;
  fs::create_directories("qa-editor");
  for (const fs::path& shot : run.shots)
    fs::copy_file(shot, fs::path("qa-editor") / shot.filename(), fs::copy_options::overwrite_existing);

  const std::optional<Edit> saved = read_edit(folder);
  ASSERT_TRUE(saved);
  // Two double-clicks: on a loaded machine the toolkit may see one as two
  // single clicks (its 0.3 s pass in three slow frames), so at least one.
  ASSERT_GE(saved->zooms.size(), 2u);
  ASSERT_LE(saved->zooms.size(), 3u);
  EXPECT_NEAR(double(saved->zooms[0].span.end), 6e6, 0.05e6);
  EXPECT_EQ(saved->zooms[0].span.start, 2 * kSecond);
  for (size_t i = 1; i < saved->zooms.size(); ++i) {
    const Span made = saved->zooms[i].span;
    EXPECT_EQ(made.end - made.start, 2'500'000);
    EXPECT_TRUE(std::abs(made.start - 10 * kSecond) < 50'000 || std::abs(made.start - 16 * kSecond) < 50'000)
        << made.start;
  }
  EXPECT_EQ(saved->aspect, Aspect::Wide);
  const Presets looks = load_presets(env.config_dir());
  ASSERT_EQ(looks.list.size(), 1u);
  EXPECT_EQ(looks.list[0].name, "Demo look");
}

} // namespace
} // namespace tavlio
