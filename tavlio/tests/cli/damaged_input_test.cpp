// Damaged recording folders, media files and signals through the `still` and
// `export` verbs, as a fuzz loop that runs in seconds: every run ends with
// status 0, or 1 and an "Error: " line, or stops on the signal it was sent;
// never on a crash or a sanitizer's report.
#include "codec.h"
#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class Damage {
public:
  explicit Damage(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A few edits of the kinds that found faults: flipped bits, cut files,
  // tokens that matter to JSON, and huge or absurd numbers in headers.
  std::string apply(std::string bytes, bool text) {
    static const std::vector<std::string> tokens = {
        "{",  "}",    "[",     "]", ",",     "\"",         "null",     "-0",   "1e39",
        "-1", "\xff", "\\u00", "0", "1e999", "4294967295", "\"../x\"", "[[]]", "\n"};
    const int edits = 1 + int(pick(3));
    for (int i = 0; i < edits; ++i) {
      // Media headers hold the sizes and rates: hit them more often.
      const size_t at =
          !text && pick(2) == 0 ? pick(std::min<size_t>(bytes.size(), 64) + 1) : pick(bytes.size() + 1);
      switch (pick(text ? 5 : 4)) {
      case 0:
        if (!bytes.empty()) bytes[std::min(at, bytes.size() - 1)] ^= char(1 << pick(8));
        break;
      case 1:
        bytes.resize(at);
        break;
      case 2:
        bytes.erase(at, pick(32));
        break;
      case 3:
        for (size_t k = at; k < std::min(bytes.size(), at + 4); ++k)
          bytes[k] = char(0xff);
        break;
      default:
        bytes.insert(at, tokens[pick(tokens.size())]);
      }
    }
    return bytes;
  }

private:
  std::mt19937 rng_;
};

struct Outcome {
  int status = -1; // exit status, or -signal
  std::string err;
};

// Runs a program with its error output in a file; `signal` (when not 0) is
// sent after `delay`.
Outcome run_program(const std::vector<std::string>& args, const fs::path& err_file, int signal,
                    std::chrono::milliseconds delay) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (failed) return {};
  if (signal) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.err = base::read_file(err_file).value_or("");
  return r;
}

TEST(DamagedInput, VerbsEndCleanlyOverDamagedFoldersAndSignals) {
  // No desktop or sound server of the machine is reached.
  ::unsetenv("DISPLAY");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
  const std::string tavlio = testenv::program("tavlio").string();
  testenv::TempDir dir;
  const fs::path good = dir / "good.tavlio";
  ASSERT_EQ(run_program({tavlio, "synth", good.string(), "2"}, dir / "synth.err", 0, {}).status, 0);
  // An edit with a background picture of its own, so that a damaged picture
  // is read too.
  brennik_core::Image picture{24, 16, std::vector<uint8_t>(24 * 16 * 4, 180)};
  auto png = brennik_core::encode_png(picture);
  ASSERT_TRUE(png);
  ASSERT_TRUE(base::write_file(good / "bg.png", *png));
  auto edit_of = [](const fs::path& folder) {
    return "{\"background\": {\"Image\": \"" + (folder / "bg.png").string() + "\"}}";
  };
  ASSERT_TRUE(base::write_file(good / "edit.json", edit_of(good)));
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(good))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), good));
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);

  Damage damage(20261216);
  const int runs = 24;
  int failed_cleanly = 0;
  for (int i = 0; i < runs; ++i) {
    const fs::path folder = dir / ("case" + std::to_string(i) + ".tavlio");
    fs::copy(good, folder, fs::copy_options::recursive);
    ASSERT_TRUE(base::write_file(folder / "edit.json", edit_of(folder)));
    const fs::path& victim = files[damage.pick(files.size())];
    const std::string ext = victim.extension().string();
    const bool text = ext == ".json" || ext == ".jsonl";
    auto bytes = base::read_file(folder / victim);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(base::write_file(folder / victim, damage.apply(*bytes, text)));

    // Every fourth run is an export stopped by a signal part-way.
    const bool stopped = i % 4 == 3;
    const int signal = stopped ? (damage.pick(2) ? SIGINT : SIGTERM) : 0;
    std::vector<std::string> args;
    if (stopped || i % 4 == 1)
      args = {tavlio,     "export", folder.string(), "--out", (dir / "out.gif").string(), "--gif",
              "--height", "90",     "--fps",         "5"};
    else
      args = {tavlio,
              "still",
              folder.string(),
              std::to_string(0.1 * double(damage.pick(20))),
              (dir / "out.png").string(),
              "--height",
              "90"};
    const Outcome r =
        run_program(args, dir / "err.txt", signal, std::chrono::milliseconds(50 + damage.pick(400)));
    const std::string what = victim.string() + " damaged, " + args[1] + (signal ? " with a signal" : "");
    if (signal && r.status == -signal) continue; // stopped by the signal as sent
    ASSERT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n" << r.err;
    if (r.status == 1) {
      ++failed_cleanly;
      EXPECT_NE(r.err.find("Error: "), std::string::npos) << what << "\n" << r.err;
    }
    fs::remove_all(folder);
  }
  // Some damage must be found, or the loop tests nothing.
  EXPECT_GT(failed_cleanly, 0);
}

} // namespace
