// The export and still verbs of the command line. Each takes the whole
// argument list with the verb first (args[0] is "export" or "still") and
// returns the verb's result; the caller prints "Error: " and the report.
#pragma once

#include "error.h"

#include <span>
#include <string>

namespace tavlio {

// tavlio export DIR [--out FILE] [--height 1080] [--fps 60] [--gif] [--quality 1]
base::Status cli_export(std::span<const std::string> args);
// tavlio still DIR SECONDS OUT.png [--height 1080]
base::Status cli_still(std::span<const std::string> args);

} // namespace tavlio
