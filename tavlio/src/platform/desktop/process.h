// Starting other programs with an argument list (never through a shell) and
// reading what they print.
#pragma once

#include "error.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavlio::platform {

enum class ChildInput { Null, Inherit };
enum class ChildOutput { Capture, Discard, Inherit };

struct ProcessOptions {
  ChildInput input = ChildInput::Null;
  ChildOutput output = ChildOutput::Capture;
  ChildOutput errors = ChildOutput::Capture;
};

// Whether the child gets a process group of its own, which a cancel then
// stops whole (a shell stand-in's children too).
enum class ChildGroup { Ours, Own };

struct ProcessResult {
  // The exit status; a death by signal N gives 128 + N, so it is never 0.
  int status = -1;
  std::string out;
  std::string err;
};

// A started program. Only the owner waits for it: the process id stays
// valid (unreaped) until `finish` or `try_wait` has seen its end.
class Child {
public:
  // argv[0] is looked up in PATH. Fails when the program cannot be started
  // ("start {}: No such file or directory (os error 2)").
  static base::Result<Child> start(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                                   ChildGroup group = ChildGroup::Ours);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; a child still running is left to run (not waited for).
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Reads the captured output to its end and waits for the exit. When
  // `cancel` turns true meanwhile, the child gets SIGTERM (and SIGKILL a
  // second later) and its outcome is whatever that gives.
  ProcessResult finish(const std::atomic<bool>* cancel = nullptr);
  // The same with the cancel asked of `cancelled` (polled ten times a
  // second); with `on_errors`, each piece of captured standard error goes
  // to it as it comes instead of into ProcessResult::err.
  ProcessResult finish(const std::function<bool()>& cancelled,
                       const std::function<void(std::string_view)>& on_errors = {});
  // The exit status when the child has ended, without waiting.
  std::optional<int> try_wait();

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool group_ = false;
  void close_pipes();
};

// Marks `name` as set by this process for itself: children started here
// get it as it was before (`before`), or without it when it was not set.
// Called before main, while no thread reads the environment.
void keep_from_children(const std::string& name, std::optional<std::string> before);

// This process's environment as children are started with it ("NAME=value"
// entries).
std::vector<std::string> child_environment();

// Starts a program and waits for it.
base::Result<ProcessResult> run_process(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

} // namespace tavlio::platform
