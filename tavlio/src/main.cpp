// The program `tavlio`: logging, then the command line; without a verb the
// windowed program.
#include "cli/cli.h"
#include "gui/app.h"
#include "log.h"
#include "platform/media/decode.h"

#include <string>
#include <vector>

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
