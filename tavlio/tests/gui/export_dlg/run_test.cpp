// Real exports started from the dialog: a synthetic recording through the
// export thread to the Done stage, cancelled midway, and failing in a folder
// that is not there until Try again finds it.
#include "rig.h"

#include "compose/edit_loading.h"
#include "record/synth.h"

#include <gtest/gtest.h>

namespace tavlio::gui::testing {
namespace {

using namespace export_stage;

// These tests run the real export thread on a recording that exists on disk, where the base rig
// only invents one in memory. Each draws a frame, starts the export by click or key, and keeps
// drawing until the thread's outcome has moved the stage on, since the dialog takes the outcome up
// while it is drawn. Failures in this constructor are reported with EXPECT because ASSERT returns
// from the function and cannot be used in a constructor.
struct SynthRig : DialogRig {
  SynthRig() {
    const fs::path folder = dir / "Demo.tavlio";
    auto meta = write_synth_recording(folder, 1.0);
    EXPECT_TRUE(meta) << (meta ? "" : meta.error().line());
    auto loaded = load_recording(folder);
    EXPECT_TRUE(loaded);
    if (loaded) recording = std::make_shared<const Recording>(std::move(*loaded));
    // `recording` is never null here: if loading failed it still holds the base rig's recording.
    edit = load_edit(*recording);
    settings.export_short = 360; // small and quick; not one of the offered sizes
    settings.export_fps = 30;
  }
};

TEST(ExportRun, Mp4EndsInDoneWithTheFileOfTheLabel) {
  SynthRig rig;
  // The button positions are worked out from the corners stored by the last draw, so one frame
  // must come before any click.
  rig.frame();
  rig.click(rig.export_button());
  ASSERT_TRUE(rig.is<Exporting>() || rig.is<Done>());
  std::string label;
  if (auto* s = std::get_if<Exporting>(&rig.dialog.stage)) label = s->label;
  EXPECT_EQ(label, "640 × 360 · 30 fps");
  rig.frames_while<Exporting>();
  // std::get throws on the wrong alternative, so the message is read only when the stage really is
  // Failed.
  ASSERT_TRUE(rig.is<Done>()) << (rig.is<Failed>() ? std::get<Failed>(rig.dialog.stage).message : "");
  const fs::path out = std::get<Done>(rig.dialog.stage).out;
  EXPECT_EQ(out, rig.dir / "Demo.mp4");
  auto v = testenv::probe_stream(out, "v:0");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["width"], "640");
  EXPECT_EQ(v["height"], "360");
  // The partial file must be gone by the time Done is shown.
  EXPECT_FALSE(fs::exists(partial_path(out)));
  // The next export beside the recording takes the next free name.
  EXPECT_EQ(export_output_path(rig.dialog, rig.recording->dir, false), rig.dir / "Demo 2.mp4");
  rig.frame();
  rig.key(kEscape);
  EXPECT_TRUE(rig.closed);
}

// The rig asks for 30 fps. The label and the finished file must both say 20, so the cap reaches
// the encoder and not just the text.
TEST(ExportRun, GifIsCappedAt20Fps) {
  SynthRig rig;
  rig.settings.export_format = ExportFormat::Gif;
  rig.frame();
  rig.key(kEnter);
  ASSERT_TRUE(rig.is<Exporting>());
  EXPECT_EQ(std::get<Exporting>(rig.dialog.stage).label, "640 × 360 · 20 fps");
  rig.frames_while<Exporting>();
  ASSERT_TRUE(rig.is<Done>()) << (rig.is<Failed>() ? std::get<Failed>(rig.dialog.stage).message : "");
  const fs::path out = std::get<Done>(rig.dialog.stage).out;
  EXPECT_EQ(out.extension(), ".gif");
  auto v = testenv::probe_stream(out, "v:0");
  EXPECT_EQ(v["codec_name"], "gif");
  EXPECT_EQ(v["r_frame_rate"], "20/1");
}

TEST(ExportRun, CancelMidwayReturnsToChoosingAndLeavesNoFile) {
  SynthRig rig;
  // Four times the pixels of the rig's 360, which leaves time to cancel while the export runs.
  rig.settings.export_short = 720;
  rig.frame();
  rig.key(kEnter);
  ASSERT_TRUE(rig.is<Exporting>());
  auto& stage = std::get<Exporting>(rig.dialog.stage);
  // `stage` refers into the variant and dangles once the stage changes, so what is needed later is
  // copied out now.
  const fs::path out = stage.out;
  auto progress = stage.progress;
  // Cancel once the first frames are out, through the button.
  for (int i = 0; i < 2000 && progress->load() <= 0.0f && rig.is<Exporting>(); ++i) {
    rig.frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(rig.is<Exporting>()) << "the export ended before it could be cancelled";
  rig.click(rig.exporting_cancel());
  // The click only raises the flag. The stage changes once the thread has noticed it and sent its
  // outcome.
  rig.frames_while<Exporting>();
  EXPECT_TRUE(rig.is<Choosing>());
  EXPECT_FALSE(rig.closed);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partial_path(out)));
}

TEST(ExportRun, AMissingFolderFailsWithItsErrorAndTryAgainSucceedsOnceItExists) {
  SynthRig rig;
  const fs::path folder = rig.dir / "gone";
  // The export does not create missing folders, so opening the output fails.
  rig.dialog.chosen = folder / "clip.mp4";
  rig.frame();
  rig.key(kEnter);
  rig.frames_while<Exporting>();
  ASSERT_TRUE(rig.is<Failed>());
  const std::string message = std::get<Failed>(rig.dialog.stage).message;
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos) << "the chain is on one line";
  fs::create_directories(folder);
  // Lays out the Failed stage, whose height decides where Try again is.
  rig.frame();
  rig.click(rig.try_again());
  rig.frames_while<Exporting>();
  ASSERT_TRUE(rig.is<Done>()) << (rig.is<Failed>() ? std::get<Failed>(rig.dialog.stage).message : "");
  // The chosen path outlives the failure, and the second attempt writes to it.
  EXPECT_EQ(std::get<Done>(rig.dialog.stage).out, folder / "clip.mp4");
  EXPECT_TRUE(fs::exists(folder / "clip.mp4"));
}

TEST(ExportRun, ARecordingFolderDeletedWhileTheDialogIsOpenFails) {
  SynthRig rig;
  rig.frame();
  // The rig keeps its loaded Recording, so the dialog still draws and accepts Enter; the loss of
  // the files shows up as a Failed stage.
  fs::remove_all(rig.recording->dir);
  rig.frame();
  rig.key(kEnter);
  rig.frames_while<Exporting>();
  ASSERT_TRUE(rig.is<Failed>());
  EXPECT_FALSE(std::get<Failed>(rig.dialog.stage).message.empty());
  EXPECT_FALSE(fs::exists(rig.dir / "Demo.mp4"));
}

TEST(ExportRun, StoppingTheThreadsAtExitCancelsARunningExport) {
  SynthRig rig;
  rig.settings.export_short = 720;
  rig.frame();
  rig.key(kEnter);
  ASSERT_TRUE(rig.is<Exporting>());
  const fs::path out = std::get<Exporting>(rig.dialog.stage).out;
  EXPECT_EQ(rig.threads.running(), 1u);
  // When stop returns, the thread is gone and has removed its partial file. No frame is drawn
  // before the checks below, so the cleanup cannot depend on the dialog.
  rig.threads.stop();
  EXPECT_EQ(rig.threads.running(), 0u);
  EXPECT_FALSE(fs::exists(partial_path(out)));
  EXPECT_FALSE(fs::exists(out));
  // The outcome was left in the channel and is picked up by the next frame.
  rig.frames_while<Exporting>();
  EXPECT_TRUE(rig.is<Choosing>()) << "the cancelled outcome still arrives";
}

} // namespace
} // namespace tavlio::gui::testing
