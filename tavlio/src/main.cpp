// The program `tavlio`: logging, then the command line; without a verb the
// windowed program.
#include "cli/cli.h"
#include "gui/app.h"
#include "log.h"
#include "platform/media/decode.h"
#include "threads.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// A file-size limit then fails the write with EFBIG, which every writer
// reports ("File too large") and cleans up after, instead of killing the
// program with its temporary files left behind. Before any other static
// initializer, since some write files (the sound client's configuration).
__attribute__((constructor(101))) static void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

// OpenBLAS (loaded for OpenCV, which the program uses for no large
// algebra) starts a thread with buffers of its own for each core as it is
// loaded, before main: about 900 MB of address space on 8 cores. Under a
// limit on the address space (ulimit -v) the program starts itself again
// with one such thread; without one, what is reserved and never used costs
// nothing. A value the user set stands. Ours is taken out again once the
// library has read it, so that the programs this one starts (the speech
// worker) count their own threads.
static constexpr const char* kRestarted = "TAVLIO_ONE_ALGEBRA_THREAD";
static void restart_with_one_algebra_thread(char** argv) {
  if (std::getenv(kRestarted)) {
    unsetenv(kRestarted);
    unsetenv("OPENBLAS_NUM_THREADS");
    return;
  }
  rlimit limit{};
  if (std::getenv("OPENBLAS_NUM_THREADS") || getrlimit(RLIMIT_AS, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY)
    return;
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  setenv(kRestarted, "1", 1);
  execv("/proc/self/exe", argv); // on failure the program goes on as it is
  unsetenv(kRestarted);
  unsetenv("OPENBLAS_NUM_THREADS");
}

// glibc reserves 64 MB of address space for each malloc arena and makes up
// to 8 a core as threads contend; one a core, at most 8, keeps the editor
// well under 2 GiB with its drawing threads (a value the user set stands).
static void hold_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, int(std::clamp(base::usable_cores(), 1u, 8u)));
}

int main(int argc, char** argv) {
  restart_with_one_algebra_thread(argv);
  hold_malloc_arenas();
  base::init_logging();
  tavlio::platform::route_media_library_log();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavlio::cli::run(args, [](const tavlio::cli::WindowedStart& start) {
    std::optional<std::filesystem::path> folder;
    if (start.folder) folder = std::filesystem::path(*start.folder);
    return tavlio::gui::run_gui(folder, start.qa);
  });
}
