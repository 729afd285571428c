/*
 * Checks how errors gather context and print, how a file is replaced through a rename, and whether
 * the test environment's own helpers work. The error tests build a two-step failure from small
 * local functions, while the others use real folders, servers and child processes. Each test makes
 * its own fixtures, which go when it ends.
 */
#include "error.h"
#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

base::Result<int> inner(bool ok) {
  if (!ok) return base::fail("device gone");
  return 7;
}

base::Result<int> outer(bool ok) {
  // A failure leaves outer here with "open camera" put around "device gone"; otherwise v is 7 and
  // outer returns 8.
  int v = TRY_CTX(inner(ok), "open camera");
  return v + 1;
}

TEST(Error, ContextChainRendersBothForms) {
  auto r = outer(false);
  ASSERT_FALSE(r);
  auto e = r.error();
  e.context("record");
  EXPECT_EQ(e.line(), "record: open camera: device gone");
  EXPECT_EQ(e.message(), "record");
  EXPECT_EQ(e.root(), "device gone");
  // Two causes are numbered from 0, outermost first; a single cause gets no number, and an error
  // without causes no "Caused by" part.
  EXPECT_EQ(e.report(), "record\n\nCaused by:\n    0: open camera\n    1: device gone");
  EXPECT_EQ(base::Error("alone").report(), "alone");
  EXPECT_EQ(base::Error("b").context("a").report(), "a\n\nCaused by:\n    b");
  EXPECT_EQ(*outer(true), 8);
}

TEST(FileIo, ReplaceByRenameLeavesTargetOnFailure) {
  testenv::TempDir dir;
  auto target = dir / "doc.json";
  ASSERT_TRUE(base::replace_by_rename(target, "first"));
  EXPECT_EQ(*base::read_file(target), "first");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A folder in the target's place cannot be replaced: it stays, and no
  // temporary is left beside it.
  std::filesystem::create_directory(dir / "folder.json");
  auto bad = base::replace_by_rename(dir / "folder.json", "second");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line(), (dir / "folder.json").string() + " exists and is not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.json"));
  // The two entries are doc.json and folder.json, so a leftover temporary would make three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  EXPECT_EQ(*base::read_file(target), "first");
  EXPECT_FALSE(base::read_file(dir / "nope"));
}

} // namespace

namespace {

TEST(TestEnv, DisplayAndSoundStartAndStop) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  auto x = testenv::run({"xdpyinfo"});
  EXPECT_EQ(x.status, 0);
  EXPECT_NE(x.out.find("640x480"), std::string::npos);

  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  // pactl finds the private server through PULSE_SERVER, so `sound` must still be alive here.
  auto p = testenv::run({"pactl", "get-default-sink"});
  EXPECT_EQ(p.out, "tavlio_sink\n");
}

TEST(TestEnv, RunCapturesStreamsAndStatus) {
  testenv::ProcessOptions o;
  o.input = "hello";
  // cat ends only at end of input, so this also needs run to close the child's standard input
  // after "hello".
  auto r = testenv::run({"sh", "-c", "cat; echo err >&2; exit 3"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

} // namespace
