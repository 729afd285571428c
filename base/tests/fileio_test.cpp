// Reading documents and choosing where to write, faced with what a damaged or
// hostile folder may hold in place of a file.
#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(FileIo, OnlyRegularFilesWithinTheLimitAreRead) {
  testenv::TempDir dir;
  ASSERT_TRUE(base::write_file(dir / "doc.json", "{}"));
  ASSERT_TRUE(base::write_file(dir / "big.json", std::string(101, 'x')));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "doc.json", dir / "doc-link");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string expected; // the bytes, or the error line
    bool ok;
  };
  const Case cases[] = {
      {dir / "doc.json", "{}", true},
      {dir / "doc-link", "{}", true},
      // Each of these would block or read forever with a plain read.
      {dir / "fifo", "not a regular file", false},
      {"/dev/zero", "not a regular file", false},
      {dir / "zero-link", "not a regular file", false},
      {dir / "folder", "not a regular file", false},
      {dir / "big.json", "larger than 100 bytes", false},
      {dir / "none", "No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    auto r = base::read_regular_file(c.path, 100);
    ASSERT_EQ(bool(r), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error().line(), c.expected) << c.path;
    // The check alone passes what is absent or a file, whatever its size.
    const bool file_or_nothing = c.ok || c.path.filename() == "none" || c.path.filename() == "big.json";
    EXPECT_EQ(bool(base::check_regular_file(c.path)), file_or_nothing) << c.path;
  }
  EXPECT_EQ(base::read_regular_file(dir / "big.json").value().size(), 101u);
}

TEST(FileIo, PlainFileNames) {
  for (const char* name : {"mic.wav", "screen-000.mp4", ".hidden", "a..b", "..mp4"})
    EXPECT_TRUE(base::is_plain_file_name(name)) << name;
  for (std::string name : {"", ".", "..", "../mic.wav", "/etc/passwd", "cursors/0.png", "a\\b", "x/"})
    EXPECT_FALSE(base::is_plain_file_name(name)) << name;
  EXPECT_FALSE(base::is_plain_file_name(std::string("mic\0.wav", 8)));
}

TEST(FileIo, OutputTargetFollowsLinksAndRefusesWhatIsNotAFile) {
  testenv::TempDir dir;
  fs::create_directory(dir / "real");
  ASSERT_TRUE(base::write_file(dir / "real" / "c.json", "old"));
  fs::create_symlink("real/c.json", dir / "link");
  fs::create_symlink(dir / "link", dir / "link-to-link");
  fs::create_symlink("real/new.json", dir / "dangling");
  fs::create_symlink("/dev/full", dir / "device-link");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    fs::path path;
    std::string expected; // the target, or the error line
    bool ok;
  };
  const Case cases[] = {
      {dir / "absent.json", (dir / "absent.json").string(), true},
      {dir / "real" / "c.json", (dir / "real" / "c.json").string(), true},
      {dir / "link", (dir / "real/c.json").string(), true},
      {dir / "link-to-link", (dir / "real/c.json").string(), true},
      {dir / "dangling", (dir / "real/new.json").string(), true},
      {"/dev/full", "/dev/full exists and is not a regular file", false},
      {dir / "device-link", (dir / "device-link").string() + " exists and is not a regular file", false},
      {dir / "fifo", (dir / "fifo").string() + " exists and is not a regular file", false},
      {dir / "real", (dir / "real").string() + " exists and is not a regular file", false},
      {dir / "loop-a", (dir / "loop-a").string() + ": too many levels of symbolic links", false},
  };
  for (const Case& c : cases) {
    auto r = base::output_target(c.path);
    ASSERT_EQ(bool(r), c.ok) << c.path;
    EXPECT_EQ(r ? r->string() : r.error().line(), c.expected) << c.path;
  }
}

} // namespace
