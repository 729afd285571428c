#include "platform/media/sound_client.h"

#include "fileio.h"
#include "platform/desktop/process.h"

#include <pulse/context.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tavlio::platform {

namespace {

namespace fs = std::filesystem;

// libpulse 16 tears down a connection whose server died while a
// shared-memory ring buffer was still pending by spinning forever in
// pa_pstream_unlink, holding its loop's lock: the thread waiting for that
// lock never ends, and neither does the recording that joins it. A server
// offers that ring buffer only over shared memory, so our connections do
// without it; the sound is a few hundred kilobytes a second.
//
// The library takes that setting only from a client.conf, named by
// PULSE_CLIENTCONFIG. Ours includes the one the library would have read
// (and that file's drop-ins) and then turns shared memory off, so the
// user's own settings still hold.

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool readable(const fs::path& p) { return ::access(p.c_str(), R_OK) == 0; }

// As the library looks: the variable, else the user's folders, else /etc.
std::optional<fs::path> users_config() {
  if (auto named = env("PULSE_CLIENTCONFIG")) return fs::path(*named);
  std::vector<fs::path> candidates;
  if (auto dir = env("PULSE_CONFIG_PATH")) {
    candidates.push_back(fs::path(*dir) / "client.conf");
  } else if (auto home = env("HOME")) {
    candidates.push_back(fs::path(*home) / ".pulse" / "client.conf");
    if (auto config = env("XDG_CONFIG_HOME"))
      candidates.push_back(fs::path(*config) / "pulse" / "client.conf");
    candidates.push_back(fs::path(*home) / ".config" / "pulse" / "client.conf");
  }
  candidates.emplace_back("/etc/pulse/client.conf");
  for (const auto& c : candidates)
    if (readable(c)) return c;
  return std::nullopt;
}

std::string config_text(const std::optional<fs::path>& base) {
  std::string text = "# Tavlio: the user's client configuration, then no shared memory\n";
  if (base) {
    text += ".include " + base->string() + "\n";
    // The library reads NAME.d/*.conf after NAME, in name order; an
    // included file's drop-ins are not read by itself.
    std::vector<fs::path> dropins;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base->string() + ".d", ec))
      if (e.path().extension() == ".conf") dropins.push_back(e.path());
    std::sort(dropins.begin(), dropins.end());
    for (const auto& d : dropins)
      text += ".include " + d.string() + "\n";
  }
  text += "enable-shm = no\n";
  return text;
}

// A file in a folder of this process's own, removed when the process ends.
// Not a descriptor path such as /proc/self/fd/N: in a child that inherits
// the variable, that number can be a pipe, and reading it never ends.
struct ClientConfig {
  std::string text;
  fs::path folder;
  pid_t owner = ::getpid();
  ClientConfig() {
    // Before main, while no thread can be reading the environment.
    const char* before = std::getenv("PULSE_CLIENTCONFIG");
    std::string wanted = config_text(users_config());
    // The first of these folders that takes ours.
    std::vector<fs::path> bases;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
      if (auto dir = env(name); dir && fs::path(*dir).is_absolute()) bases.emplace_back(*dir);
    bases.emplace_back("/tmp");
    for (const fs::path& parent : bases) {
      std::string name = (parent / "tavlio-sound-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) continue;
      folder = name;
      break;
    }
    if (folder.empty()) return;
    const fs::path file = folder / "client.conf";
    if (!base::write_file(file, wanted, base::Creation::Exclusive) ||
        ::setenv("PULSE_CLIENTCONFIG", file.c_str(), 1) != 0) {
      remove_folder();
      return;
    }
    // Children started by us see the user's own variable.
    keep_from_children("PULSE_CLIENTCONFIG", before ? std::optional<std::string>(before) : std::nullopt);
    text = std::move(wanted);
  }
  ~ClientConfig() {
    // A forked child that exits without exec must not take it away.
    if (::getpid() == owner) remove_folder();
  }
  void remove_folder() {
    if (folder.empty()) return;
    ::unlink((folder / "client.conf").c_str());
    ::rmdir(folder.c_str());
    folder.clear();
  }
};

const ClientConfig& client_config() {
  static const ClientConfig config;
  return config;
}

// Made at start-up, before any thread, wherever this file is linked in.
[[maybe_unused]] const ClientConfig& made_at_start = client_config();

} // namespace

pa_context* new_sound_context(pa_mainloop_api* api, const char* name) {
  (void)client_config();
  return pa_context_new(api, name);
}

std::string sound_client_config() { return client_config().text; }

} // namespace tavlio::platform
