#include "log.h"

#include <mutex>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace base {

namespace {
std::mutex log_mutex;

spdlog::sink_ptr stderr_sink() {
  static spdlog::sink_ptr sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    s->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v");
    return s;
  }();
  return sink;
}
} // namespace

void init_logging() {
  std::lock_guard lock(log_mutex);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  std::lock_guard lock(log_mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = std::make_shared<spdlog::logger>(target, stderr_sink());
  spdlog::initialize_logger(made);
  return made;
}

} // namespace base
