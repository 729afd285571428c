// The command-line verbs that work on an existing recording folder without
// a window: `tavlio export` (the edited recording as MP4 or GIF, through the
// same export run as the interface) and `tavlio still` (one edited frame as
// a picture). Both take the arguments after the verb word; an error goes
// back to `main`, which prints "Error: " and the report and exits with 1.
#pragma once

#include "error.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace tavlio {

// DIR [--out FILE] [--height N] [--fps N] [--gif] [--quality Q]: writes the
// file (default DIR/export.mp4, or .gif with --gif), prints a percentage on
// standard error at each tenth and the output path on standard output.
base::Status cli_export(std::span<const std::string> args);

// DIR SECONDS OUT.png [--height N]: the edited frame at SECONDS of the
// edited timeline, as PNG (or JPEG for .jpg/.jpeg).
base::Status cli_still(std::span<const std::string> args);

// The export's progress callback: writes "N%" on `out` whenever the tens
// digit of the percentage changes; `last` is the percentage seen before
// (start at 0). Always answers go on.
bool print_percent(uint32_t& last, float progress, std::FILE* out = stderr);

} // namespace tavlio
