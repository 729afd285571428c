// The program `tavlio`: logging, then the command line; without a verb the
// windowed program.
#include "cli/cli.h"
#include "gui/app.h"
#include "log.h"
#include "platform/media/decode.h"

#include <csignal>
#include <string>
#include <vector>

// A file-size limit then fails the write with EFBIG, which every writer
// reports ("File too large") and cleans up after, instead of killing the
// program with its temporary files left behind. Before any other static
// initializer, since some write files (the sound client's configuration).
__attribute__((constructor(101))) static void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

int main(int argc, char** argv) {
  base::init_logging();
  tavlio::platform::route_media_library_log();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavlio::cli::run(args, [](const tavlio::cli::WindowedStart& start) {
    std::optional<std::filesystem::path> folder;
    if (start.folder) folder = std::filesystem::path(*start.folder);
    return tavlio::gui::run_gui(folder, start.qa);
  });
}
