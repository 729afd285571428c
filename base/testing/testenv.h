// What tests need, started by the tests themselves: a temporary folder, a
// private X display, a private PulseAudio server with a null sink, and
// child processes with their output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

namespace fs = std::filesystem;

// The source tree and the build tree of this project.
fs::path source_dir();
fs::path binary_dir();
// A program built by this project ("tavlio", "tavlio-stt").
fs::path program(const std::string& name);

// A fresh folder, removed with everything in it when the object goes
// (kept when TAVLIO_KEEP_TEST_DIRS is set, to look at what a test wrote).
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

struct ProcessResult {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env; // nullopt unsets
  std::string input;                                     // written to standard input
  fs::path cwd;
  double timeout_seconds = 300;
};

// Runs a program to its end and returns what it printed.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child process running in the background, stopped (and waited for) when
// the object goes.
class Background {
public:
  Background() = default;
  explicit Background(const std::vector<std::string>& argv, const fs::path& log = {});
  ~Background();
  Background(Background&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Background& operator=(Background&& o) noexcept;
  pid_t pid() const { return pid_; }
  bool running() const;
  void stop(int signal = 15);

private:
  pid_t pid_ = -1;
};

// ffprobe's fields of one stream ("v:0", "a:0"), its frames counted; empty
// when ffprobe fails.
std::map<std::string, std::string> probe_stream(const fs::path& file, const std::string& stream);
// Every frame of a video as ffmpeg decodes it, packed BGRA of the given size.
std::vector<std::vector<uint8_t>> decode_bgra_frames(const fs::path& file, uint32_t width, uint32_t height);

// The cursor theme of the test displays (Debian's dmz-cursor-theme).
inline constexpr const char* kCursorTheme = "DMZ-White";

// A private Xvfb display; DISPLAY points to it while the object lives, and
// XCURSOR_THEME names a cursor theme, so that X programs started meanwhile
// show named cursors.
class Display {
public:
  explicit Display(int width = 1920, int height = 1080, bool window_manager = false);
  ~Display();
  const std::string& name() const { return name_; } // ":N"
  bool ok() const { return ok_; }
  // Stops the server (and its window manager) now; DISPLAY keeps its value,
  // as when a running X server goes away.
  void kill();

private:
  pid_t pid_ = -1;
  Background wm_;
  std::string name_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_theme_;
  bool ok_ = false;
};

// A private PulseAudio server with the null sink "tavlio_sink" as default
// sink and its monitor as default source. PULSE_SERVER and the runtime
// folders point to it while the object lives.
class Sound {
public:
  Sound();
  ~Sound();
  bool ok() const { return ok_; }
  // Kills the server, as a crash would.
  void kill();
  // Stops the server's process (SIGSTOP) so that it answers nothing, as a
  // hung server; `resume` lets it go on. A stopped server is resumed before
  // it is ended.
  void freeze();
  void resume();

private:
  TempDir dir_;
  Background server_;
  std::map<std::string, std::optional<std::string>> previous_;
  bool ok_ = false;
};

// A private D-Bus session bus (dbus-daemon with no services to start);
// DBUS_SESSION_BUS_ADDRESS points to it while the object lives.
class SessionBus {
public:
  SessionBus();
  ~SessionBus();
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

private:
  TempDir dir_;
  Background daemon_;
  std::string address_;
  std::optional<std::string> previous_;
  bool ok_ = false;
};

// A stand-in for an outside program: the shell script `dir/name`, which
// records each call's arguments and then runs `body` (shell commands; "$@"
// holds the arguments).
void write_fake_program(const fs::path& dir, const std::string& name, const std::string& body = "");
// The argument lists of every call so far, oldest first.
std::vector<std::vector<std::string>> fake_program_calls(const fs::path& dir, const std::string& name);

// Sets an environment variable for the scope of the object.
class ScopedEnv {
public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();

private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Collects the lines one logger (named by its target) writes while the
// object lives.
class LogCapture {
public:
  explicit LogCapture(const std::string& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // The lines, each ended by a newline.
  std::string text() const;

private:
  struct Capture;
  std::shared_ptr<Capture> capture_;
};

} // namespace testenv
