// One logging facility with a logger per module, named by its module path
// ("tavlio::record", "brennik_core::fonts"). Output goes to standard error;
// levels come from SPDLOG_LEVEL (default "info"); colours follow the
// terminal, and a non-empty NO_COLOR turns them off.
#pragma once

#include <memory>
#include <spdlog/spdlog.h>
#include <string>

namespace base {

// Reads the level filter from the environment. Called once by main; loggers
// made before or after it both follow the filter.
void init_logging();

// The logger of one module target, made on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

} // namespace base
