// The edit document survives the process that saves it being killed at any
// moment: "edit.json" reads afterwards as the version before or the one
// being saved, never as a mixture or a cut-off file.
#include "model/edit.h"

#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

// Two edits of different sizes, large enough that one save takes a while.
Edit sample_edit(size_t captions, float padding) {
  Edit e;
  e.padding = padding;
  for (size_t i = 0; i < captions; ++i) {
    const int64_t t = int64_t(i) * 1'000'000;
    e.captions.push_back(Caption{{t, t + 900'000}, "caption number " + std::to_string(i), {}});
  }
  return e;
}

TEST(EditDocument, KilledWhileSavingLeavesTheOldOrTheNewDocument) {
  const Edit a = sample_edit(3000, 0.1f), b = sample_edit(1000, 0.2f);
  // Fixed seed: the moments vary across the kills, not across runs. Any
  // moment must give a whole document, so none can make the test fail.
  std::mt19937 random(34);
  testenv::TempDir dir;
  ASSERT_TRUE(save_edit(dir.path(), a));
  for (int kill = 0; kill < 50; ++kill) {
    SCOPED_TRACE(kill);
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves the two edits in turn until it is killed, telling each save.
      ::close(saved[0]);
      for (uint64_t n = 0;; ++n) {
        if (!save_edit(dir.path(), n % 2 == 0 ? b : a)) std::_Exit(3);
        const char byte = 's';
        if (::write(saved[1], &byte, 1) != 1) std::_Exit(4);
      }
    }
    ::close(saved[1]);
    // A few saves, then a kill at some moment inside the next ones.
    const int saves = std::uniform_int_distribution<int>(1, 4)(random);
    char byte = 0;
    for (int i = 0; i < saves; ++i)
      ASSERT_EQ(::read(saved[0], &byte, 1), 1) << "the saving process ended";
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(saved[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed on its own: " << status;

    auto text = base::read_file(dir / "edit.json");
    ASSERT_TRUE(text) << "edit.json is gone";
    auto read = parse_edit(*text);
    ASSERT_TRUE(read) << "torn edit.json: " << read.error().line();
    EXPECT_TRUE(*read == a || *read == b);
    // A later save found nothing damaged to keep aside.
    EXPECT_FALSE(fs::exists(dir / "edit.json.bad"));
  }
}

} // namespace
} // namespace tavlio
