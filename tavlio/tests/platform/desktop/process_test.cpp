/*
 * Runs real system programs through run_process and Child and checks exit status, output and error
 * text, then converts paths to file URIs and back. run_process starts a program and returns its
 * collected output in one call, while Child gives a running process that a test ends with finish
 * or polls with try_wait. Death by signal n is reported as status 128 + n, as shells do.
 */
#include "platform/desktop/process.h"
#include "platform/desktop/shell.h"

#include "testenv.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tavlio::platform;

// In the kill cases the shell signals itself, so the direct child dies and the 137 for signal 9 is
// made by run_process, not by a shell reporting on its own child.
TEST(Process, OutputsStatusAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
  } cases[] = {
      {{"sh", "-c", "printf 'a b'; printf oops >&2"}, 0, "a b", "oops"},
      {{"sh", "-c", "exit 3"}, 3, "", ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + 9, "", ""},
      {{"sh", "-c", "kill -SEGV $$"}, 128 + 11, "", ""},
      // Standard input is empty: cat ends at once.
      {{"cat"}, 0, "", ""},
      // Arguments pass untouched, with no shell between.
      {{"printf", "%s|", "$HOME", "a;b", "'q'"}, 0, "$HOME|a;b|'q'|", ""},
  };
  for (const auto& c : cases) {
    auto result = run_process(c.argv);
    ASSERT_TRUE(result) << result.error().line();
    EXPECT_EQ(result->status, c.status) << c.argv.back();
    EXPECT_EQ(result->out, c.out) << c.argv.back();
    EXPECT_EQ(result->err, c.err) << c.argv.back();
  }
}

// Draining one pipe to its end before the other would leave the child blocked on the full one,
// with neither side moving on. 16 rounds of 65536 bytes give the 1 << 20 bytes expected on each
// stream.
TEST(Process, BothPipesFullAtOnceDoNotStall) {
  // 1 MiB on each stream, interleaved: far more than a pipe holds.
  auto result = run_process({"sh", "-c",
                             "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; "
                             "head -c 65536 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->out.size(), 1u << 20);
  EXPECT_EQ(result->err.size(), 1u << 20);
}

TEST(Process, MissingProgramIsAnError) {
  auto result = run_process({"tavlio-no-such-program"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line(), "start tavlio-no-such-program: No such file or directory (os error 2)");
  EXPECT_FALSE(run_process({}));
}

TEST(Process, CancelEndsALongChild) {
  auto child = Child::start({"sleep", "60"});
  ASSERT_TRUE(child);
  // Shared with the canceller thread by reference, so the join must come before this goes out of
  // scope.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
  });
  auto result = child->finish(&cancel);
  canceller.join();
  // Ended by the signal: a child waited out would have ended with 0.
  EXPECT_EQ(result.status, 128 + 15);
}

TEST(Process, TryWaitSeesTheEnd) {
  auto child =
      Child::start({"sh", "-c", "exit 4"}, {ChildInput::Null, ChildOutput::Discard, ChildOutput::Discard});
  ASSERT_TRUE(child);
  std::optional<int> status;
  // The lambda stores what it polls, so the status checked below is the very one that ended the
  // wait.
  testenv::wait_until([&] { return (status = child->try_wait()).has_value(); });
  EXPECT_EQ(status, 4);
  EXPECT_FALSE(child->running());
}

TEST(FileUri, EncodesAndDecodes) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/tmp/a.png", "file:///tmp/a.png"},
      {"/home/u/My Videos/Démo #1.tavlio", "file:///home/u/My%20Videos/D%C3%A9mo%20%231.tavlio"},
      {"/a%b?c", "file:///a%25b%3Fc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_uri(c.path), c.uri);
    EXPECT_EQ(path_from_file_uri(c.uri), std::filesystem::path(c.path));
  }
  EXPECT_EQ(path_from_file_uri("file://localhost/x"), std::filesystem::path("/x"));
  EXPECT_EQ(path_from_file_uri("file://server/x"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("https://a/x"), std::nullopt);
  // An escape needs two hex digits: one that is cut short or not hex refuses the whole URI instead
  // of passing through as text.
  EXPECT_EQ(path_from_file_uri("file:///bad%2"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("file:///bad%zz"), std::nullopt);
}

} // namespace
