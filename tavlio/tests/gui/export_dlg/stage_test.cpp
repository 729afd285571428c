// The stage machine of the export dialog, driven frame by frame without a
// window: every transition, the keys, the file dialogs' answers and the
// settings it writes.
#include "rig.h"

#include "model/settings.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavlio::gui::testing {
namespace {

using namespace export_stage;

// These tests put a stage into the dialog by hand or reach it with clicks and keys, then draw
// frames and look at the stage, the closed flag and the files written. A fake Exporting stage
// shares its channel and flags through pointers, so a test can play the export thread's part after
// handing the stage over. File choosers and the desktop are fake programs in separate processes,
// which is why their answers are polled for with a time limit.
TEST(ExportStages, OutcomesMoveExportingOnAndOnlyOnce) {
  struct Case {
    const char* name;
    std::optional<ExportOutcome> outcome;
    bool ended; // the thread is gone
    // 0 is Choosing, 1 Exporting, 2 Done and 3 Failed.
    int want;   // index of the stage variant
    std::string message;
  };
  for (const Case& c : {
           Case{"finished", ExportOutcome::ended(true), true, 2, ""},
           Case{"cancelled", ExportOutcome::ended(false), true, 0, ""},
           Case{"error", ExportOutcome::error("encode: disk full\nmore"), true, 3, "encode: disk full\nmore"},
           Case{"still running", std::nullopt, false, 1, ""},
           Case{"ended without an outcome", std::nullopt, true, 3, ""},
       }) {
    DialogRig rig;
    rig.dialog.chosen = rig.dir / "picked.mp4";
    Exporting stage = fake_exporting(rig.dir / "out.mp4");
    // Copied before the stage is moved into the dialog; the copies share the same channel and
    // flag.
    auto channel = stage.outcome;
    auto ended = stage.ended;
    rig.dialog.stage = std::move(stage);
    rig.frame();
    ASSERT_TRUE(rig.is<Exporting>()) << c.name;
    if (c.outcome) channel->send(*c.outcome);
    // The outcome and the end flag are both in place before the next frame, which therefore sees
    // them together.
    ended->store(c.ended);
    // Escape never closes while exporting.
    rig.key(kEscape);
    // Holds even where the outcome led to Choosing or Done, in which Escape does close: this press
    // was made during the export.
    EXPECT_FALSE(rig.closed) << c.name;
    EXPECT_EQ(rig.dialog.stage.index(), size_t(c.want)) << c.name;
    if (auto* done = std::get_if<Done>(&rig.dialog.stage)) {
      EXPECT_EQ(done->out, rig.dir / "out.mp4");
    }
    if (auto* failed = std::get_if<Failed>(&rig.dialog.stage)) {
      EXPECT_EQ(failed->message, c.message) << c.name;
    }
    EXPECT_EQ(rig.dialog.chosen, rig.dir / "picked.mp4") << c.name << ": the chosen path stays";
  }
}

TEST(ExportStages, CancelSetsTheFlagAndNothingElse) {
  DialogRig rig;
  Exporting stage = fake_exporting(rig.dir / "out.mp4");
  // Kept outside the stage so the flag can still be read after the move.
  auto cancel = stage.cancel;
  stage.progress->store(0.5f);
  rig.dialog.stage = std::move(stage);
  rig.frame();
  rig.click(rig.exporting_cancel());
  EXPECT_TRUE(cancel->load());
  // Nobody sends an outcome here, so the stage stays through all the frames of the click.
  EXPECT_TRUE(rig.is<Exporting>()) << "the stage changes only when the outcome arrives";
  EXPECT_FALSE(rig.closed);
}

// Each block has a rig of its own because `closed` stays true once it has been set.
TEST(ExportStages, EscapeClosesChoosingAndDoneButNotFailed) {
  {
    DialogRig rig;
    rig.key(kEscape);
    EXPECT_TRUE(rig.closed);
  }
  {
    DialogRig rig;
    rig.dialog.stage = Done{rig.dir / "out.mp4"};
    rig.key(kEscape);
    EXPECT_TRUE(rig.closed);
  }
  {
    DialogRig rig;
    rig.dialog.stage = Failed{"boom"};
    rig.key(kEscape);
    // Enter does not retry either; leaving Failed takes one of its buttons.
    rig.key(kEnter);
    EXPECT_FALSE(rig.closed);
    EXPECT_TRUE(rig.is<Failed>());
  }
  {
    DialogRig rig;
    rig.frame();
    rig.click(rig.cancel_button());
    EXPECT_TRUE(rig.closed) << "Cancel closes Choosing";
  }
}

// A recording whose picture has no size fails at once, so Enter and Try
// again run the whole road through a real export thread quickly.
TEST(ExportStages, EnterStartsAnExportAndTryAgainStartsAnother) {
  DialogRig rig;
  // The recording is shared as const, so a changed copy takes its place.
  Recording broken = *rig.recording;
  broken.meta.width = 0;
  broken.meta.height = 0;
  rig.recording = std::make_shared<const Recording>(broken);
  rig.frame();
  rig.key(kEnter);
  // The export can fail within the frames of the key press, so either stage is right at this
  // point.
  ASSERT_TRUE(rig.is<Exporting>() || rig.is<Failed>());
  rig.frames_while<Exporting>();
  ASSERT_TRUE(rig.is<Failed>());
  // Makes sure it failed because of the size and not for some other reason.
  EXPECT_NE(std::get<Failed>(rig.dialog.stage).message.find("invalid"), std::string::npos)
      << std::get<Failed>(rig.dialog.stage).message;
  rig.frame();
  rig.click(rig.try_again());
  EXPECT_TRUE(rig.is<Exporting>() || rig.is<Failed>()) << "Try again starts a new export";
  rig.frames_while<Exporting>();
  EXPECT_TRUE(rig.is<Failed>());
  EXPECT_FALSE(rig.closed);
  // Joins both attempts' threads before the rig goes away.
  rig.threads.stop();
  EXPECT_EQ(rig.threads.running(), 0u);
}

TEST(ExportStages, FormatCardWritesTheSettingsOnlyWhenItChanges) {
  DialogRig rig;
  // The rig points the configuration at its own temporary folder. The file does not exist at
  // first, so its presence shows that something was written.
  const fs::path file = rig.dir / "config" / "settings.json";
  rig.frame();
  rig.click(rig.card(0));
  EXPECT_FALSE(fs::exists(file)) << "clicking the selected card writes nothing";
  rig.click(rig.card(1));
  EXPECT_EQ(rig.settings.export_format, ExportFormat::Gif);
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"Gif\""), std::string::npos) << text;
  EXPECT_EQ(rig.settings.export_short, 1080u) << "GIF keeps the MP4 size in the settings";
  // Removed so that the next check can tell a new write from the old file.
  fs::remove(file);
  rig.click(rig.card(1));
  EXPECT_FALSE(fs::exists(file));
  rig.click(rig.card(0));
  EXPECT_EQ(rig.settings.export_format, ExportFormat::Mp4);
  EXPECT_TRUE(fs::exists(file));
}

TEST(ExportStages, SaveDialogTakesKeysAwayAndItsAnswerBecomesTheChosenPath) {
  // Declared before the rig, so the fake PATH is in force for the rig's whole life.
  FakeDesktop desktop;
  // The second of sleep keeps the chooser open while the keys and the extra click below are tried.
  desktop.write("zenity", "sleep 1; echo '/tmp/cuts/clip.mov'");
  DialogRig rig;
  rig.frame();
  rig.click(rig.output_box());
  ASSERT_TRUE(rig.dialog.pending.has_value());
  EXPECT_EQ(rig.dialog.pending->kind, PickerFor::SaveFile);
  // While it is open: Enter, Escape and another click on the box do nothing.
  rig.key(kEnter);
  rig.key(kEscape);
  rig.click(rig.output_box());
  EXPECT_TRUE(rig.is<Choosing>());
  EXPECT_FALSE(rig.closed);
  for (int i = 0; i < 500 && rig.dialog.pending; ++i) {
    // Called directly, as drawing the dialog does not collect the answer. The loop allows 500
    // waits of 10 ms, about 5 s for a program that sleeps for one.
    poll_export_picker(rig.dialog, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(rig.dialog.pending.has_value());
  // The answer is kept as given, .mov included. The extension is swapped only when the output path
  // is worked out, so a later change of format still works.
  EXPECT_EQ(rig.dialog.chosen, fs::path("/tmp/cuts/clip.mov"));
  EXPECT_EQ(export_output_path(rig.dialog, rig.recording->dir, false), fs::path("/tmp/cuts/clip.mp4"));
  EXPECT_EQ(export_output_path(rig.dialog, rig.recording->dir, true), fs::path("/tmp/cuts/clip.gif"));
  const auto calls = desktop.calls("zenity");
  ASSERT_EQ(calls.size(), 1u) << "one dialog at a time";
  const std::string args = fmt::format("{}", fmt::join(calls[0], " "));
  EXPECT_NE(args.find("--save"), std::string::npos) << args;
  // The suggested name comes from the recording, Demo.tavlio.
  EXPECT_NE(args.find("Demo.mp4"), std::string::npos) << args;
  EXPECT_NE(args.find("*.mp4"), std::string::npos) << args;
}

TEST(ExportStages, ACancelledChooserChangesNothing) {
  FakeDesktop desktop;
  // zenity exits with 1 when its dialog is cancelled.
  desktop.write("zenity", "exit 1");
  DialogRig rig;
  rig.dialog.stage = Failed{"boom"};
  rig.frame();
  rig.click(rig.choose_folder());
  ASSERT_TRUE(rig.dialog.pending.has_value());
  EXPECT_EQ(rig.dialog.pending->kind, PickerFor::Folder);
  // A folder chooser answers with a folder only, so the file name is remembered to be joined to
  // it.
  EXPECT_EQ(rig.dialog.pending->file_name, "Demo.mp4");
  for (int i = 0; i < 500 && rig.dialog.pending; ++i) {
    poll_export_picker(rig.dialog, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(rig.dialog.pending.has_value());
  EXPECT_TRUE(rig.is<Failed>());
  EXPECT_FALSE(rig.dialog.chosen.has_value());
}

// The folder's answer wins over whatever stage is shown when it arrives,
// here an export that Try again started while the chooser was open.
TEST(ExportStages, AFolderAnswerDuringAnExportReturnsToChoosing) {
  FakeDesktop desktop;
  // The delay leaves time to put the Exporting stage in place before the answer comes.
  desktop.write("zenity", "sleep 0.5; echo '/srv/exports'");
  DialogRig rig;
  rig.dialog.stage = Failed{"open output: Permission denied"};
  rig.frame();
  rig.click(rig.choose_folder());
  ASSERT_TRUE(rig.dialog.pending.has_value());
  Exporting stage = fake_exporting(rig.dir / "Demo.mp4");
  auto cancel = stage.cancel;
  rig.dialog.stage = std::move(stage);
  for (int i = 0; i < 500 && rig.dialog.pending; ++i) {
    poll_export_picker(rig.dialog, [] {});
    // The fake export never sends an outcome, so only the folder's answer can end this stage.
    rig.frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rig.is<Choosing>());
  EXPECT_EQ(rig.dialog.chosen, fs::path("/srv/exports/Demo.mp4"));
  EXPECT_FALSE(cancel->load()) << "the dropped export is not cancelled";
}

TEST(ExportStages, DoneShowsTheFileAndItsActionsWork) {
  FakeDesktop desktop;
  desktop.write("xdg-open", "");
  DialogRig rig;
  const fs::path out = rig.dir / "Demo.mp4";
  std::ofstream(out) << std::string(1234567, 'x');
  rig.dialog.stage = Done{out};
  rig.frame();
  // No display: the copy fails and the button keeps its text.
  rig.click(rig.copy_file());
  EXPECT_FALSE(rig.dialog.copied);
  rig.click(rig.show_in_folder());
  // The program runs in a process of its own, so its call may be recorded a little after the
  // click.
  for (int i = 0; i < 300 && desktop.calls("xdg-open").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto calls = desktop.calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  // It is given the folder that holds the file, not the file itself.
  EXPECT_EQ(calls[0], std::vector<std::string>{rig.dir.path().string()});
  EXPECT_FALSE(rig.closed);
  rig.click(rig.done_close());
  EXPECT_TRUE(rig.closed);
}

} // namespace
} // namespace tavlio::gui::testing
