// The one way this code base runs work on other threads: channels between
// threads, tasks that their owner always joins, a worker thread for short
// blocking queries, and one pool for data-parallel loops.
#pragma once

#include "error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// ---- Waking the owner ------------------------------------------------------

// The process-wide hook a task calls when it ends or sends: the windowed
// program sets it to wake its frame loop, so nothing has to poll. An empty
// hook (the default) does nothing. Any thread may call either.
void set_wake_hook(std::function<void()> hook);
void wake();

// ---- Thread names ------------------------------------------------------------

// A thread's name, checked when the program is compiled to fit the 15
// characters Linux keeps (a longer name is silently not set at all).
class ThreadName {
public:
  static constexpr size_t max_length = 15;
  consteval ThreadName(const char* text) : text_(text) {
    size_t n = 0;
    while (text[n] != '\0')
      ++n;
    if (n == 0 || n > max_length) throw "a thread name has 1 to 15 characters";
  }
  constexpr const char* c_str() const { return text_; }

private:
  const char* text_;
};

// Names the calling thread (for threads the kit does not start, such as a
// program's main thread).
void name_this_thread(ThreadName name);

// ---- Channels ----------------------------------------------------------------

enum class OnSend { Nothing, Wake };

// A bounded queue from one side to the other. Either side can close it:
// once the receiver has, senders stop blocking and their values are dropped.
template <typename T> class Channel {
public:
  explicit Channel(size_t capacity, OnSend on_send = OnSend::Nothing)
      : capacity_(capacity == 0 ? 1 : capacity), on_send_(on_send) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full; false when the receiver is gone.
  bool send(T value) {
    {
      std::unique_lock held(lock_);
      space_.wait(held, [&] { return queue_.size() < capacity_ || receiver_closed_; });
      if (receiver_closed_) return false;
      queue_.push_back(std::move(value));
      items_.notify_one();
    }
    sent();
    return true;
  }
  // Never blocks: false when full or the receiver is gone.
  bool try_send(T value) {
    {
      std::lock_guard held(lock_);
      if (receiver_closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
      items_.notify_one();
    }
    sent();
    return true;
  }
  // Blocks while empty; nothing once the sender closed and all is taken.
  std::optional<T> receive() {
    std::unique_lock held(lock_);
    items_.wait(held, [&] { return !queue_.empty() || sender_closed_; });
    return take();
  }
  std::optional<T> try_receive() {
    std::lock_guard held(lock_);
    return take();
  }
  void close_sender() {
    {
      std::lock_guard held(lock_);
      sender_closed_ = true;
      items_.notify_all();
    }
    sent();
  }
  void close_receiver() {
    std::lock_guard held(lock_);
    receiver_closed_ = true;
    queue_.clear();
    space_.notify_all();
  }

private:
  void sent() {
    if (on_send_ == OnSend::Wake) wake();
  }
  std::optional<T> take() {
    std::optional<T> value;
    if (queue_.empty()) return value;
    value.emplace(std::move(queue_.front()));
    queue_.pop_front();
    space_.notify_one();
    return value;
  }

  std::mutex lock_;
  std::condition_variable items_, space_;
  std::deque<T> queue_;
  size_t capacity_;
  OnSend on_send_;
  bool sender_closed_ = false, receiver_closed_ = false;
};

// ---- Tasks -------------------------------------------------------------------

// The cells a task's body shares with its owner.
class TaskControl {
public:
  // Set by the owner (and by the task's destructor); the body polls it.
  bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
  void cancel() { cancel_.store(true); }
  // The fraction done, 0 to 1, as the body last reported it.
  float progress() const { return progress_.load(std::memory_order_relaxed); }
  void set_progress(float done) { progress_.store(done, std::memory_order_relaxed); }

private:
  std::atomic<bool> cancel_{false};
  std::atomic<float> progress_{0};
};

namespace detail {
template <typename R> struct Joined { using type = Result<R>; };
template <> struct Joined<void> { using type = Status; };
template <typename U> struct Joined<tl::expected<U, Error>> { using type = tl::expected<U, Error>; };
void log_panic(const std::string& label, const char* what);
// The names of the task bodies running now, kept for the exit's log line.
void note_running(const char* name, bool running);
} // namespace detail

// One named thread with one result, always joined by its owner: the
// destructor cancels it and waits. The body is called with the task's
// TaskControl (or with nothing). A body that returns a Result or Status
// gives it as is; an exception escaping the body becomes the error
// "{label} thread panicked" ("not enough memory" when memory ran out), and a
// thread that cannot start becomes an error
// too, so neither ends the program. When the body ends the wake hook runs.
template <typename R> class Task {
public:
  using Output = typename detail::Joined<R>::type;

  Task() = default;
  template <typename F> Task(ThreadName name, F&& body) : Task(name, name.c_str(), std::forward<F>(body)) {}
  // `label` names the thread in messages ("input" gives "input thread panicked").
  template <typename F>
  Task(ThreadName name, std::string label, F&& body) : shared_(std::make_unique<Shared>()) {
    shared_->label = std::move(label);
    try {
      thread_ = std::thread([name, shared = shared_.get(), body = std::forward<F>(body)]() mutable {
        name_this_thread(name);
        detail::note_running(name.c_str(), true);
        try {
          if constexpr (std::is_invocable_v<F&, TaskControl&>)
            store(*shared, [&] { return body(shared->control); });
          else
            store(*shared, [&] { return body(); });
        } catch (const std::bad_alloc&) {
          // Memory that ran out is the user's kind of error, not a crash.
          detail::log_panic(shared->label, "not enough memory");
          shared->failure.emplace("not enough memory");
        } catch (const std::exception& e) {
          detail::log_panic(shared->label, e.what());
          shared->panicked = true;
          shared->failure.emplace(shared->label + " thread panicked");
        } catch (...) {
          detail::log_panic(shared->label, nullptr);
          shared->panicked = true;
          shared->failure.emplace(shared->label + " thread panicked");
        }
        detail::note_running(name.c_str(), false);
        shared->finish();
        wake();
      });
    } catch (const std::exception& e) {
      shared_->failure.emplace(Error(e.what()).context(shared_->label + " thread could not start"));
      shared_->finish();
    }
  }
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      shared_ = std::move(other.shared_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { stop_and_join(); }

  // Whether a body was given (join gives something other than "not started").
  bool started() const { return shared_ != nullptr; }
  // The body has ended: join will not wait.
  bool finished() const { return shared_ && shared_->done.load(); }
  // Waits at most `patience` for the body to end; whether it has. An owner
  // that gives up on a body stuck where no cancel check reaches keeps the
  // task (to join it once it ends) and goes on without its result.
  template <typename Rep, typename Period> bool wait_for(std::chrono::duration<Rep, Period> patience) const {
    if (!shared_) return false;
    std::unique_lock held(shared_->end_lock);
    return shared_->ended.wait_for(held, patience, [&] { return shared_->done.load(); });
  }
  void cancel() {
    if (shared_) shared_->control.cancel();
  }
  float progress() const { return shared_ ? shared_->control.progress() : 0.0f; }
  // After join: whether an exception ended the body (callers that word
  // their own message for it).
  bool panicked() const { return finished() && shared_->panicked; }
  TaskControl* control() { return shared_ ? &shared_->control : nullptr; }

  // Waits for the body and gives its outcome; call it once.
  Output join() {
    if (thread_.joinable()) thread_.join();
    if (!shared_) return fail("thread not started");
    if (shared_->failure) return fail(*shared_->failure);
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      if (!shared_->value) return fail(shared_->label + " thread already joined");
      R value = std::move(*shared_->value);
      shared_->value.reset();
      return value;
    }
  }

private:
  struct Nothing {};
  using Stored = std::conditional_t<std::is_void_v<R>, Nothing, R>;
  struct Shared {
    TaskControl control;
    std::string label;
    std::optional<Stored> value;
    std::optional<Error> failure;
    bool panicked = false;
    std::atomic<bool> done{false};
    std::mutex end_lock;
    std::condition_variable ended;
    void finish() {
      std::lock_guard held(end_lock);
      done.store(true);
      ended.notify_all();
    }
  };

  template <typename G> static void store(Shared& shared, G&& call) {
    if constexpr (std::is_void_v<R>) {
      call();
      shared.value.emplace();
    } else {
      shared.value.emplace(call());
    }
  }

  void stop_and_join() {
    if (shared_) shared_->control.cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

// A Task of whatever the body returns.
namespace detail {
template <typename F, bool with_control = std::is_invocable_v<F&, TaskControl&>> struct BodyResult {
  using type = std::invoke_result_t<F&, TaskControl&>;
};
template <typename F> struct BodyResult<F, false> { using type = std::invoke_result_t<F&>; };
} // namespace detail
template <typename F> auto start_task(ThreadName name, std::string label, F&& body) {
  using R = typename detail::BodyResult<std::remove_reference_t<F>>::type;
  return Task<R>(name, std::move(label), std::forward<F>(body));
}

// Runs work on a short-lived thread of its own and waits for it, so the work
// may use the caller's data. It isolates the work (its own connections, its
// own blocking calls) from the caller. Gives what the work gives as a
// Result; an escaping exception becomes "worker thread panicked".
template <typename F> auto run_on_worker_thread(F&& work) {
  return start_task("device-query", "worker", std::forward<F>(work)).join();
}

// ---- Ending the process ------------------------------------------------------

// The last word at the end of a program: once armed, the process ends with
// `status` when it has not ended by itself within `patience`. The owner arms
// it once what is the user's is saved, before joining the threads it owns: a
// thread stuck where no cancel check reaches (a read that never returns, a
// loop in a library) cannot hold the process, and is named in the log as left
// to the process's end. Dropping it disarms it (its watch is joined).
class ExitDeadline {
public:
  ExitDeadline() = default;
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  // A second call changes nothing. Without a thread for the watch (none could
  // start) the process ends as it can.
  void arm(std::chrono::milliseconds patience, int status);
  bool armed() const { return watch_.started(); }

private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool dismissed = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Task<void> watch_;
};

// The names of the tasks whose bodies run now, sorted.
std::vector<std::string> running_task_names();

// ---- Cores -------------------------------------------------------------------

// The cores this process may keep busy: those its CPU affinity allows
// (taskset, a systemd slice's or a container's cpuset), fewer when the CPU
// quota ("cpu.max" of cgroup v2, "cpu.cfs_quota_us" over "cpu.cfs_period_us"
// of cgroup v1) of its cgroup or of one of its ancestors allows less
// (a fraction rounded up), and at least 1. Counted at the first call and kept:
// every "one per core" choice asks this, never the machine's count.
unsigned usable_cores();

// Where the quota is looked up; tests hand in files of their own.
struct CpuQuotaFiles {
  std::filesystem::path mountinfo = "/proc/self/mountinfo"; // where cgroup2 is mounted
  std::filesystem::path cgroup = "/proc/self/cgroup";       // the process's cgroup ("0::/path")
};
// The quota alone, in cores rounded up: the smallest along the cgroup's path
// up to the hierarchy's root; none when there is none or it cannot be read.
std::optional<unsigned> cpu_quota_cores(const CpuQuotaFiles& files = {});
// usable_cores() counted afresh, from the calling thread's affinity and the
// given files.
unsigned count_usable_cores(const CpuQuotaFiles& files = {});

// ---- Data-parallel loops -----------------------------------------------------

// The workers, the caller among them, that a loop capped at `max_workers`
// (0: no cap) may use; the worker numbers its work sees stay below this, so
// it sizes per-worker scratch.
unsigned parallel_workers(unsigned max_workers = 0);

// Calls work(index, worker) for every index below `count`, on the calling
// thread and the pool's helper threads (started once, joined at exit).
// Indices are handed out one at a time; the call returns when all are done.
// A loop started while the pool is busy with another caller's loop, or from
// inside a loop's work, runs on its caller alone. An exception escaping the
// work is raised again on the caller once every worker has stopped.
void parallel_for(size_t count, const std::function<void(size_t index, unsigned worker)>& work,
                  unsigned max_workers = 0);

// parallel_for over blocks of `block` consecutive indices: work(first, end, worker).
void parallel_for_blocks(size_t count, size_t block,
                         const std::function<void(size_t first, size_t end, unsigned worker)>& work,
                         unsigned max_workers = 0);

// Work in phases, each a loop over its items, for one start of the pool
// instead of one per phase: short phases in a row (a decoder step's) spend
// less time waking threads than working. Each item is taken by whichever
// thread is free; a thread goes on to the next phase once every item of
// this one is done, spinning a little before it sleeps. A thread that joins
// late finds the done phases behind it, and a caller left alone (the pool
// busy with another loop) does every item itself, so nothing waits for a
// thread that never came. An exception escaping an item skips the items not
// yet begun and is raised again on the caller once every thread has stopped.
class Phases {
public:
  using Work = std::function<void(size_t item)>;
  // A phase of `items` items after the phases added before it.
  void add(size_t items, Work work);
  void run(unsigned max_workers = 0);

private:
  struct Phase {
    size_t items = 0;
    Work work;
    std::atomic<size_t> next{0}, done{0};
  };
  void take_part();
  std::deque<Phase> phases_; // its records stay where they are as it grows
  std::atomic<bool> failed_{false};
  std::mutex failure_lock_;
  std::exception_ptr failure_;
};

} // namespace base
