/*
 * Starts programs through posix_spawnp, with pipes where output is to be captured, and collects
 * what they print and how they end. Child::start prepares descriptors, signals and the
 * environment, then hands the process id and the read ends of the pipes to a Child. From there
 * finish drains the pipes before it waits for the process, while try_wait only asks for the exit
 * and leaves the pipes alone. A process id of -1 marks a Child with nothing left to wait for.
 */
#include "platform/desktop/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavlio::platform {

namespace {

// Folds a raw wait status into one number as shells do: an exit with 3 gives 3, a death by SIGKILL
// (9) gives 137. A status that is neither becomes 255.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

// Resetting to -1 makes a second call do nothing; without it, a number the system has handed out
// again could be closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The file actions and attributes of posix_spawn, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// An empty `before` means the variable was not set, which differs from being set to an empty
// string.
struct KeptVariable {
  std::string name;
  std::optional<std::string> before;
};

// The list is built on first use, so calls made during static initialisation work whatever order
// the source files are initialised in.
std::vector<KeptVariable>& kept_variables() {
  static std::vector<KeptVariable> kept;
  return kept;
}

} // namespace

void keep_from_children(const std::string& name, std::optional<std::string> before) {
  kept_variables().push_back({name, std::move(before)});
}

std::vector<std::string> child_environment() {
  const auto& kept = kept_variables();
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const bool ours = std::any_of(kept.begin(), kept.end(), [&](const KeptVariable& k) {
      // The length test comes first so that the index of '=' is in range. The '=' test keeps a
      // name such as PATH from also matching PATHEXT=x.
      return entry.size() > k.name.size() && entry.substr(0, k.name.size()) == k.name &&
             entry[k.name.size()] == '=';
    });
    if (!ours) out.emplace_back(entry);
  }
  for (const auto& k : kept)
    if (k.before) out.push_back(k.name + "=" + *k.before);
  return out;
}

base::Result<Child> Child::start(const std::vector<std::string>& argv, const ProcessOptions& options,
                                 ChildGroup group) {
  if (argv.empty() || argv[0].empty()) return base::fail("start: no program named");
  SpawnSetup setup;
  // -1 means no pipe was made, so close_all can run after a failure at any point.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
  };
  if (options.input == ChildInput::Null)
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  auto wire = [&](ChildOutput how, int target, int(&fds)[2]) -> base::Status {
    // Inherit matches neither branch: with no file action, the child keeps this process's
    // descriptor.
    if (how == ChildOutput::Discard) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    } else if (how == ChildOutput::Capture) {
      // Close-on-exec on both ends: dup2 clears it on the child's copy only.
      if (pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::os_error(errno));
      posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
    }
    return {};
  };
  if (auto s = wire(options.output, 1, out_pipe); !s) {
    close_all();
    return base::fail(std::move(s.error()).context("start " + argv[0]));
  }
  if (auto s = wire(options.errors, 2, err_pipe); !s) {
    close_all();
    return base::fail(std::move(s.error()).context("start " + argv[0]));
  }
  // The child starts with default signal handling and no blocked signals,
  // whatever this process set up for its own threads.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Handlers are reset by exec anyway, but an ignored signal stays ignored in the new program
  // unless it is listed here.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ChildGroup::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own process id its group id, which is what lets finish signal the
    // whole group as -pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> args;
  // These pointers borrow the strings of argv, and envp those of `environment`, so both must
  // outlive the spawn call.
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> environment = child_environment();
  std::vector<char*> envp;
  for (const auto& e : environment)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), envp.data());
  // The parent must drop its write ends: while it held one, reading the pipe would never reach end
  // of file.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    close_all();
    return base::failf("start {}: {}", argv[0], base::os_error(rc));
  }
  Child child;
  child.pid_ = pid;
  child.out_ = out_pipe[0];
  child.err_ = err_pipe[0];
  child.group_ = group == ChildGroup::Own;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_), group_(other.group_) {
  // The source gives up its descriptors, or its destructor would close the pipes that now belong
  // here.
  other.pid_ = other.out_ = other.err_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_pipes();
    pid_ = other.pid_;
    out_ = other.out_;
    err_ = other.err_;
    group_ = other.group_;
    other.pid_ = other.out_ = other.err_ = -1;
  }
  return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_pipes() {
  close_fd(out_);
  close_fd(err_);
}

// A null flag becomes an empty function, which makes the other overload block without polling.
ProcessResult Child::finish(const std::atomic<bool>* cancel) {
  if (cancel == nullptr) return finish(std::function<bool()>());
  return finish(std::function<bool()>([cancel] { return cancel->load(); }));
}

ProcessResult Child::finish(const std::function<bool()>& cancelled,
                            const std::function<void(std::string_view)>& on_errors) {
  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> terminated;
  const bool cancellable = bool(cancelled);
  const pid_t target = group_ ? -pid_ : pid_;
  auto stop_if_cancelled = [&] {
    // The pid_ test matters because kill with -1 would signal every process this user may signal.
    // The first cancelled check sends SIGTERM, and checks over a second later send SIGKILL.
    if (pid_ <= 0 || !cancellable || !cancelled()) return;
    if (!terminated) {
      ::kill(target, SIGTERM);
      terminated = Clock::now();
    } else if (Clock::now() - *terminated > std::chrono::seconds(1)) {
      ::kill(target, SIGKILL);
    }
  };
  // Both pipes are drained together, so a child filling one of them while
  // we read the other cannot stall.
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    // The 100 ms limit is there to ask about a cancel even when the child prints nothing. An
    // interrupted poll leaves ready at -1, which skips the reads and polls again.
    int ready = ::poll(fds, n, cancellable ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
    stop_if_cancelled();
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      // Closing out_ for the first entry sets it to -1, so the second entry still resolves to
      // err_.
      int& fd = fds[i].fd == out_ ? out_ : err_;
      std::string& sink = fds[i].fd == out_ ? result.out : result.err;
      char buffer[8192];
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0 && &sink == &result.err && on_errors) {
        on_errors(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file comes once every holder of the write end has closed it, the child's own
        // children included.
        close_fd(fd);
      }
    }
  }
  if (pid_ <= 0) return result;
  for (;;) {
    int raw = 0;
    // A cancellable wait must not block, so it asks every 20 ms and checks the cancel in between.
    pid_t done = ::waitpid(pid_, &raw, cancellable ? WNOHANG : 0);
    if (done == pid_) {
      result.status = status_of(raw);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      stop_if_cancelled();
      ::usleep(20'000);
    }
  }
  // Once reaped, the number may be given to another process, so it must not be waited for or
  // signalled again.
  pid_ = -1;
  return result;
}

// Gives the status once. An empty result means still running or nothing to wait for, and running()
// tells the two apart.
std::optional<int> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    pid_ = -1;
    return status_of(raw);
  }
  if (done < 0 && errno != EINTR) {
    // Reaped elsewhere (or never ours): nothing left to wait for.
    pid_ = -1;
    return 255;
  }
  return std::nullopt;
}

base::Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Child child = TRY(Child::start(argv, options));
  return child.finish();
}

} // namespace tavlio::platform
