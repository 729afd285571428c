#include "hub.h"

#include "fileio.h"

#include <chrono>
#include <thread>

namespace fixture {

Hub::Hub() {
  std::filesystem::create_directories(dir_ / "root");
  server_ =
      testenv::Background({python(), (testenv::source_dir() / "tavlio-stt/tests/hub_server.py").string(),
                           (dir_ / "root").string(), (dir_ / "port").string(), (dir_ / "log").string()});
  // Python starts in seconds on a busy machine: wait for the port while the
  // server lives, up to the hang limit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  while (server_.running() && std::chrono::steady_clock::now() < end) {
    if (auto port = base::read_file(dir_ / "port")) {
      origin_ = "http://127.0.0.1:" + *port;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::filesystem::path Hub::model_folder(const std::string& model) const {
  auto folder = dir_ / "root" / "openai" / ("whisper-" + model) / "resolve" / "main";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string Hub::requests() const { return base::read_file(dir_ / "log").value_or(""); }

} // namespace fixture
