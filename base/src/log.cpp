/*
 * Hands out named loggers that share one standard error sink, finding each in spdlog's registry or
 * making and registering it there, where the level filter is kept too.
 */
#include "log.h"

#include <cstdlib>
#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace base {

namespace {
// Makes lookup and registration one step in logger(): two threads could otherwise both register a
// new name, and spdlog throws on a duplicate.
std::mutex log_mutex;
constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v";

std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    s->set_pattern(kPattern);
    return s;
  }();
  return sink;
}
} // namespace

void init_logging() {
  std::lock_guard lock(log_mutex);
  // Must come before the environment's levels, which it would otherwise overwrite.
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
  // Colours follow the terminal unless NO_COLOR asks for none.
  if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color)
    stderr_sink()->set_color_mode(spdlog::color_mode::never);
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  std::lock_guard lock(log_mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = std::make_shared<spdlog::logger>(target, stderr_sink());
  // Applies the level filter and registers the logger, so the next spdlog::get finds it.
  spdlog::initialize_logger(made);
  // initialize_logger gives every logger the registry's default format.
  made->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  return made;
}

} // namespace base
