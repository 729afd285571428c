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
  // One byte past the limit of 100 passed below, so a limit that let 101 bytes through would show
  // here.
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
    // The four cases left, the fifo, the device, the link to it and the folder, must fail by their
    // kind alone.
    EXPECT_EQ(bool(base::check_regular_file(c.path)), file_or_nothing) << c.path;
  }
  // With no limit given the same 101 bytes come back whole, so the refusal above came from the 100
  // passed in.
  EXPECT_EQ(base::read_regular_file(dir / "big.json").value().size(), 101u);
}

// A name passes only when it is a single component that stays in its folder. Two dots are refused
// as a whole component, not as part of a name: `a..b` and `..mp4` pass, `..` does not.
TEST(FileIo, PlainFileNames) {
  for (const char* name : {"mic.wav", "screen-000.mp4", ".hidden", "a..b", "..mp4"})
    EXPECT_TRUE(base::is_plain_file_name(name)) << name;
  for (std::string name : {"", ".", "..", "../mic.wav", "/etc/passwd", "cursors/0.png", "a\\b", "x/"})
    EXPECT_FALSE(base::is_plain_file_name(name)) << name;
  // The length of 8 keeps the bytes after the NUL. Built from the literal alone the string would
  // end at `mic`, which is a plain name.
  EXPECT_FALSE(base::is_plain_file_name(std::string("mic\0.wav", 8)));
}

TEST(FileIo, OutputTargetFollowsLinksAndRefusesWhatIsNotAFile) {
  testenv::TempDir dir;
  fs::create_directory(dir / "real");
  ASSERT_TRUE(base::write_file(dir / "real" / "c.json", "old"));
  // A relative link is resolved from the folder it stands in, not from the working directory, so
  // the expected target lies under `dir`.
  fs::create_symlink("real/c.json", dir / "link");
  fs::create_symlink(dir / "link", dir / "link-to-link");
  // The folder `real` exists but the file does not. A link to a file still to be made gives that
  // file's path as the target.
  fs::create_symlink("real/new.json", dir / "dangling");
  fs::create_symlink("/dev/full", dir / "device-link");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // For a refused link the error names the path asked for: `device-link`, not the `/dev/full`
  // behind it.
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

// What a hostile folder may hold at a name a writer opens.
enum class Planted { Link, Fifo, Folder, File };

// `outside` matters only for the link. The fatal assertions need a function returning void, and
// they end just this helper, not the calling test.
void plant(const fs::path& at, Planted what, const fs::path& outside) {
  switch (what) {
  case Planted::Link:
    fs::create_symlink(outside, at);
    break;
  case Planted::Fifo:
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    break;
  case Planted::Folder:
    fs::create_directory(at);
    break;
  case Planted::File:
    ASSERT_TRUE(base::write_file(at, "planted"));
    break;
  }
}

// The thing planted is still there, as it was.
void expect_untouched(const fs::path& at, Planted what, const fs::path& outside) {
  // symlink_status looks at the name itself. A status that follows links would report the planted
  // link as the regular file it points to.
  const auto status = fs::symlink_status(at);
  switch (what) {
  case Planted::Link:
    ASSERT_TRUE(fs::is_symlink(status)) << at;
    EXPECT_EQ(fs::read_symlink(at), outside);
    break;
  case Planted::Fifo:
    EXPECT_TRUE(fs::is_fifo(status)) << at;
    break;
  case Planted::Folder:
    EXPECT_TRUE(fs::is_directory(status)) << at;
    break;
  case Planted::File:
    EXPECT_EQ(base::read_file(at).value(), "planted");
    break;
  }
}

// Gives the same name part on each call, so a writer that tries again meets the same taken name
// until it gives up.
std::string fixed_part() { return "AAAAAAAA"; }

int calls = 0;
// With `calls` at 0, the first call makes it 1 and gives the A's; later calls give the B's.
// `calls` has to be reset before each use, or the A's are not offered at all.
std::string first_fixed_then_other() { return ++calls == 1 ? "AAAAAAAA" : "BBBBBBBB"; }

TEST(NewFile, NothingAtTheNamesItTriesIsFollowedOrRemoved) {
  for (Planted what : {Planted::Link, Planted::Fifo, Planted::Folder, Planted::File}) {
    SCOPED_TRACE(int(what));
    testenv::TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path outside = dir / "outside.txt", folder = dir / "out";
    ASSERT_TRUE(base::write_file(outside, "keep me"));
    // This must be spelled as the writer spells it: target name, dot, part, `.tmp`. Otherwise the
    // planted thing would not be in the way and the test would pass without trying anything.
    const fs::path planted = folder / "doc.json.AAAAAAAA.tmp";
    plant(planted, what, outside);

    // The planted name is passed by: the next name takes the file.
    calls = 0;
    const auto former = base::set_temp_name_part_for_tests(first_fixed_then_other);
    ASSERT_TRUE(base::replace_by_rename(folder / "doc.json", "new"));
    EXPECT_EQ(base::read_file(folder / "doc.json").value(), "new");
    EXPECT_FALSE(fs::exists(folder / "doc.json.BBBBBBBB.tmp"));
    expect_untouched(planted, what, outside);

    // Every name tried is taken: a clear error, the target as it was.
    base::set_temp_name_part_for_tests(fixed_part);
    // Each try gives the A's again, where the planted thing still stands, so creation ends with
    // EEXIST, number 17.
    auto refused = base::replace_by_rename(folder / "doc.json", "newer");
    // Put back before the assertions, so that a failed one does not leave the fixed part to later
    // tests.
    base::set_temp_name_part_for_tests(former);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().line(), "File exists (os error 17)");
    EXPECT_EQ(base::read_file(folder / "doc.json").value(), "new");
    expect_untouched(planted, what, outside);
    EXPECT_EQ(base::read_file(outside).value(), "keep me");
  }
}

TEST(NewFile, TheTargetIsReplacedNeverFollowed) {
  struct Case {
    Planted what;
    bool replaced; // else a clear error and the thing stays
  };
  // A rename replaces the link itself, not what it points to. It would also replace a fifo, so
  // that refusal is a check of the writer's own and not the system's.
  for (const Case& c : {Case{Planted::Link, true}, Case{Planted::Fifo, false}, Case{Planted::Folder, false},
                        Case{Planted::File, true}}) {
    SCOPED_TRACE(int(c.what));
    testenv::TempDir dir;
    const fs::path outside = dir / "outside.txt", target = dir / "doc.json";
    ASSERT_TRUE(base::write_file(outside, "keep me"));
    plant(target, c.what, outside);
    auto written = base::replace_by_rename(target, "new");
    EXPECT_EQ(bool(written), c.replaced);
    if (c.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(base::read_file(target).value(), "new");
    } else {
      expect_untouched(target, c.what, outside);
    }
    EXPECT_EQ(base::read_file(outside).value(), "keep me");
    // Only the target and the outside file: no temporary is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
  }
}

TEST(NewFile, ExclusiveRefusesAnyExistingName) {
  for (Planted what : {Planted::Link, Planted::Fifo, Planted::Folder, Planted::File}) {
    SCOPED_TRACE(int(what));
    testenv::TempDir dir;
    const fs::path outside = dir / "outside.txt", target = dir / "screen-000.mp4";
    ASSERT_TRUE(base::write_file(outside, "keep me"));
    plant(target, what, outside);
    // Exclusive creation works on the target name itself instead of trying temporary names, so one
    // taken name is enough to end it.
    auto made = base::NewFile::create(target, base::Creation::Exclusive);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().line(), "File exists (os error 17)");
    expect_untouched(target, what, outside);
    EXPECT_EQ(base::read_file(outside).value(), "keep me");
  }
  // A link pointing nowhere is refused too, and nothing appears where it points.
  testenv::TempDir dir;
  // `exists` follows links and would call this name free, so asking it before opening would not
  // catch this case.
  fs::create_symlink(dir / "would-be", dir / "events.jsonl");
  EXPECT_FALSE(base::write_file(dir / "events.jsonl", "x", base::Creation::Exclusive));
  EXPECT_FALSE(fs::exists(dir / "would-be"));
  ASSERT_TRUE(base::write_file(dir / "mic.wav", "x", base::Creation::Exclusive));
  EXPECT_EQ(base::read_file(dir / "mic.wav").value(), "x");
}

TEST(NewFile, AnUncommittedTemporaryGoesButNotWhatTookItsName) {
  testenv::TempDir dir;
  const fs::path outside = dir / "outside.txt", target = dir / "doc.json";
  ASSERT_TRUE(base::write_file(outside, "keep me"));
  ASSERT_TRUE(base::write_file(target, "old"));
  {
    // By default `create` opens a temporary beside the target. No commit follows, so the end of
    // this block must delete it, leaving the two files written above.
    auto file = base::NewFile::create(target).value();
    ASSERT_TRUE(file.write("half"));
    EXPECT_TRUE(fs::exists(file.path()));
    EXPECT_NE(file.path(), target);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);

  // Someone swaps the temporary for a link while it is written: the commit
  // fails, the link stays, the target and the outside file are as they were.
  auto file = base::NewFile::create(target).value();
  ASSERT_TRUE(file.write("new"));
  const fs::path temp = file.path();
  fs::remove(temp);
  fs::create_symlink(outside, temp);
  // A rename goes by name, so without checking what the name holds now the commit would move the
  // link onto the target.
  auto committed = file.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().line(), "the temporary file was replaced by something else");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp)));
  EXPECT_EQ(base::read_file(target).value(), "old");
  EXPECT_EQ(base::read_file(outside).value(), "keep me");
}

TEST(FileIo, DamagedDocumentsAreKeptBesideThemselves) {
  testenv::TempDir dir;
  auto reads = [](std::string_view bytes) { return bytes == "good"; };
  ASSERT_TRUE(base::write_file(dir / "good.json", "good"));
  // False means that nothing had to be moved. A missing document counts the same way and is not an
  // error.
  EXPECT_FALSE(base::keep_damaged(dir / "good.json", dir / "good.json.bad", reads, 100).value());
  EXPECT_FALSE(base::keep_damaged(dir / "none.json", dir / "none.json.bad", reads, 100).value());
  EXPECT_FALSE(fs::exists(dir / "good.json.bad"));
  EXPECT_FALSE(fs::exists(dir / "none.json.bad"));
  const std::string large(101, 'g');
  // The first text fails `reads`, the second is one byte over the limit of 100. The second turn
  // also finds the `.bad` file of the first in place and must replace it.
  for (const std::string& bytes : {std::string("bad"), large}) {
    ASSERT_TRUE(base::write_file(dir / "doc.json", bytes));
    EXPECT_TRUE(base::keep_damaged(dir / "doc.json", dir / "doc.json.bad", reads, 100).value());
    EXPECT_FALSE(fs::exists(dir / "doc.json"));
    EXPECT_EQ(base::read_file(dir / "doc.json.bad").value(), bytes);
  }
}

} // namespace
