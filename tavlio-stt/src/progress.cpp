/*
 * Formats a progress value to three decimals and flushes it to standard error immediately.
 */
#include "progress.h"

#include <cstdio>
#include <fmt/format.h>

namespace tavlio_stt {

void write_progress(float value) {
  const std::string line = fmt::format("progress {:.3f}\n", value);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

} // namespace tavlio_stt
