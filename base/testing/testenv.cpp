#include "testenv.h"

#include "fileio.h"
#include "log.h"
#include "numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <random>
#include <spdlog/sinks/base_sink.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testenv {

namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty text, so that put_env can bring
// back either state.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

// Forks and execs argv; the child's standard streams go to the given fds.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
            const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd) {
  // execvp wants a null-terminated array of mutable pointers; these point into argv's own strings,
  // so argv must stay alive until the exec.
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // child
  if (in_fd >= 0) ::dup2(in_fd, 0);
  // dup2 clears close-on-exec on the copy, so the standard streams survive the exec although
  // callers open their descriptors with O_CLOEXEC. A negative fd leaves the inherited stream in
  // place.
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  // An inherited pipe end left open here would keep its reader from ever seeing the end of the
  // stream.
  for (int fd = 3; fd < 1024; ++fd)
    ::close(fd);
  ::setpgid(0, 0);
  // Runs after the fork, so the test's own environment stays as it was. A PATH given here already
  // decides where execvp looks for the program.
  for (auto& [k, v] : env)
    put_env(k, v);
  // _exit, because exit would run the test program's exit handlers and flush its buffered output a
  // second time. 126 tells an unusable folder from 127, a program that could not be started.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A small X or sound tool: a minute only catches a hang.
ProcessOptions quick() {
  ProcessOptions o;
  o.timeout_seconds = 60;
  return o;
}

// Every test program, and every process it starts, draws with few renderer
// threads unless the person running the tests says otherwise. Set as the
// tests start, so that a benchmark using this helper keeps the machine's
// default.
class RendererThreads : public ::testing::Environment {
public:
  // The final 0 keeps a value that is already set.
  void SetUp() override { ::setenv("LP_NUM_THREADS", kRendererThreads, 0); }
};
// The variable exists for its initialiser, which registers the environment before main runs;
// GoogleTest then owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const renderer_threads =
    ::testing::AddGlobalTestEnvironment(new RendererThreads);

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

// Polls every 20 ms. The condition is asked once more after the deadline, so one that came true
// during the last sleep still counts, and it is asked at least once even when `seconds` is 0.
bool wait_until(const std::function<bool()>& ready, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

fs::path source_dir() { return TAVLIO_SOURCE_DIR; }
fs::path binary_dir() { return TAVLIO_BINARY_DIR; }

// Tries the two program folders, then the build folder itself. When nothing is found the last path
// is returned anyway, so the failure shows up when the program is started.
fs::path program(const std::string& name) {
  for (auto sub : {"tavlio", "tavlio-stt", ""}) {
    fs::path p = binary_dir() / sub / name;
    if (fs::is_regular_file(p)) return p;
  }
  return binary_dir() / name;
}

TempDir::TempDir() {
  fs::path base = get_env("TMPDIR").value_or("/tmp");
  // mkdtemp replaces the X's in place, so `templ` holds the real folder name afterwards.
  std::string templ = (base / "tavlio-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Any value keeps the folder, even an empty one. The error_code form below stops a failed
  // removal from throwing out of the destructor.
  if (get_env("TAVLIO_KEEP_TEST_DIRS")) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Feeds the input and drains both outputs in one poll loop. Handling one stream to its end first
// could deadlock: a child blocked on a full error pipe would never finish its output.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The parent closes the child's ends right after this; while it held a write end itself, its
  // reads would never report the end of the stream.
  pid_t pid = spawn(argv, in_pipe[0], out_pipe[1], err_pipe[1], options.env, options.cwd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  // Input bytes the pipe has taken so far. The write end is non-blocking, so each write takes what
  // fits and the rest waits for the next POLLOUT. SIGPIPE is ignored so that a child closing its
  // input early gives a failed write instead of ending the test program.
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, closing at once lets a child that reads its input see the end of it.
  if (options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    // poll skips negative descriptors, so a closed output keeps its slot as -1 and the indexes
    // below stay fixed. The input comes last, so it can be left out through the count.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int n = in_fd >= 0 ? 3 : 2;
    // Waits at most 100 ms, so the deadline is checked even when no stream moves.
    if (::poll(fds, n, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN; it must still lead to a read, whose result of 0 is
      // what closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(i == 0 ? out_pipe[0] : err_pipe[0]);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_fds;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A failed write ends the feeding only; output is still collected.
      if (w < 0 || written == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The group is signalled first, then the pid itself, which covers a child that has not yet
      // reached its setpgid.
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = decode_status(status);
  if (timed_out) result.err += "\n[testenv: killed after timeout]\n";
  return result;
}

namespace {
// CRC-32 as PNG chunks carry it, one bit at a time. `0 - (crc & 1)` is all ones when the low bit
// is set and 0 otherwise, so the polynomial is applied without a branch.
uint32_t png_crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}
} // namespace

// Claims any picture size in 45 bytes: the signature (8), the header chunk (25) and an empty IDAT
// chunk (12), with no pixel data and no end chunk. The checksums are right for the claimed size.
std::string png_header_only(uint32_t width, uint32_t height) {
  // Most significant byte first, as PNG stores numbers: 258 is appended as 00 00 01 02.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i)
      s += char(v >> (8 * i));
  };
  std::string chunk = "IHDR";
  be32(chunk, width), be32(chunk, height);
  // The explicit length is needed because the text contains zero bytes, where a plain literal
  // would end. The values say 8 bits a channel, RGBA, not interlaced.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts the data alone (4 + 4 + 5 = 13), while the checksum also covers the chunk's
  // name, which is why `chunk` starts with it.
  be32(out, 13);
  out += chunk;
  be32(out, png_crc32(chunk));
  be32(out, 0);
  out += "IDAT";
  be32(out, png_crc32("IDAT"));
  return out;
}

// Turns ffprobe's "key=value" lines into a map, splitting at the first "=" so a value may hold
// more of them; section lines without one are skipped. When `stream` selects several streams,
// later values replace earlier ones. A failed probe gives an empty map.
std::map<std::string, std::string> probe_stream(const fs::path& file, const std::string& stream) {
  auto r = run(
      {"ffprobe", "-v", "error", "-select_streams", stream, "-show_streams", "-count_frames", file.string()});
  std::map<std::string, std::string> fields;
  if (r.status != 0) return fields;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Raw video has no frame marks, so the output is cut by size alone and width and height must be
// the video's own. At 64 x 48 a frame is 64 x 48 x 4 = 12288 bytes; a shorter rest is dropped.
std::vector<std::vector<uint8_t>> decode_bgra_frames(const fs::path& file, uint32_t width, uint32_t height) {
  auto r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  std::vector<std::vector<uint8_t>> frames;
  const size_t size = size_t(width) * height * 4;
  if (r.status != 0 || size == 0) return frames;
  for (size_t at = 0; at + size <= r.out.size(); at += size)
    frames.emplace_back(r.out.begin() + long(at), r.out.begin() + long(at + size));
  return frames;
}

// Output and errors share one descriptor, so the log keeps them in the order written. A program
// that cannot be started is not reported here: its child ends with 127.
Background::Background(const std::vector<std::string>& argv, const fs::path& log) {
  int fd = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(argv, null_in, fd, fd, {}, {});
  ::close(fd);
  ::close(null_in);
}

// Ends the process held so far before taking over the other. The source is left with -1, so its
// destructor does not end the process that moved.
Background& Background::operator=(Background&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Background::~Background() { stop(); }

bool Background::running() const {
  if (pid_ <= 0) return false;
  int status;
  // 0 means still running. An ended child is reaped by this call; asking again gives -1, which
  // also reads as not running.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Allows 250 x 20 ms = 5 s for an orderly end, then uses SIGKILL. Returns once the child is
// reaped; a nonzero waitpid result also covers a child that running() had reaped before.
void Background::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  int status;
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Makes up to 20 attempts, each with another display number. If none succeeds, ok_ stays false and
// the environment is left unchanged.
Display::Display(int width, int height, bool window_manager) {
  previous_ = get_env("DISPLAY");
  previous_theme_ = get_env("XCURSOR_THEME");
  // A random display number, so that a server still shutting down in a
  // parallel test never shares its number (and its socket path) with ours.
  // Xvfb writes the number to the pipe once it accepts connections.
  std::random_device seed;
  std::mt19937 rng(seed() ^ static_cast<unsigned>(::getpid()));
  std::string number;
  for (int attempt = 0; attempt < 20 && number.empty(); ++attempt) {
    const int n = 100 + static_cast<int>(rng() % 30000);
    // A lock file or socket marks a number in use, so no server is started for it.
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      continue;
    // Made without close-on-exec, because Xvfb must inherit the write end whose number it gets as
    // -displayfd. spawn would close that descriptor, hence the separate fork below.
    int p[2];
    if (::pipe(p) != 0) return;
    // Without -noreset the server would reset whenever its last client leaves, as the short probes
    // below do. -ac lets any local client connect without an authority file.
    std::vector<std::string> argv = {"Xvfb",
                                     ":" + std::to_string(n),
                                     "-displayfd",
                                     std::to_string(p[1]),
                                     "-screen",
                                     "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten",
                                     "tcp",
                                     "-noreset",
                                     "-ac",
                                     "+extension",
                                     "GLX",
                                     "+extension",
                                     "RANDR"};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != p[1]) ::close(fd);
      ::setpgid(0, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    // With the parent's write end closed, a server that dies early gives the end of the stream at
    // once instead of a wait until the deadline.
    pollfd pfd{p[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 100) > 0) {
        char c;
        ssize_t got = ::read(p[0], &c, 1);
        if (got <= 0 || c == '\n') break;
        number += c;
      }
    }
    ::close(p[0]);
    if (number.empty()) { // taken after all, or failed: try another number
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
      continue;
    }
    pid_ = pid;
  }
  if (number.empty()) return;
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  // X programs load their cursors from a theme, as on a desktop, so that
  // the server knows them by name ("xterm", "hand2", …).
  ::setenv("XCURSOR_THEME", kCursorTheme, 1);
  // A real client has to get an answer before the display counts as usable. It finds the server
  // through the DISPLAY set just above.
  ok_ = wait_until([&] { return run({"xdpyinfo"}, quick()).status == 0; }, kHangSeconds);
  if (ok_ && window_manager) {
    wm_ = Background({"openbox"});
    // A window manager sets this root property once it has taken over; before that xprop prints no
    // "window id". The outcome does not change ok_.
    wait_until(
        [&] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, quick()).out.find("window id") !=
                 std::string::npos;
        },
        kHangSeconds);
  }
}

Display::~Display() {
  kill();
  put_env("DISPLAY", previous_);
  put_env("XCURSOR_THEME", previous_theme_);
}

// The window manager goes first because it is a client of the server. The server gets 100 x 20 ms
// = 2 s before SIGKILL, and pid_ = -1 lets the destructor call this again after a test has done
// so.
void Display::kill() {
  wm_.stop();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// Runs a PulseAudio server whose socket, state and home folder all lie in the temporary folder, so
// the user's own server and settings stay out of the tests.
Sound::Sound(bool debug_log) {
  for (auto name : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER", "PULSE_STATE_PATH", "HOME"})
    previous_[name] = get_env(name);
  fs::path xdg = dir_ / "xdg", pulse = dir_ / "pulse", home = dir_ / "home";
  for (auto& d : {xdg, pulse, home}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  fs::path script = dir_ / "test.pa";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return;
    std::fputs("load-module module-native-protocol-unix auth-anonymous=1 socket=", f);
    std::fputs((pulse / "native").c_str(), f);
    // The null sink plays to no device, and its monitor source gives back what was played.
    // SinkMonitor records from it by name, so the names must agree.
    std::fputs("\nload-module module-null-sink sink_name=tavlio_sink rate=48000 channels=2\n"
               "set-default-sink tavlio_sink\nset-default-source tavlio_sink.monitor\n",
               f);
    std::fclose(f);
  }
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", pulse.c_str(), 1);
  ::setenv("PULSE_STATE_PATH", pulse.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (pulse / "native").string()).c_str(), 1);
  // -n leaves out the default start script and -F runs the one written above. The server stays in
  // the foreground, so the pid held is its own, which freeze() and resume() rely on.
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "-F",
                                   script.string(),
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--log-target=stderr",
                                   "--use-pid-file=no",
                                   "--system=no"};
  if (debug_log) argv.push_back("--log-level=debug");
  server_ = Background(argv, dir_ / "pulse.log");
  ok_ = wait_until([&] { return run({"pactl", "info"}, quick()).status == 0; }, kHangSeconds);
}

Sound::~Sound() {
  resume(); // a stopped process would not see the signal that ends it
  server_.stop();
  for (auto& [k, v] : previous_)
    put_env(k, v);
}

void Sound::kill() { server_.stop(SIGKILL); }

std::string Sound::log() const {
  std::ifstream in(dir_ / "pulse.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Sound::server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

// A stopped server keeps its socket and connections but answers nothing, which to a client looks
// like a hang and not a lost connection.
void Sound::freeze() {
  if (server_.pid() > 0) ::kill(server_.pid(), SIGSTOP);
}

void Sound::resume() {
  if (server_.pid() > 0) ::kill(server_.pid(), SIGCONT);
}

// Runs a private session bus. Its address is published only once it answers, and the destructor
// restores the former one under the same condition.
SessionBus::SessionBus() : previous_(get_env("DBUS_SESSION_BUS_ADDRESS")) {
  fs::path socket = dir_ / "bus";
  fs::path config = dir_ / "session.conf";
  // The unnamed stream is destroyed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  daemon_ = Background({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                       dir_ / "dbus.log");
  address_ = "unix:path=" + socket.string();
  ProcessOptions quick;
  quick.timeout_seconds = 5;
  for (int i = 0; i < 200 && !ok_; ++i) {
    // The socket file alone does not prove that the daemon serves; a reply to GetId does.
    if (fs::exists(socket)) {
      ok_ = run({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.GetId"},
                quick)
                .status == 0;
    }
    if (!ok_) ::usleep(20'000);
  }
  if (ok_) put_env("DBUS_SESSION_BUS_ADDRESS", address_);
}

SessionBus::~SessionBus() {
  if (ok_) put_env("DBUS_SESSION_BUS_ADDRESS", previous_);
  daemon_.stop();
}

// Writes a script that notes its arguments, one a line, then a line holding the byte 036, and then
// runs `body`. The arguments "-v" and "a b" give the lines -v, a b and 036. The mark also keeps
// empty last arguments, since the shell's $(...) strips line ends from the end of its text.
// fake_program_calls reads this back.
void write_fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path script = dir / name;
  fs::path calls = dir / (name + ".calls");
  {
    // The inner block closes the file before anyone runs it; Linux refuses to execute a file still
    // open for writing.
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        // One write per call, so calls of programs running at once never
        // interleave.
        << "call=$(for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '\\036')\n"
        << "printf '%s\\n' \"$call\" >> '" << calls.string() << "'\n"
        << body << "\n";
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Gives shell text that writes its own pid, then loops in steps of 0.1 s for about kHangSeconds.
// The `ended` file appears only if nothing stopped it. Both paths stand in single quotes, so they
// must not contain one.
std::string body_until_stopped(const fs::path& pid_file, const fs::path& ended) {
  // Short sleeps, so that a stopped shell leaves no sleeping child for long.
  const int steps = static_cast<int>(kHangSeconds * 10);
  return "echo $$ > '" + pid_file.string() + "'; i=0; while [ $i -lt " + std::to_string(steps) +
         " ]; do sleep 0.1; i=$((i+1)); done; echo ended > '" + ended.string() + "'";
}

// Returns 0 when no complete line arrives within kHangSeconds.
int wait_for_pid_file(const fs::path& pid_file) {
  int pid = 0;
  // The shell writes the number and its line end in one write.
  wait_until(
      [&] {
        std::string text = base::read_file(pid_file).value_or("");
        if (text.empty() || text.back() != '\n') return false;
        pid = std::atoi(text.c_str());
        return true;
      },
      kHangSeconds);
  return pid;
}

// Splits the record at its 036 lines. Lines after the last mark belong to no finished call and are
// left out; a program never called gives an empty list.
std::vector<std::vector<std::string>> fake_program_calls(const fs::path& dir, const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir / (name + ".calls"));
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == "\036") {
      calls.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

// The former value is read in the initialiser list, before the new one replaces it. A nullopt
// value unsets the variable for the scope.
ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value)
    : name_(name), previous_(get_env(name)) {
  put_env(name, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, previous_); }

// A sink that keeps each message's bare text, without time or level. `lines` has a mutex of its
// own because the test reads it while other threads may be logging.
struct LogCapture::Capture : spdlog::sinks::base_sink<std::mutex> {
  std::shared_ptr<spdlog::logger> logger;
  mutable std::mutex lines_mutex;
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture(const std::string& target) : capture_(std::make_shared<Capture>()) {
  capture_->logger = base::logger(target);
  capture_->logger->sinks().push_back(capture_);
}

// Takes off the last sink, so captures of the same logger must end in the reverse order of their
// making.
LogCapture::~LogCapture() { capture_->logger->sinks().pop_back(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(capture_->lines_mutex);
  return capture_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const std::string& line : lines())
    out.append(line).append("\n");
  return out;
}

} // namespace testenv

namespace testenv {

// Compares whole lines, which still carry their "qa: " prefix.
bool QaRun::said(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

QaProcess::QaProcess(pid_t pid, fs::path err_file, fs::path work)
    : pid_(pid), err_file_(std::move(err_file)), work_(std::move(work)) {}

QaProcess::QaProcess(QaProcess&& o) noexcept
    : pid_(o.pid_), err_file_(std::move(o.err_file_)), work_(std::move(o.work_)), status_(o.status_) {
  o.pid_ = -1;
}

QaProcess::~QaProcess() {
  // Nothing to end once the status is known: the child is reaped and its pid may belong to another
  // process.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool QaProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // waitpid hands out an exit status once, so it is stored here for wait() to use.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decode_status(status);
    return false;
  }
  return true;
}

std::string QaProcess::err_so_far() const {
  std::ifstream in(err_file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool QaProcess::wait_for_output(const std::string& text, double seconds) const {
  return wait_until([&] { return err_so_far().find(text) != std::string::npos; }, seconds);
}

// Reaches the program alone and not its group, unlike the kills on timeout and destruction.
void QaProcess::signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

QaRun QaProcess::wait(double timeout_seconds) {
  QaRun run;
  // running() stores the status as it reaps the child. The error text is read only after the end,
  // so it is complete.
  const bool ended = wait_until([&] { return !running(); }, timeout_seconds);
  if (!ended) {
    run.timed_out = true;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = decode_status(status);
  }
  run.status = status_.value_or(-1);
  run.err = err_so_far();
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("qa: ")) continue;
    run.lines.push_back(line);
    if (line.starts_with("qa: shot ")) {
      // "qa: shot " is 9 characters long. A relative path is meant from the child's working
      // folder, not the test's.
      fs::path shot = line.substr(9);
      run.shots.push_back(shot.is_absolute() ? shot : work_ / shot);
    }
  }
  return run;
}

QaEnv::QaEnv(QaEnvOptions options) : display_(options.width, options.height, options.window_manager) {
  config_ = dir_ / "config";
  library_ = dir_ / "library";
  home_ = dir_ / "home";
  work_ = dir_ / "work";
  bin_ = dir_ / "bin";
  for (const auto& d : {config_, library_, home_, work_, bin_})
    fs::create_directories(d);
}

QaProcess QaEnv::start_args(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program("tavlio").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Changes for the child only; nullopt removes a variable. bin_ comes first in PATH, so a fake
  // program written there is found before a real one.
  std::map<std::string, std::optional<std::string>> vars = {
      {"TAVLIO_CONFIG_DIR", config_.string()},
      {"TAVLIO_LIBRARY", library_.string()},
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"TAVLIO_QA_LATEST", std::nullopt},
      {"TAVLIO_RECORD_SELF", std::nullopt},
      // English and the light theme of a desktop that says nothing.
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
      {"LANG", "C.UTF-8"},
      {"PATH", bin_.string() + ":" + get_env("PATH").value_or("/usr/bin:/bin")},
  };
  // No sound server of the machine is ever reached.
  if (!get_env("PULSE_SERVER")) vars["PULSE_SERVER"] = "unix:/nonexistent/pulse";
  // Applied last, so a test's own settings win over every default above.
  for (const auto& [k, v] : env)
    vars[k] = v;
  // Counted across all QaEnv objects, so each start writes an error file of its own.
  static int runs = 0;
  const fs::path err_file = dir_ / ("stderr-" + std::to_string(++runs) + ".txt");
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawn(argv, null_fd, null_fd, err_fd, vars, work_);
  ::close(err_fd);
  ::close(null_fd);
  return QaProcess(pid, err_file, work_);
}

QaProcess QaEnv::start(const std::string& script, const std::vector<std::string>& extra) {
  std::vector<std::string> args = extra;
  args.push_back("--qa");
  args.push_back(script);
  return start_args(args);
}

QaRun QaEnv::run(const std::string& script, const std::vector<std::string>& extra, double timeout_seconds) {
  return start(script, extra).wait(timeout_seconds);
}

// The class is matched as a pattern, and ^ and $ keep longer names from matching. Returns 0 when
// no such window shows in time.
uint64_t find_window_by_class(const std::string& window_class, double seconds) {
  uint64_t found = 0;
  wait_until(
      [&] {
        // Only a mapped window: one found before the program shows it
        // refuses focus and input (BadMatch).
        auto r =
            run({"xdotool", "search", "--onlyvisible", "--classname", "^" + window_class + "$"}, quick());
        std::istringstream ids(r.out);
        std::string id;
        while (ids >> id) {
          // GLFW makes no other window of that class.
          found = base::parse_decimal<uint64_t>(id).value_or(0);
          return found != 0;
        }
        return false;
      },
      seconds);
  return found;
}

// Gives an empty text when xprop fails, as it does for a window that is gone.
std::string xprop(uint64_t window, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xprop", "-id", std::to_string(window)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, quick());
  return r.status == 0 ? r.out : std::string();
}

std::string xwininfo(uint64_t window) {
  auto r = run({"xwininfo", "-id", std::to_string(window)}, quick());
  return r.status == 0 ? r.out : std::string();
}

SinkMonitor::SinkMonitor(const fs::path& file) : file_(file) {
  process_ = Background({"parec", "-d", "tavlio_sink.monitor", "--raw", "--format=float32le", "--rate=48000",
                         "--channels=2", "--latency-msec=10", file.string()});
  // Waits up to 300 x 10 ms = 3 s for the first bytes, so that sound played after construction is
  // recorded from its start.
  for (int i = 0; i < 300 && size() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

size_t SinkMonitor::size() const {
  std::error_code e;
  auto n = fs::file_size(file_, e);
  return e ? 0 : n;
}

std::vector<float> SinkMonitor::stop() {
  process_.stop();
  return heard();
}

std::vector<float> SinkMonitor::heard() const {
  std::ifstream in(file_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The recording may still be growing, so a float cut off at the end is dropped by the division.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Counts the blocks whose root mean square is above `threshold`. 960 samples are 480 stereo
// frames, or 10 ms at 48 kHz; a shorter rest is not counted. 4800 samples of a steady 0.5 against
// 0.1 give 5.
size_t loud_blocks(const std::vector<float>& samples, double threshold) {
  size_t loud = 0;
  for (size_t at = 0; at + 960 <= samples.size(); at += 960) {
    double sum = 0;
    for (size_t i = at; i < at + 960; ++i)
      sum += double(samples[i]) * samples[i];
    if (std::sqrt(sum / 960) > threshold) ++loud;
  }
  return loud;
}

// Replaces the varying part of temporary names by a fixed one, so a test knows the name in
// advance. The former source of names is kept and put back by the destructor.
FixedTempNames::FixedTempNames()
    : former_(base::set_temp_name_part_for_tests([] { return std::string("AAAAAAAA"); })) {}

FixedTempNames::~FixedTempNames() { base::set_temp_name_part_for_tests(former_); }

fs::path FixedTempNames::beside(const fs::path& target, const std::string& suffix) {
  fs::path p = target;
  // += appends to the file name where / would start a new path element: a/x.wav with ".tmp" gives
  // a/x.wav.AAAAAAAA.tmp.
  p += ".AAAAAAAA" + suffix;
  return p;
}

} // namespace testenv
