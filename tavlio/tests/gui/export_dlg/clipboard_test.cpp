// "Copy file" on a private X display, read back the way other programs
// paste: xclip asks for the targets and for each form of the file.
#include "platform/desktop/clipboard.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavlio::gui::testing {
namespace {

testenv::ProcessResult paste(const std::string& target) {
  testenv::ProcessOptions o;
  o.timeout_seconds = 60; // only catches a hang
  return testenv::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, o);
}

TEST(Clipboard, CopyFileOffersTheFileInEveryFormUntilAnotherProgramTakesIt) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  DialogRig rig;
  testenv::ScopedEnv with_display("DISPLAY", display.name());
  const fs::path out = rig.dir / "Mein Film über Öl.mp4";
  std::ofstream(out) << "x";
  rig.dialog.stage = export_stage::Done{out};
  rig.frame();
  rig.click(rig.copy_file());
  EXPECT_TRUE(rig.dialog.copied);
  rig.click(rig.copy_file());
  EXPECT_TRUE(rig.dialog.copied) << "a second copy keeps \"Copied\"";

  const auto targets = paste("TARGETS");
  ASSERT_EQ(targets.status, 0) << targets.err;
  for (const char* t : {"TARGETS", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"})
    EXPECT_NE(targets.out.find(t), std::string::npos) << t << " in " << targets.out;
  const std::string uri = "file://" + rig.dir.path().string() + "/Mein%20Film%20%C3%BCber%20%C3%96l.mp4";
  EXPECT_EQ(paste("text/uri-list").out, uri + "\r\n");
  EXPECT_EQ(paste("x-special/gnome-copied-files").out, "copy\n" + uri);
  EXPECT_EQ(paste("UTF8_STRING").out, out.string());
  EXPECT_NE(paste("image/png").status, 0) << "a form we do not offer is refused";

  // Another program takes the clipboard: ours is no longer asked.
  testenv::Background other({"sh", "-c", "printf other | xclip -selection clipboard -i -loops 3"});
  for (int i = 0; i < 200 && paste("UTF8_STRING").out != "other"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(paste("UTF8_STRING").out, "other");
  other.stop();

  // Copying again takes it back; at exit it is given up.
  EXPECT_TRUE(platform::copy_file_to_clipboard(out));
  EXPECT_EQ(paste("text/uri-list").out, uri + "\r\n");
  platform::stop_clipboard();
  EXPECT_NE(paste("text/uri-list").out, uri + "\r\n");
}

TEST(Clipboard, WithoutADisplayTheCopyFails) {
  testenv::ScopedEnv no_display("DISPLAY", ":97531");
  EXPECT_FALSE(platform::copy_file_to_clipboard("/tmp/x.mp4"));
}

} // namespace
} // namespace tavlio::gui::testing
