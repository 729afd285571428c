#include "threads.h"

#include "fileio.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace base {

namespace {

std::mutex wake_mutex;
std::shared_ptr<const std::function<void()>>& wake_hook() {
  static std::shared_ptr<const std::function<void()>> hook;
  return hook;
}

} // namespace

void set_wake_hook(std::function<void()> hook) {
  auto made = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(wake_mutex);
  wake_hook() = std::move(made);
}

void wake() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(wake_mutex);
    hook = wake_hook();
  }
  if (hook) (*hook)();
}

void name_this_thread(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

namespace detail {
void log_panic(const std::string& label, const char* what) {
  logger("base::threads")->error("{} thread ended by an exception: {}", label, what ? what : "unknown");
}
} // namespace detail

// ---- Ending the process ------------------------------------------------------

namespace {
std::mutex running_lock;
// Never destroyed: a task owned by a static object ends after the statics
// of this file are gone, and still says so.
std::multiset<std::string_view>& running_names() {
  static auto* names = new std::multiset<std::string_view>;
  return *names;
}
} // namespace

void detail::note_running(const char* name, bool running) {
  std::lock_guard held(running_lock);
  if (running) {
    running_names().insert(name);
    return;
  }
  auto at = running_names().find(name);
  if (at != running_names().end()) running_names().erase(at);
}

std::vector<std::string> running_task_names() {
  std::lock_guard held(running_lock);
  return {running_names().begin(), running_names().end()};
}

namespace {
volatile std::sig_atomic_t alarm_status = 0;
std::atomic<bool> alarm_armed{false};
void exit_on_alarm(int) { ::_exit(alarm_status); }
} // namespace

void ExitDeadline::arm(std::chrono::milliseconds patience, int status) {
  if (watch_.started()) return;
  watch_ = Task<void>("exit-deadline", [shared = shared_, patience, status] {
    {
      std::unique_lock held(shared->lock);
      if (shared->changed.wait_for(held, patience, [&] { return shared->dismissed; })) return;
    }
    std::string names;
    for (const std::string& name : running_task_names())
      if (name != "exit-deadline") names += (names.empty() ? "" : ", ") + name;
    logger("base::threads")
        ->warn(
            "the program did not end within {} ms of its close; ending it with its threads still running: {}",
            patience.count(), names.empty() ? "none" : names);
    // The stuck threads never reach their own clean-up: nothing half
    // written is left beside the user's files.
    remove_unfinished_temporaries();
    std::fflush(nullptr);
    ::_exit(status);
  });
  if (!watch_.finished()) return;
  // No thread for the watch: the alarm signal ends the process instead, with
  // nothing said.
  alarm_status = status;
  alarm_armed.store(true);
  std::signal(SIGALRM, exit_on_alarm);
  ::alarm(unsigned(std::max<int64_t>(1, (patience.count() + 999) / 1000)));
}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard held(shared_->lock);
    shared_->dismissed = true;
    shared_->changed.notify_all();
  }
  if (watch_.started()) (void)watch_.join();
  if (alarm_armed.exchange(false)) ::alarm(0);
}

// ---- Cores -------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The CPUs the calling thread may run on; 0 when the call fails.
unsigned affinity_cores() {
  // The set grows until it holds every CPU the kernel knows of.
  for (size_t cpus = 1024; cpus <= 1u << 20; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0) return unsigned(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

// A path field of /proc/self/mountinfo, whose spaces and the like are octal escapes.
std::string unescape_mount_path(std::string_view field) {
  auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

struct Cgroup2Mount {
  fs::path root; // the part of the hierarchy mounted there
  fs::path mount_point;
};

// The first cgroup mount of `type` ("cgroup2", or "cgroup" with `option`
// among its options, as v1 mounts each controller).
std::optional<Cgroup2Mount> find_cgroup_mount(const fs::path& mountinfo, std::string_view wanted_type,
                                              std::string_view option = {}) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [tags] - type source options"
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type, source, options;
    after >> type >> source >> options;
    if (type != wanted_type) continue;
    if (!option.empty() && ("," + options + ",").find("," + std::string(option) + ",") == std::string::npos)
      continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(before >> id >> parent >> device >> root >> point)) continue;
    return Cgroup2Mount{unescape_mount_path(root), unescape_mount_path(point)};
  }
  return std::nullopt;
}

// The process's cgroup v2 path: the "0::" line.
std::optional<std::string> cgroup2_path(const fs::path& cgroup) {
  std::ifstream in(cgroup);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return std::nullopt;
}

// "max 100000" is no limit; "150000 100000" is 1.5 cores, counted as 2.
std::optional<unsigned> read_cpu_max(const fs::path& file) {
  std::ifstream in(file);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  uint64_t q = 0, p = 0;
  auto number = [](const std::string& text, uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(quota, q) || !number(period, p) || p == 0) return std::nullopt;
  return unsigned(std::clamp<uint64_t>((q + p - 1) / p, 1, 1u << 16));
}

} // namespace

namespace {

// The process's cgroup v1 path in the cpu controller's hierarchy: the
// line naming "cpu" among its controllers ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroup1_cpu_path(const fs::path& cgroup) {
  std::ifstream in(cgroup);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    if (("," + line.substr(first + 1, second - first - 1) + ",").find(",cpu,") != std::string::npos)
      return line.substr(second + 1);
  }
  return std::nullopt;
}

// cpu.cfs_quota_us (-1: no limit) over cpu.cfs_period_us, rounded up.
std::optional<unsigned> read_cfs_quota(const fs::path& dir) {
  std::ifstream quota_file(dir / "cpu.cfs_quota_us"), period_file(dir / "cpu.cfs_period_us");
  int64_t q = 0, p = 0;
  if (!(quota_file >> q) || !(period_file >> p) || q <= 0 || p <= 0) return std::nullopt;
  return unsigned(std::clamp<int64_t>((q + p - 1) / p, 1, 1 << 16));
}

// The smallest quota `read` finds in the process's cgroup folder or above
// it, up to the mount.
std::optional<unsigned> smallest_quota(const Cgroup2Mount& mount, const std::string& path,
                                       const std::function<std::optional<unsigned>(const fs::path&)>& read) {
  // The process's path is within the hierarchy; the mount shows the part
  // below `root` (a cgroup namespace's own root is "/").
  std::string relative = path;
  const std::string root = mount.root.generic_string();
  if (root != "/" && relative.rfind(root, 0) == 0) relative = relative.substr(root.size());
  fs::path dir = mount.mount_point;
  for (const auto& part : fs::path(relative).relative_path())
    if (part != "..") dir /= part; // a mangled path never leaves the mount
  std::optional<unsigned> smallest;
  for (;;) {
    if (auto cores = read(dir)) smallest = std::min(smallest.value_or(*cores), *cores);
    if (dir == mount.mount_point || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return smallest;
}

} // namespace

std::optional<unsigned> cpu_quota_cores(const CpuQuotaFiles& files) {
  std::optional<unsigned> smallest;
  auto take = [&](std::optional<unsigned> cores) {
    if (cores) smallest = std::min(smallest.value_or(*cores), *cores);
  };
  if (auto mount = find_cgroup_mount(files.mountinfo, "cgroup2"))
    if (auto path = cgroup2_path(files.cgroup))
      take(smallest_quota(*mount, *path, [](const fs::path& dir) { return read_cpu_max(dir / "cpu.max"); }));
  // A machine still on cgroup v1 (or a hybrid one) gives the quota there.
  if (auto mount = find_cgroup_mount(files.mountinfo, "cgroup", "cpu"))
    if (auto path = cgroup1_cpu_path(files.cgroup)) take(smallest_quota(*mount, *path, read_cfs_quota));
  return smallest;
}

unsigned count_usable_cores(const CpuQuotaFiles& files) {
  unsigned cores = affinity_cores();
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  if (auto quota = cpu_quota_cores(files)) cores = std::min(cores, *quota);
  return std::max(cores, 1u);
}

unsigned usable_cores() {
  static const unsigned cores = count_usable_cores();
  return cores;
}

// ---- The pool ----------------------------------------------------------------

namespace {

using Work = std::function<void(size_t, unsigned)>;

// Set on the pool's helpers for good and on a caller while its loop runs:
// a loop started there runs on that thread alone instead of waiting for
// workers that are busy with the outer loop.
thread_local bool inside_pool_work = false;

std::atomic<bool> pool_closed{false};

class Pool {
public:
  Pool() {
    // Beyond 16 workers a wake-up costs more than the rows it would take.
    const unsigned cores = std::clamp(usable_cores(), 1u, 16u);
    helpers_.reserve(cores - 1);
    for (unsigned i = 1; i < cores; ++i) {
      // A helper touches only its own record, never this vector, which grows
      // while the first helpers already run.
      auto helper = std::make_unique<Helper>();
      Helper* self = helper.get();
      try {
        helper->thread = std::thread([this, self, i] { help(*self, i); });
      } catch (const std::system_error&) {
        break; // the helpers there are share the work
      }
      helpers_.push_back(std::move(helper));
    }
  }
  ~Pool() {
    pool_closed.store(true);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& helper : helpers_)
      helper->wake.notify_all();
    for (auto& helper : helpers_)
      helper->thread.join();
  }

  unsigned workers() const { return unsigned(helpers_.size()) + 1; }

  // False when another loop holds the pool: the caller runs its loop alone.
  bool run(size_t count, const Work& work, unsigned wanted) {
    std::unique_lock turn(turn_, std::try_to_lock);
    if (!turn) return false;
    {
      std::lock_guard lock(mutex_);
      work_ = &work;
      count_ = count;
      allowed_ = wanted;
      next_ = 0;
      failure_ = nullptr;
      ++generation_;
    }
    // Only the helpers the loop may use, always the same ones for the same
    // worker numbers: per-worker scratch stays in the cache of the thread
    // that used it last, and the others sleep on.
    for (unsigned i = 1; i < wanted; ++i)
      helpers_[i - 1]->wake.notify_one();
    inside_pool_work = true;
    std::exception_ptr mine;
    try {
      for (size_t i = next_++; i < count; i = next_++)
        work(i, 0);
    } catch (...) {
      mine = std::current_exception();
      next_ = count; // the others stop at their next index
    }
    inside_pool_work = false;
    // A helper that has not woken yet finds the loop gone and sleeps on; one
    // that joined is waited for.
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return active_ == 0; });
    work_ = nullptr;
    count_ = 0;
    std::exception_ptr failure = mine ? mine : failure_;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return true;
  }

private:
  struct Helper {
    std::condition_variable wake;
    std::thread thread;
  };

  // Helper `worker` (1 and up) is that worker number in every loop whose
  // cap reaches it, so the numbers stay below the cap and each number's
  // scratch is always used by the same thread.
  void help(Helper& self, unsigned worker) {
    name_this_thread("pool-worker");
    inside_pool_work = true;
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      self.wake.wait(lock, [&] { return stopping_ || (work_ && generation_ != seen && worker < allowed_); });
      if (stopping_) return;
      seen = generation_;
      const Work* work = work_;
      const size_t count = count_;
      ++active_;
      lock.unlock();
      try {
        for (size_t i = next_++; i < count; i = next_++)
          (*work)(i, worker);
      } catch (...) {
        next_ = count;
        std::lock_guard failed(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      lock.lock();
      if (--active_ == 0) finished_.notify_all();
    }
  }

  std::mutex turn_; // one loop at a time
  std::mutex mutex_;
  std::condition_variable finished_;
  // Filled before any loop runs; helper k is worker k + 1.
  std::vector<std::unique_ptr<Helper>> helpers_;
  const Work* work_ = nullptr;
  size_t count_ = 0;
  unsigned allowed_ = 0, active_ = 0;
  uint64_t generation_ = 0;
  std::atomic<size_t> next_{0};
  std::exception_ptr failure_;
  bool stopping_ = false;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

} // namespace

unsigned parallel_workers(unsigned max_workers) {
  if (max_workers == 1 || pool_closed.load()) return 1;
  const unsigned all = pool().workers();
  return max_workers == 0 ? all : std::min(all, max_workers);
}

void parallel_for(size_t count, const Work& work, unsigned max_workers) {
  if (count == 0) return;
  const unsigned wanted = unsigned(std::min<size_t>(parallel_workers(max_workers), count));
  if (wanted > 1 && !inside_pool_work && pool().run(count, work, wanted)) return;
  for (size_t i = 0; i < count; ++i)
    work(i, 0);
}

void parallel_for_blocks(size_t count, size_t block,
                         const std::function<void(size_t first, size_t end, unsigned worker)>& work,
                         unsigned max_workers) {
  if (count == 0) return;
  block = std::max<size_t>(block, 1);
  const size_t blocks = (count + block - 1) / block;
  parallel_for(
      blocks, [&](size_t i, unsigned worker) { work(i * block, std::min(count, (i + 1) * block), worker); },
      max_workers);
}

void Phases::add(size_t items, Work work) {
  Phase& phase = phases_.emplace_back();
  phase.items = items;
  phase.work = std::move(work);
}

namespace {
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
} // namespace

void Phases::take_part() {
  for (Phase& phase : phases_) {
    for (size_t i = phase.next.fetch_add(1, std::memory_order_relaxed); i < phase.items;
         i = phase.next.fetch_add(1, std::memory_order_relaxed)) {
      if (!failed_.load(std::memory_order_relaxed)) {
        try {
          phase.work(i);
        } catch (...) {
          std::lock_guard held(failure_lock_);
          if (!failure_) failure_ = std::current_exception();
          failed_.store(true);
        }
      }
      // The last item wakes the threads that went to sleep waiting for it.
      if (phase.done.fetch_add(1, std::memory_order_acq_rel) + 1 == phase.items) phase.done.notify_all();
    }
    // A phase's items take tens of microseconds: spin about that long, as a
    // sleep and a wake-up would cost as much again.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (unsigned spins = 0;; ++spins) {
      const size_t done = phase.done.load(std::memory_order_acquire);
      if (done == phase.items) break;
      if (spins % 64 != 63 || std::chrono::steady_clock::now() < spin_until)
        spin_pause();
      else
        phase.done.wait(done, std::memory_order_acquire);
    }
  }
}

void Phases::run(unsigned max_workers) {
  const unsigned workers = parallel_workers(max_workers);
  parallel_for(
      workers, [this](size_t, unsigned) { take_part(); }, workers);
  for (Phase& phase : phases_) {
    phase.next.store(0);
    phase.done.store(0);
  }
  failed_.store(false);
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  if (failure) std::rethrow_exception(failure);
}

} // namespace base
