// The program `tavlio`: logging, then the command line; without a verb the
// windowed program.
#include "cli.h"
#include "gui/app.h"
#include "log.h"
#include "platform/decode.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A file-size limit then fails the write with EFBIG, which every writer
  // reports ("File too large") and cleans up after, instead of killing the
  // program with its temporary files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  base::init_logging();
  tavlio::platform::route_media_library_log();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavlio::cli::run(args, [](const tavlio::cli::WindowedStart& start) {
    std::optional<std::filesystem::path> folder;
    if (start.folder) folder = std::filesystem::path(*start.folder);
    return tavlio::gui::run_gui(folder, start.qa);
  });
}
