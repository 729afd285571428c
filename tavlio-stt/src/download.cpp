#include "download.h"

#include "fileio.h"
#include "numbers.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavlio_stt {

namespace {

constexpr size_t read_buffer_size = 65536;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The proxy for an address from the usual variables, lower case first. The
// client itself ignores the upper-case HTTP_PROXY, so all are read here.
std::optional<std::string> proxy_for(const std::string& address) {
  const bool https = address.rfind("https://", 0) == 0;
  const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* names_http[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : https ? names_https : names_http)
    if (auto v = env_value(name)) return v;
  return std::nullopt;
}

// Time limits: a server that accepts nothing, or answers and then goes
// quiet, would otherwise keep the captions job waiting for ever.
constexpr double default_connect_seconds = 30;
constexpr double default_stall_seconds = 30;
// A server that drips a byte now and then never stalls: below 10 KiB/s
// over a minute even the smallest model's weights (about 150 MB) would
// take hours, so such a transfer ends.
constexpr double default_lowest_rate = 10240;
constexpr double default_rate_seconds = 60;
// The hub sends a file's request on to its storage in one or two steps; a
// loop of redirects would otherwise go on until the headers overflow.
constexpr long redirect_limit = 10;

// A positive number up to `most` from the environment, else the fallback.
double env_number(const char* name, double fallback, double most) {
  const auto v = env_value(name);
  if (!v) return fallback;
  char* end = nullptr;
  const double value = std::strtod(v->c_str(), &end);
  if (end == v->c_str() || *end || !(value > 0) || value > most) return fallback;
  return value;
}

double env_seconds(const char* name, double fallback) { return env_number(name, fallback, 86400); }

std::string size_text(uint64_t bytes) {
  if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0)
    return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The temporary file of the download under way, for the handler of a
// signal that ends the process: it removes the file, then the signal takes
// its former course. Only async-signal-safe calls happen in the handler.
char part_path[4096];
volatile sig_atomic_t part_armed = 0;
struct sigaction former_actions[NSIG];
bool handled[NSIG];

void remove_part_and_end(int signal) {
  if (part_armed) ::unlink(part_path);
  ::sigaction(signal, &former_actions[signal], nullptr);
  // Delivered once the handler returns, with the former action (a fault
  // is raised again by the instruction itself).
  ::raise(signal);
}

// Every signal whose default action ends the process, except those that
// cannot be caught.
std::vector<int> ending_signals() {
  std::vector<int> s = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                        SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int r = SIGRTMIN; r <= SIGRTMAX; ++r)
    s.push_back(r);
  return s;
}

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : ending_signals())
    sigaddset(&set, s);
  return set;
}

// While it lives, an ending signal removes the registered temporary file.
// Signals the process ignores stay ignored.
class PartCleanup {
public:
  PartCleanup() {
    struct sigaction action {};
    action.sa_handler = remove_part_and_end;
    sigfillset(&action.sa_mask);
    for (int s : ending_signals()) {
      struct sigaction former {};
      ::sigaction(s, nullptr, &former);
      if (former.sa_handler == SIG_IGN) continue;
      former_actions[s] = former;
      handled[s] = true;
      ::sigaction(s, &action, nullptr);
    }
  }
  ~PartCleanup() {
    const Blocked blocked;
    part_armed = 0;
    for (int s = 1; s < NSIG; ++s)
      if (handled[s]) {
        ::sigaction(s, &former_actions[s], nullptr);
        handled[s] = false;
      }
  }
  PartCleanup(const PartCleanup&) = delete;
  PartCleanup& operator=(const PartCleanup&) = delete;

  // Registers the file; blocked meanwhile, so that no signal finds half a
  // name.
  static void arm(const std::filesystem::path& part) {
    const Blocked blocked;
    const std::string& name = part.native();
    if (name.size() >= sizeof part_path) return;
    std::memcpy(part_path, name.c_str(), name.size() + 1);
    part_armed = 1;
  }

  // Ending signals held back for a scope.
  struct Blocked {
    sigset_t former;
    Blocked() {
      const sigset_t set = ending_set();
      ::pthread_sigmask(SIG_BLOCK, &set, &former);
    }
    ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &former, nullptr); }
  };
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string source;
  std::filesystem::path destination;
  CURL* curl = nullptr;
  // Under a fresh random name beside the destination, made exclusively, so
  // that nothing planted in the model folder is ever written through.
  std::optional<base::NewFile> made;
  FILE* file = nullptr;
  std::optional<base::Error> file_error;
  // Why the transfer was ended here (size, stall), as the error line.
  std::optional<std::string> refusal;
  uint64_t size_limit = 0;
  uint64_t expected = 0;
  uint64_t received = 0;
  uint64_t mark = 0;
  float start = 0, end = 0;
  double stall_seconds = default_stall_seconds;
  // Set once a connection stands: the stall clock runs from then on, each
  // header line or body byte setting it back.
  bool connected = false;
  Clock::time_point last_activity;
  curl_off_t body_seen = 0;
  // The lowest rate: header and body bytes counted over windows of
  // rate_seconds from the first connection on, each of which must bring
  // lowest_rate × rate_seconds bytes.
  double lowest_rate = default_lowest_rate, rate_seconds = default_rate_seconds;
  uint64_t moved = 0, window_moved = 0;
  Clock::time_point window_start;

  bool open() {
    if (file) return true;
    base::Result<base::NewFile> created = [&]() -> base::Result<base::NewFile> {
      const PartCleanup::Blocked blocked;
      auto f = base::NewFile::create(destination, base::Creation::Replace, ".part");
      if (f) PartCleanup::arm(f->path());
      return f;
    }();
    if (!created) {
      file_error = std::move(created.error());
      return false;
    }
    made = std::move(*created);
    const int fd = ::fcntl(made->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) file = ::fdopen(fd, "wb");
    if (!file) {
      file_error = base::Error(base::os_error(errno));
      if (fd >= 0) ::close(fd);
    }
    return file != nullptr;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t->last_activity = Clock::now();
  t->moved += line.size();
  // A new status line (a redirect was followed) starts a new set of headers.
  if (line.rfind("HTTP/", 0) == 0) t->expected = 0;
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers: the length of the body that follows
    // is known before any of it is stored.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && t->expected > t->size_limit) {
      t->refusal =
          fmt::format("download {}: the server announces {} bytes, more than the {} a model file may have",
                      t->source, t->expected, size_text(t->size_limit));
      return 0;
    }
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->expected = parse_content_length(value);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->size_limit - t->received) {
    t->refusal = fmt::format("download {}: more than the {} a model file may have was sent", t->source,
                             size_text(t->size_limit));
    return 0;
  }
  if (!t->open()) return 0;
  if (n && std::fwrite(data, 1, n, t->file) != n) {
    t->file_error = base::Error(base::os_error(errno));
    return 0;
  }
  t->received += n;
  t->moved += n;
  if (t->expected > 0 && t->received - t->mark > t->expected / 200) {
    const float fraction = float(t->received) / float(t->expected);
    write_progress(std::clamp(t->start + (t->end - t->start) * fraction, 0.0f, 1.0f));
    t->mark = t->received;
  }
  return n;
}

// Called once a connection stands, before each request is sent.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->connected) {
    t->window_start = Clock::now();
    t->window_moved = t->moved;
  }
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called about once a second while nothing arrives, more often otherwise.
int on_progress(void* user, curl_off_t, curl_off_t body_now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (body_now != t->body_seen) {
    t->body_seen = body_now;
    t->last_activity = now;
  }
  if (t->connected && std::chrono::duration<double>(now - t->last_activity).count() > t->stall_seconds) {
    t->refusal = fmt::format("download {}: nothing received for {:g} s", t->source, t->stall_seconds);
    return 1;
  }
  if (t->connected && std::chrono::duration<double>(now - t->window_start).count() >= t->rate_seconds) {
    if (double(t->moved - t->window_moved) < t->lowest_rate * t->rate_seconds) {
      t->refusal = fmt::format("download {}: slower than {:g} bytes a second for {:g} s", t->source,
                               t->lowest_rate, t->rate_seconds);
      return 1;
    }
    t->window_start = now;
    t->window_moved = t->moved;
  }
  return 0;
}

// Moves what does not read at `path` aside as "NAME.bad".
base::Status keep_damaged_file(const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  kept += ".bad";
  // Gone already: another run has moved it.
  if (std::rename(path.c_str(), kept.c_str()) != 0 && errno != ENOENT)
    return base::fail(base::Error(base::os_error(errno))
                          .context(fmt::format("keep the damaged {} as {}", path.string(), kept.string())));
  return {};
}

} // namespace

uint64_t parse_content_length(std::string_view value) {
  // Digits only: the header has no sign.
  if (value.empty() || value.front() == '+') return 0;
  return base::parse_decimal<uint64_t>(value).value_or(0);
}

base::Status download_model_file(const std::string& source, const std::filesystem::path& destination,
                                 float progress_start, float progress_end, const ModelFileCheck& check) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    // A file that reads is used unchanged; anything else would fail every
    // later run, so it is fetched again, the damaged one kept beside it.
    if (check.reads(destination)) return {};
    TRY_STATUS(keep_damaged_file(destination));
  } else if (errno != ENOENT) {
    return base::fail(base::Error(base::os_error(errno)).context(destination.string()));
  }

  // Declared first, so that it outlives the temporary file.
  const PartCleanup cleanup;
  Transfer t;
  t.source = source;
  t.destination = destination;
  t.start = progress_start;
  t.end = progress_end;
  t.size_limit = check.size_limit;
  t.stall_seconds = env_seconds("TAVLIO_DOWNLOAD_STALL_SECONDS", default_stall_seconds);
  t.lowest_rate = env_number("TAVLIO_DOWNLOAD_LOWEST_RATE", default_lowest_rate, 1e12);
  t.rate_seconds = env_seconds("TAVLIO_DOWNLOAD_RATE_SECONDS", default_rate_seconds);
  const double connect_seconds = env_seconds("TAVLIO_DOWNLOAD_CONNECT_SECONDS", default_connect_seconds);

  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return base::fail(
        base::Error("cannot start the HTTP client").context(fmt::format("download {}", source)));
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  t.curl = c;
  curl_easy_setopt(c, CURLOPT_URL, source.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, redirect_limit);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(read_buffer_size));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connect_seconds * 1000));
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const std::optional<std::string> proxy = proxy_for(source);
  if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  std::optional<std::string> no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());

  const CURLcode code = curl_easy_perform(c);
  auto close_file = [&]() -> base::Status {
    if (!t.file) return {};
    FILE* f = t.file;
    t.file = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) {
      const int err = errno;
      std::fclose(f);
      return base::fail(base::os_error(err));
    }
    if (std::fclose(f) != 0) return base::fail(base::os_error(errno));
    return {};
  };
  // Every return below that is not the commit removes the temporary file.
  if (t.file_error) {
    (void)close_file();
    return base::fail(*t.file_error);
  }
  if (t.refusal) {
    (void)close_file();
    return base::fail(*t.refusal);
  }
  const bool body_started = t.file != nullptr;
  if (code != CURLE_OK) {
    (void)close_file();
    // A body cut off before its stated length is a short download, not a
    // failed request.
    if (body_started && t.expected > 0 && t.received != t.expected)
      return base::failf("download of {} stopped early", source);
    // The only time limit given to the client is the one on connecting.
    if (code == CURLE_OPERATION_TIMEDOUT)
      return base::failf("download {}: no connection within {:g} s", source, connect_seconds);
    if (code == CURLE_TOO_MANY_REDIRECTS)
      return base::failf("download {}: too many redirects (more than {})", source, redirect_limit);
    std::string cause = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return base::fail(base::Error(cause).context(fmt::format("download {}", source)));
  }
  if (!t.open()) return base::fail(*t.file_error); // an empty body
  TRY_STATUS(close_file());
  if (t.expected > 0 && t.received != t.expected) return base::failf("download of {} stopped early", source);
  // An error page or a body cut short without a length must not take the
  // name: every later run would trust it.
  if (auto reads = check.reads(t.made->path()); !reads)
    return base::fail(std::move(reads.error())
                          .context("the file received does not read")
                          .context(fmt::format("download {}", source)));
  // Replaces a file of that name if one has appeared meanwhile.
  return t.made->commit(base::Durability::Synced);
}

} // namespace tavlio_stt
