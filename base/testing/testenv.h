// What tests need, started by the tests themselves: a temporary folder, a
// private X display, a private PulseAudio server with a null sink, and
// child processes with their output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

namespace fs = std::filesystem;

// How long a test waits for a state before it calls it a hang: long enough
// for the busiest machine, so that only a hang ever reaches it. Tests wait
// for states, never for a time.
inline constexpr double kHangSeconds = 300;

// The threads Mesa's software renderer (llvmpipe) may use in a test program
// and every process it starts (LP_NUM_THREADS, set as the tests start unless
// already set), so that tests run side by side do not each take every core;
// ctest is told the same cost (PROCESSORS) for the tests that draw.
inline constexpr const char* kRendererThreads = "2";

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
  double timeout_seconds = kHangSeconds;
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

// The start of a PNG file of that size (its header and an empty data chunk),
// as a small file claiming a huge picture starts.
std::string png_header_only(uint32_t width, uint32_t height);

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
  // `debug_log`: the server logs at debug level (what each client
  // negotiated, for instance), read with `log`.
  explicit Sound(bool debug_log = false);
  ~Sound();
  bool ok() const { return ok_; }
  // What the server has logged so far.
  std::string log() const;
  // The server's socket, as PULSE_SERVER names it.
  std::string server() const;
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

// Records the test sound server's null sink ("tavlio_sink.monitor") into
// `file` as raw 48 kHz stereo floats while it lives; made once the recorder
// has started writing.
class SinkMonitor {
public:
  explicit SinkMonitor(const fs::path& file);
  size_t size() const;
  // The samples recorded so far (a whole number of them).
  std::vector<float> heard() const;
  // Ends the recorder and returns its samples.
  std::vector<float> stop();

private:
  fs::path file_;
  Background process_;
};

// How many 10 ms blocks (960 samples) of `samples` have a root mean square
// above `threshold`.
size_t loud_blocks(const std::vector<float>& samples, double threshold);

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

// Polls `ready` until it holds; false when it still does not after `seconds`,
// a limit that only a hang reaches.
bool wait_until(const std::function<bool()>& ready, double seconds = kHangSeconds);

// A stand-in for an outside program: the shell script `dir/name`, which
// records each call's arguments and then runs `body` (shell commands; "$@"
// holds the arguments).
void write_fake_program(const fs::path& dir, const std::string& name, const std::string& body = "");
// The argument lists of every call so far, oldest first.
std::vector<std::vector<std::string>> fake_program_calls(const fs::path& dir, const std::string& name);
// A fake program's body that writes its process id to `pid_file` and then
// runs until it is stopped; only after the hang limit does it end on its own,
// and then it writes `ended`. A test reads `ended` to tell a stopped program
// from one that was waited out, without timing either.
std::string body_until_stopped(const fs::path& pid_file, const fs::path& ended);
// The process id such a program wrote, once it is there whole; 0 when none
// came within the hang limit.
int wait_for_pid_file(const fs::path& pid_file);

// While the object lives, every temporary name a writer tries beside its
// target is the one `beside` gives, so a test can plant something there.
class FixedTempNames {
public:
  FixedTempNames();
  ~FixedTempNames();
  FixedTempNames(const FixedTempNames&) = delete;
  FixedTempNames& operator=(const FixedTempNames&) = delete;
  // TARGET.AAAAAAAA followed by the suffix.
  static fs::path beside(const fs::path& target, const std::string& suffix = ".tmp");

private:
  std::string (*former_)() = nullptr;
};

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

// ---- The windowed program under a test script.

struct QaEnvOptions {
  int width = 1600, height = 1000; // the display
  bool window_manager = false;     // openbox, where window-manager behaviour matters
};

// What one run of `tavlio --qa` left.
struct QaRun {
  int status = -1;                // exit status, or 128 + signal
  std::string err;                // all of standard error
  std::vector<std::string> lines; // its "qa: ..." lines, in order
  std::vector<fs::path> shots;    // the pictures "qa: shot {}" names, as absolute paths
  bool timed_out = false;
  // Whether the lines hold exactly this one.
  bool said(const std::string& line) const;
};

// A running `tavlio --qa`: stopped (SIGKILL) when the object goes unless
// waited for.
class QaProcess {
public:
  QaProcess(pid_t pid, fs::path err_file, fs::path work);
  ~QaProcess();
  QaProcess(QaProcess&& o) noexcept;
  QaProcess(const QaProcess&) = delete;
  QaProcess& operator=(const QaProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Standard error so far.
  std::string err_so_far() const;
  // Waits until standard error holds `text` (true) or the time is up.
  bool wait_for_output(const std::string& text, double seconds = kHangSeconds) const;
  void signal(int signal);
  QaRun wait(double timeout_seconds = kHangSeconds);

private:
  pid_t pid_ = -1;
  fs::path err_file_, work_;
  std::optional<int> status_;
};

// A private display (Xvfb, with openbox when asked), a private session bus
// and temporary TAVLIO_CONFIG_DIR, TAVLIO_LIBRARY and HOME for the windowed
// program; the environment of the test process is left as it was (but for
// DISPLAY and the bus, which the display and the bus set while they live).
// The program runs in `work()`, so relative shot names land there; `bin()`
// comes first on its PATH (for fake_program stand-ins of curl, zenity,
// xdg-open).
class QaEnv {
public:
  explicit QaEnv(QaEnvOptions options = {});
  bool ok() const { return display_.ok() && bus_.ok(); }
  const fs::path& config_dir() const { return config_; }
  const fs::path& library_dir() const { return library_; }
  const fs::path& home_dir() const { return home_; }
  const fs::path& work() const { return work_; }
  const fs::path& bin() const { return bin_; }
  const std::string& display() const { return display_.name(); }
  // Variables for the program on top of the prepared ones (nullopt unsets).
  std::map<std::string, std::optional<std::string>> env;

  // `tavlio [extra...] --qa script`; the script is passed as it is (give
  // "@FILE" for a script file).
  QaProcess start(const std::string& script, const std::vector<std::string>& extra = {});
  QaRun run(const std::string& script, const std::vector<std::string>& extra = {},
            double timeout_seconds = kHangSeconds);
  // `tavlio` with exactly these arguments (no --qa added).
  QaProcess start_args(const std::vector<std::string>& args);

private:
  TempDir dir_;
  Display display_;
  SessionBus bus_;
  fs::path config_, library_, home_, work_, bin_;
};

// The windowed program's mapped X11 window of that class ("tavlio"), by
// xdotool; waits up to `seconds`; 0 when none shows.
uint64_t find_window_by_class(const std::string& window_class, double seconds = kHangSeconds);
// `xprop -id W [args...]` and `xwininfo -id W` texts (empty when they fail).
std::string xprop(uint64_t window, const std::vector<std::string>& args = {});
std::string xwininfo(uint64_t window);

} // namespace testenv
