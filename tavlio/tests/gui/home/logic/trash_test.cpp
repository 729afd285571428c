/*
 * Moves real folders into trash directories and checks what ends up on disk. For the home trash,
 * XDG_DATA_HOME points into a temporary directory, so results are read back as plain files: the
 * item under files/ and a .trashinfo of matching name under info/. A folder on a second file
 * system goes to the trash at that system's top directory instead. Failed moves must leave the
 * source folder in place.
 */
#include "platform/desktop/trash.h"

#include "fileio.h"
#include "testenv.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavlio::platform;
namespace fs = std::filesystem;

TEST(Trash, MovesAFolderAndWritesItsInformationFirst) {
  testenv::TempDir dir;
  testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  // The deletion date is written without a zone, so the zone is pinned here, and tzset makes the C
  // library take up the changed TZ before the time is converted.
  testenv::ScopedEnv tz("TZ", "UTC");
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(1'772'701'622); // 2026-03-05 09:07:02 UTC
  const fs::path library = dir / "Videos" / "Tavlio";
  const fs::path folder = library / "Demo 100% (ü)#1.tavlio";
  fs::create_directories(folder / "cursors");
  ASSERT_TRUE(base::write_file(folder / "meta.json", "{}"));

  ASSERT_TRUE(move_to_trash(folder, when));
  const fs::path trash = dir / "data" / "Trash";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(*base::read_file(trash / "files" / "Demo 100% (ü)#1.tavlio" / "meta.json"), "{}");
  EXPECT_TRUE(fs::is_directory(trash / "files" / "Demo 100% (ü)#1.tavlio" / "cursors"));
  auto info = base::read_file(trash / "info" / "Demo 100% (ü)#1.tavlio.trashinfo");
  ASSERT_TRUE(info);
  // The temporary part of the path varies and goes through the encoder under test, but the folder
  // name is spelled out by hand: ü is two UTF-8 bytes and becomes %C3%BC, and the literal %
  // becomes %25.
  EXPECT_EQ(*info, "[Trash Info]\nPath=" + percent_encode_path(library.string()) +
                       "/Demo%20100%25%20%28%C3%BC%29%231.tavlio\nDeletionDate=2026-03-05T09:07:02\n");
  struct stat st {};
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same name again: ".2", with its own information file.
  fs::create_directories(folder);
  ASSERT_TRUE(move_to_trash(folder, when));
  EXPECT_TRUE(fs::is_directory(trash / "files" / "Demo 100% (ü)#1.tavlio.2"));
  EXPECT_TRUE(fs::exists(trash / "info" / "Demo 100% (ü)#1.tavlio.2.trashinfo"));

  // A leftover in files/ without its information: the next name is taken
  // and the leftover is not replaced.
  fs::create_directories(trash / "files" / "Other.tavlio");
  fs::create_directories(library / "Other.tavlio");
  ASSERT_TRUE(base::write_file(library / "Other.tavlio" / "x", "new"));
  ASSERT_TRUE(move_to_trash(library / "Other.tavlio", when));
  EXPECT_TRUE(fs::is_empty(trash / "files" / "Other.tavlio"));
  EXPECT_FALSE(fs::exists(trash / "info" / "Other.tavlio.trashinfo"));
  EXPECT_EQ(*base::read_file(trash / "files" / "Other.tavlio.2" / "x"), "new");
  EXPECT_TRUE(fs::exists(trash / "info" / "Other.tavlio.2.trashinfo"));
}

TEST(Trash, FailuresLeaveTheFolderWhereItWas) {
  testenv::TempDir dir;
  testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  fs::create_directories(dir / "Keep.tavlio");
  // Missing items fail.
  EXPECT_FALSE(move_to_trash(dir / "Missing.tavlio"));
  // The info folder cannot be made (a file stands there).
  fs::create_directories(dir / "data" / "Trash" / "files");
  ASSERT_TRUE(base::write_file(dir / "data" / "Trash" / "info", ""));
  auto failed = move_to_trash(dir / "Keep.tavlio");
  ASSERT_FALSE(failed);
  // The message is checked so that a failure in some other step does not pass for this one.
  EXPECT_NE(failed.error().line().find("make the trash folder"), std::string::npos) << failed.error().line();
  EXPECT_TRUE(fs::is_directory(dir / "Keep.tavlio"));
  EXPECT_TRUE(fs::is_empty(dir / "data" / "Trash" / "files"));
}

TEST(Trash, PathsArePercentEncoded) {
  EXPECT_EQ(percent_encode_path("/home/me/a b/Ünï~._-.tavlio"), "/home/me/a%20b/%C3%9Cn%C3%AF~._-.tavlio");
  // A literal percent sign must be encoded too, or a decoder would read it and the next two
  // characters as one byte.
  EXPECT_EQ(percent_encode_path("/x/%?#[]"), "/x/%25%3F%23%5B%5D");
}

TEST(Trash, HomeTrashFollowsXdgDataHome) {
  {
    testenv::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(home_trash_dir(), fs::path("/srv/data/Trash"));
  }
  testenv::ScopedEnv home("HOME", "/home/me");
  testenv::ScopedEnv relative("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
  EXPECT_EQ(home_trash_dir(), fs::path("/home/me/.local/share/Trash"));
}

TEST(Rename, NeverReplaces) {
  testenv::TempDir dir;
  fs::create_directories(dir / "A.tavlio");
  fs::create_directories(dir / "B.tavlio");
  // Both folders are empty, which is the case where a plain POSIX rename would succeed and replace
  // the target.
  auto refused = rename_no_replace(dir / "A.tavlio", dir / "B.tavlio");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().line(), "File exists (os error 17)");
  EXPECT_TRUE(fs::exists(dir / "A.tavlio"));
  ASSERT_TRUE(rename_no_replace(dir / "A.tavlio", dir / "a.tavlio"));
  EXPECT_TRUE(fs::exists(dir / "a.tavlio"));
  EXPECT_FALSE(fs::exists(dir / "A.tavlio"));
}

TEST(Trash, AnotherFileSystemUsesItsTopDirectorysTrash) {
  // /dev/shm is a file system of its own on this kind of machine.
  struct stat shm {
  }, tmp{};
  testenv::TempDir dir;
  // Equal st_dev values mean both paths lie on one file system, and then the case under test
  // cannot arise.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system";
  testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  char templ[] = "/dev/shm/tavlio-trash-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ));
  const fs::path base_dir = templ;
  const fs::path trash = fs::path("/dev/shm") / fmt::format(".Trash-{}", ::getuid());
  const bool trash_existed = fs::exists(trash);
  // The random suffix from mkdtemp keeps this name apart from items already in the trash, so the
  // checks can expect it without a number added.
  const std::string entry = base_dir.filename().string() + " Demo.tavlio";
  fs::create_directories(base_dir / "sub" / entry);

  ASSERT_TRUE(move_to_trash(base_dir / "sub" / entry));
  EXPECT_FALSE(fs::exists(base_dir / "sub" / entry));
  EXPECT_TRUE(fs::is_directory(trash / "files" / entry));
  auto info = base::read_file(trash / "info" / (entry + ".trashinfo"));
  ASSERT_TRUE(info);
  // Relative to the top directory, as the trash of a mounted file system keeps it.
  EXPECT_NE(info->find("\nPath=" + percent_encode_path(base_dir.filename().string()) + "/sub/" +
                       percent_encode_path(entry) + "\n"),
            std::string::npos)
      << *info;
  EXPECT_FALSE(fs::exists(dir / "data" / "Trash" / "files" / entry));

  fs::remove_all(trash / "files" / entry);
  fs::remove(trash / "info" / (entry + ".trashinfo"));
  fs::remove_all(base_dir);
  // A trash that was there before the test may hold the user's own items, so only one created here
  // is removed whole.
  if (!trash_existed) fs::remove_all(trash);
}
