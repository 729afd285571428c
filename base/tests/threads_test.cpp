/*
 * Exercises the thread helpers: tasks that own a thread, a deadline that ends a stuck process, a
 * channel, loops and phases run on a shared pool, and the count of cores behind it. Bodies report
 * through atomics or under a lock, and most results are read after a join or after the loop has
 * returned. The wake hook and the pool belong to the whole process, so a test that sets the hook
 * must clear it before it ends. Checks that end a process or need another affinity run in a child,
 * whose exit status carries the answer.
 */
#include <gtest/gtest.h>

#include "fileio.h"
#include "testenv.h"
#include "threads.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A copy of this program started with this variable reports, before any
// test runs, the cores it counts and the pool's workers in its exit status.
constexpr const char* kReportCores = "BASE_TEST_REPORT_CORES";
// The initialiser runs before main. Two cores and two workers give 2 * 16 + 2 = 34, which the
// parent splits with / 16 and % 16. An exit status keeps just 8 bits, so this packing suits small
// counts only.
const bool reported = [] {
  if (std::getenv(kReportCores)) std::_Exit(int(base::usable_cores() * 16 + base::parallel_workers()));
  return false;
}();

} // namespace

namespace {

// Counts the wake calls while it lives.
struct WakeCounter {
  std::atomic<int> calls{0};
  WakeCounter() {
    // The hook holds `this`, so the destructor must take it down before the counter is gone.
    base::set_wake_hook([this] { ++calls; });
  }
  ~WakeCounter() { base::set_wake_hook(nullptr); }
};

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

} // namespace

TEST(Task, GivesItsResultOrItsErrorAndNeverEndsTheProgram) {
  WakeCounter woken;
  base::Task<int> value("test-value", [] { return 42; });
  base::Task<base::Result<int>> failing("test-failing",
                                        [] { return base::Result<int>(base::fail("no luck")); });
  // The second text replaces the thread's name in the error: `input thread panicked`. Without it
  // the thread's name is used, as for `test-void`.
  base::Task<int> throwing("test-throwing", "input", []() -> int { throw std::runtime_error("boom"); });
  // An int is no std::exception, so it would escape a handler that catches only those.
  base::Task<void> throwing_void("test-void", [] { throw 7; });
  base::Task<int> starved("test-starved", []() -> int { throw std::bad_alloc(); });
  base::Task<std::string> named("rec-audio-mic", [] { return this_thread_name(); });

  auto v = value.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  auto f = failing.join(); // a body's own Result is given as is, not wrapped
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().line(), "no luck");
  auto t = throwing.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().line(), "input thread panicked");
  auto tv = throwing_void.join();
  ASSERT_FALSE(tv);
  EXPECT_EQ(tv.error().line(), "test-void thread panicked");
  auto st = starved.join(); // memory that ran out is said as such, not a crash
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().line(), "not enough memory");
  EXPECT_FALSE(starved.panicked());
  EXPECT_EQ(named.join().value(), "rec-audio-mic");
  // Every body that ended woke the owner.
  EXPECT_EQ(woken.calls.load(), 6);

  // A task that was not started gives an error at once instead of waiting.
  base::Task<int> never;
  EXPECT_FALSE(never.started());
  EXPECT_FALSE(never.join());
}

TEST(Task, ItsOwnerCancelsAndJoinsItWhenItGoes) {
  std::atomic<bool> ended{false};
  float seen_progress = 0;
  {
    base::Task<void> looping("test-loop", [&](base::TaskControl& control) {
      control.set_progress(0.25f);
      while (!control.cancelled())
        std::this_thread::sleep_for(1ms);
      ended = true;
    });
    while (looping.progress() == 0)
      std::this_thread::sleep_for(1ms);
    seen_progress = looping.progress();
    EXPECT_FALSE(looping.finished());
  } // the destructor sets the cancel cell and waits
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(seen_progress, 0.25f);

  // Assigning over a running task ends the old one first.
  std::atomic<int> ends{0};
  auto body = [&](base::TaskControl& control) {
    while (!control.cancelled())
      std::this_thread::sleep_for(1ms);
    ++ends;
  };
  base::Task<void> task("test-first", body);
  // The second task is already made when the first is replaced. Only the first has been cancelled
  // by then, hence exactly one end.
  task = base::Task<void>("test-second", body);
  EXPECT_EQ(ends.load(), 1);
  task.cancel();
  EXPECT_TRUE(task.join());
  EXPECT_EQ(ends.load(), 2);
}

TEST(Task, AnOwnerWaitsForItsBodyOnlyAsLongAsItChooses) {
  // These three are declared before the task, so they are destroyed only after its destructor has
  // waited for the body.
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  base::Task<int> held("test-held", [&] {
    std::unique_lock waiting(lock);
    // The condition covers a release that comes before the wait begins, and a wake without cause.
    changed.wait(waiting, [&] { return released; });
    return 3;
  });
  // False says only that the time ran out. The body goes on, and a later wait or join still works.
  EXPECT_FALSE(held.wait_for(10ms));
  EXPECT_FALSE(held.finished());
  {
    std::lock_guard g(lock);
    released = true;
    changed.notify_all();
  }
  EXPECT_TRUE(held.wait_for(std::chrono::seconds(int(testenv::kHangSeconds))));
  EXPECT_EQ(held.join().value(), 3);
  base::Task<int> never;
  EXPECT_FALSE(never.wait_for(0ms));
}

// A thread stuck where no cancel check reaches holds its owner's join; the
// armed deadline ends the process anyway, naming the thread, with the status
// asked for. Disarmed in time, it changes nothing.
TEST(ExitDeadline, EndsAProcessHeldByAStuckThreadAndNamesIt) {
  // EXPECT_EXIT runs the block in a child process and matches its status and its standard error.
  // The body does not return, so the 7 can only come from the deadline, 50 ms after it is armed.
  EXPECT_EXIT(
      {
        base::ExitDeadline deadline;
        base::Task<void> stuck("test-stuck", [] {
          for (;;)
            ::pause();
        });
        deadline.arm(50ms, 7);
        (void)stuck.join();
      },
      ::testing::ExitedWithCode(7), "threads still running: .*test-stuck");
  // A deadline whose object has gone must not strike, so the status is the 3 from std::exit.
  EXPECT_EXIT(
      {
        {
          base::ExitDeadline deadline;
          deadline.arm(std::chrono::milliseconds(int(testenv::kHangSeconds * 1000)), 7);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// A process ended by its deadline leaves no half-written temporary: the
// stuck writer's file goes, the target it would replace and a file made
// exclusively (a recording's own) stay.
TEST(ExitDeadline, RemovesTheTemporariesOfWritersItCutsShort) {
  testenv::TempDir dir;
  ASSERT_TRUE(base::write_file(dir / "edit.json", "the edit before"));
  // The child arms the deadline once the folder holds three names: `edit.json`, the temporary
  // beside it and `screen-000.mp4`. Armed sooner, it could strike before there was a temporary to
  // remove. Status 9 marks a failed setup and cannot be taken for the 7.
  EXPECT_EXIT(
      {
        base::ExitDeadline deadline;
        base::Task<void> stuck("test-writer", [&] {
          auto half = base::NewFile::create(dir / "edit.json");
          auto own = base::NewFile::create(dir / "screen-000.mp4", base::Creation::Exclusive);
          if (!half || !own || !half->write("half of it") || !own->write("a picture")) std::_Exit(9);
          for (;;)
            ::pause();
        });
        while (std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) < 3)
          std::this_thread::sleep_for(1ms);
        deadline.arm(50ms, 7);
        (void)stuck.join();
      },
      ::testing::ExitedWithCode(7), "threads still running: .*test-writer");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"edit.json", "screen-000.mp4"}));
  EXPECT_EQ(base::read_file(dir / "edit.json").value_or(""), "the edit before");
}

TEST(Task, TheWorkerThreadGivesErrorsInsteadOfThrowing) {
  int local = 5; // the caller waits, so the work may use its data
  auto doubled = base::run_on_worker_thread([&] { return local * 2; });
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*doubled, 10);
  auto thrown = base::run_on_worker_thread([]() -> std::vector<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().line(), "worker thread panicked");
  auto failed = base::run_on_worker_thread([] { return base::Status(base::fail("X server gone")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().line(), "X server gone");
}

TEST(Channel, SendersWakeTheOwnerAndAClosedReceiverReleasesThem) {
  WakeCounter woken;
  base::Channel<int> channel(1, base::OnSend::Wake);
  EXPECT_TRUE(channel.send(1));
  EXPECT_FALSE(channel.try_send(2)); // full
  EXPECT_EQ(woken.calls.load(), 1);
  base::Task<bool> blocked("test-sender", [&] { return channel.send(3); });
  // Gives the other thread time to reach the full channel. The check after it shows that the send
  // has not come back yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(blocked.finished());
  channel.close_receiver();
  EXPECT_FALSE(blocked.join().value()); // gave up, not stuck

  base::Channel<int> quiet(4);
  // Read after the blocked task was joined, since the end of a task wakes the owner too and would
  // otherwise fall into the count.
  int before = woken.calls.load();
  quiet.send(1);
  quiet.close_sender();
  // Closing the sender keeps what is queued: the 1 still arrives, then nullopt marks the end.
  EXPECT_EQ(quiet.receive(), 1);
  EXPECT_EQ(quiet.receive(), std::nullopt);
  EXPECT_EQ(woken.calls.load(), before);
}

TEST(ParallelFor, EveryIndexOnceWithWorkersBelowTheCap) {
  struct Case {
    size_t count;
    unsigned cap;
  };
  // A cap of 0 sets no bound of its own, and a loop over 0 items must return without calling the
  // body.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{5, 2}, Case{1000, 0}, Case{1000, 3}, Case{37, 1}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, cap " << c.cap);
    const unsigned workers = base::parallel_workers(c.cap);
    EXPECT_GE(workers, 1u);
    if (c.cap != 0) {
      EXPECT_LE(workers, c.cap);
    }
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<bool> worker_in_range{true};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> off_caller{false};
    base::parallel_for(
        c.count,
        [&](size_t i, unsigned worker) {
          ++seen[i];
          if (worker >= workers) worker_in_range = false;
          if (std::this_thread::get_id() != caller) off_caller = true;
        },
        c.cap);
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_TRUE(worker_in_range.load());
    if (c.cap == 1) {
      EXPECT_FALSE(off_caller.load());
    }
  }

  // 1003 is no multiple of 100, so a shorter block has to come too. Plain ints are enough because
  // each index falls in one block; `end` is one past the block's last index.
  std::vector<int> covered(1003, 0);
  base::parallel_for_blocks(covered.size(), 100, [&](size_t first, size_t end, unsigned) {
    EXPECT_LE(end - first, 100u);
    for (size_t i = first; i < end; ++i)
      ++covered[i];
  });
  EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 1003);
}

TEST(ParallelFor, EachWorkerNumberIsAlwaysTheSameThread) {
  // Per-worker scratch (memos) stays warm only if a number never moves to
  // another thread, whatever the order helpers wake in, and under any cap.
  const auto caller = std::this_thread::get_id();
  std::mutex lock;
  std::vector<std::set<std::thread::id>> threads_of(base::parallel_workers());
  for (int loop = 0; loop < 300; ++loop) {
    const unsigned cap = std::array<unsigned, 3>{0, 2, 3}[size_t(loop % 3)];
    base::parallel_for(
        64,
        [&](size_t, unsigned worker) {
          // Each item spins for 20 µs, so 64 of them last at least 1.28 ms on one thread and
          // helpers have time to wake and join. The lock is taken after the spin, or the items
          // would run one at a time.
          const auto until = std::chrono::steady_clock::now() + 20us;
          while (std::chrono::steady_clock::now() < until) {
          }
          std::lock_guard held(lock);
          threads_of.at(worker).insert(std::this_thread::get_id());
        },
        cap);
  }
  std::set<std::thread::id> all;
  size_t used = 0;
  // A set may be empty, as a helper can miss the loops altogether; more than one thread is what
  // must not happen.
  for (unsigned w = 0; w < threads_of.size(); ++w) {
    EXPECT_LE(threads_of[w].size(), 1u) << "worker " << w << " ran on several threads";
    used += threads_of[w].size();
    all.insert(threads_of[w].begin(), threads_of[w].end());
  }
  // The sum of the set sizes counts a thread once per number it ran as, the union counts it once.
  // The two agree only when no thread had two numbers.
  EXPECT_EQ(all.size(), used) << "two worker numbers shared a thread";
  EXPECT_EQ(threads_of[0], std::set<std::thread::id>{caller});
  if (threads_of.size() > 1) {
    EXPECT_GT(used, 1u) << "no helper ever joined";
  }
}

TEST(ParallelFor, NestedAndConcurrentLoopsFinishAndExceptionsReachTheCaller) {
  // A loop inside a loop, and loops from several threads at once: none waits
  // for workers that are busy elsewhere.
  std::atomic<size_t> total{0};
  // 50 times 20 is 1000 per call; two tasks and this thread make 3000.
  auto nested = [&] {
    base::parallel_for(50,
                       [&](size_t, unsigned) { base::parallel_for(20, [&](size_t, unsigned) { ++total; }); });
  };
  {
    base::Task<void> a("test-loop-a", nested), b("test-loop-b", nested);
    nested();
    EXPECT_TRUE(a.join());
    EXPECT_TRUE(b.join());
  }
  EXPECT_EQ(total.load(), 3u * 50 * 20);

  std::atomic<int> after_throw{0};
  EXPECT_THROW(base::parallel_for(10'000,
                                  [&](size_t i, unsigned) {
                                    if (i == 10) throw std::runtime_error("row failed");
                                    ++after_throw;
                                  }),
               std::runtime_error);
  // The pool is whole again afterwards.
  std::atomic<size_t> again{0};
  base::parallel_for(100, [&](size_t, unsigned) { ++again; });
  EXPECT_EQ(again.load(), 100u);
}

TEST(Phases, EachPhaseSeesTheWholeOfTheOneBeforeAndAThreadLeftAloneDoesItAll) {
  // Phase p writes its items' slots from the sums of phase p − 1: an item
  // that ran before the phase before it was done reads a slot not yet
  // written. Phases of 0 and 1 items sit among them, as in a decoder step.
  const std::vector<size_t> items = {1, 8, 0, 1, 32, 3, 1, 8, 100, 1};
  auto check = [&](unsigned cap, int runs) {
    base::Phases phases;
    // Atomics can be neither copied nor moved, so a vector of them cannot grow. Each inner vector
    // is built at full size and moved in.
    std::vector<std::vector<std::atomic<long>>> slots(items.size());
    for (size_t p = 0; p < items.size(); ++p)
      slots[p] = std::vector<std::atomic<long>>(items[p]);
    std::atomic<int> early{0};
    auto sum_before = [&](size_t p) {
      long sum = 0;
      size_t q = p;
      // An empty phase has no slots to sum, so the nearest earlier phase with items is taken. With
      // no such phase the sum is 1.
      while (q > 0 && items[q - 1] == 0)
        --q;
      if (q == 0) return long(1);
      for (auto& slot : slots[q - 1]) {
        // Relaxed accesses order nothing by themselves, so what is seen of the phase before rests
        // on the ordering that Phases gives.
        const long v = slot.load(std::memory_order_relaxed);
        if (v == 0) ++early;
        sum += v;
      }
      return sum;
    };
    // The bodies run after this loop has ended, so each needs its own copy of `p`.
    for (size_t p = 0; p < items.size(); ++p)
      phases.add(items[p], [&, p](size_t i) {
        // Long enough that the others reach the next phase meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 3 == 0 ? 30 : 2);
        while (std::chrono::steady_clock::now() < until) {
        }
        // The + 1 keeps a written slot apart from 0, which means not yet written. Phase 0 writes 1
        // + 1 = 2, each of the 8 items of phase 1 writes 3, and phase 3, past the empty one,
        // writes 24 + 1 = 25.
        slots[p][i].store(sum_before(p) % 1000 + 1, std::memory_order_relaxed);
      });
    for (int run = 0; run < runs; ++run) {
      // Values left from the run before would hide an item that ran too early.
      for (auto& phase : slots)
        for (auto& slot : phase)
          slot.store(0);
      phases.run(cap);
      for (size_t p = 0; p < items.size(); ++p)
        for (auto& slot : slots[p])
          ASSERT_NE(slot.load(), 0) << "phase " << p << " left an item undone in run " << run;
    }
    EXPECT_EQ(early.load(), 0) << "an item ran before the phase before it was done";
  };
  for (unsigned cap : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "cap " << cap);
    check(cap, 50);
  }
  // Started inside another loop's work the caller runs it alone, and loops
  // from two threads at once share the pool: none waits for a thread that
  // never comes.
  base::parallel_for(3, [&](size_t, unsigned) { check(0, 2); });
  {
    base::Task<void> other("test-phases", [&] { check(0, 20); });
    check(0, 20);
    EXPECT_TRUE(other.join());
  }
}

TEST(Phases, AnItemThatThrowsEndsTheRunOnTheCallerAndTheNextRunIsWhole) {
  base::Phases phases;
  std::atomic<bool> fail{true};
  std::atomic<int> later{0}, first{0};
  phases.add(16, [&](size_t i) {
    ++first;
    if (fail && i == 5) throw std::runtime_error("item failed");
  });
  phases.add(16, [&](size_t) { ++later; });
  EXPECT_THROW(phases.run(), std::runtime_error);
  EXPECT_EQ(later.load(), 0) << "a phase after the failure ran";
  // The same phases are run again. `first` is set back because the failed run raised it by a
  // number that depends on timing; `later` is still 0.
  fail = false;
  first = 0;
  phases.run();
  EXPECT_EQ(first.load(), 16);
  EXPECT_EQ(later.load(), 16);
}

TEST(UsableCores, AChildGivenTwoCoresCountsTwoAndItsPoolHasTwoWorkers) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this process may use only one core";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two cores from the allowed set, as cores 0 and 1 need not be in it.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The affinity is kept across exec, so the new program has its two cores from the start,
    // before it counts them.
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(1);
    setenv(kReportCores, "1", 1);
    // Returns only on failure. The 2 that follows, like the 1 above, gives 0 for `code / 16` and
    // cannot pass for a count.
    execl("/proc/self/exe", "threads_test", static_cast<char*>(nullptr));
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code / 16, 2) << "cores counted";
  EXPECT_EQ(code % 16, 2) << "pool workers";
  // This process itself counts what its affinity allows, at most.
  EXPECT_LE(base::usable_cores(), unsigned(CPU_COUNT(&mine)));
  EXPECT_EQ(base::parallel_workers(), std::min(base::usable_cores(), 16u));
}

TEST(UsableCores, TheCgroupQuotaAlongThePathCapsTheCount) {
  testenv::TempDir dir;
  const fs::path mount = dir / "cgroup two"; // a space, escaped in mountinfo
  // The fourth field is the part of the hierarchy that is mounted, the fifth is the mount point,
  // where mountinfo writes a space as \040.
  const std::string mount_line =
      "30 23 0:26 / " + (dir.path() / "cgroup\\040two").string() + " rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string other_line = "31 23 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  struct Case {
    const char* name;
    std::string mountinfo, cgroup;
    std::vector<std::pair<std::string, std::string>> cpu_max; // folder below the mount, content
    std::optional<unsigned> quota;
  };
  // The count is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 / 100000
  // gives 1. Folders above count as well, and the smallest quota holds. With `/a` mounted, `/a/b`
  // is found at `b` below the mount, and `/../../etc` stays inside it as `etc`. Figures that
  // cannot be read and a period of 0 count as no quota.
  const std::vector<Case> cases = {
      {"no cpu.max anywhere", mount_line, "0::/a/b\n", {}, std::nullopt},
      {"no limit", mount_line, "0::/a/b\n", {{"a/b", "max 100000\n"}}, std::nullopt},
      {"two cores", other_line + mount_line, "4:cpu:/x\n0::/a/b\n", {{"a/b", "200000 100000\n"}}, 2u},
      {"a core and a half is two", mount_line, "0::/a/b\n", {{"a/b", "150000 100000"}}, 2u},
      {"half a core is one", mount_line, "0::/a/b\n", {{"a/b", "50000 100000"}}, 1u},
      {"an ancestor's smaller quota",
       mount_line,
       "0::/a/b\n",
       {{"a", "100000 100000"}, {"a/b", "400000 100000"}},
       1u},
      {"the mount's own folder (a namespace's root)", mount_line, "0::/\n", {{"", "300000 100000"}}, 3u},
      {"a mount of part of the hierarchy",
       "30 23 0:26 /a " + (dir.path() / "cgroup\\040two").string() + " rw - cgroup2 cgroup2 rw\n",
       "0::/a/b\n",
       {{"b", "300000 100000"}},
       3u},
      {"unreadable numbers", mount_line, "0::/a/b\n", {{"a/b", "lots 100000"}}, std::nullopt},
      {"a zero period", mount_line, "0::/a/b\n", {{"a/b", "100000 0"}}, std::nullopt},
      {"cgroup v1 only", other_line, "4:cpu:/x\n", {{"a/b", "100000 100000"}}, std::nullopt},
      {"a path climbing out of the mount", mount_line, "0::/../../etc\n", {{"etc", "100000 100000"}}, 1u},
  };
  const unsigned affinity = base::count_usable_cores({dir / "none", dir / "none"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cpu.max left from the case before would count in this one.
    fs::remove_all(mount);
    fs::create_directories(mount);
    for (const auto& [folder, content] : c.cpu_max) {
      fs::create_directories(mount / folder);
      ASSERT_TRUE(base::write_file(mount / folder / "cpu.max", content));
    }
    ASSERT_TRUE(base::write_file(dir / "mountinfo", c.mountinfo));
    ASSERT_TRUE(base::write_file(dir / "cgroup", c.cgroup));
    const base::CpuQuotaFiles files{dir / "mountinfo", dir / "cgroup"};
    EXPECT_EQ(base::cpu_quota_cores(files), c.quota);
    EXPECT_EQ(base::count_usable_cores(files), std::min(affinity, c.quota.value_or(affinity)));
  }
}

// A machine on cgroup v1 gives its quota as cpu.cfs_quota_us over
// cpu.cfs_period_us in the cpu controller's hierarchy; -1 is no limit, and
// with both versions mounted the smaller quota holds.
TEST(UsableCores, ACgroupV1QuotaCapsTheCountToo) {
  testenv::TempDir dir;
  const fs::path v1 = dir / "v1", v2 = dir / "v2";
  const std::string v1_line = "31 23 0:27 / " + v1.string() + " rw - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string v2_line = "30 23 0:26 / " + v2.string() + " rw - cgroup2 cgroup2 rw\n";
  // 300000 over 100000 is 3 cores and loses to the 1 core of the other version. The last case
  // swaps both the smaller side and the order of the mount lines, so neither may decide by itself.
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string quota;   // in v1/x, with a period of 100000
    std::string cpu_max; // in v2/a, when not empty
    std::optional<unsigned> cores;
  } cases[] = {
      {"a core and a half", v1_line, "150000", "", 2u},
      {"no limit", v1_line, "-1", "", std::nullopt},
      {"the smaller of both", v1_line + v2_line, "300000", "100000 100000", 1u},
      {"v1 below v2's", v2_line + v1_line, "100000", "300000 100000", 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(v1);
    fs::remove_all(v2);
    fs::create_directories(v1 / "x");
    fs::create_directories(v2 / "a");
    ASSERT_TRUE(base::write_file(v1 / "x" / "cpu.cfs_quota_us", c.quota + "\n"));
    ASSERT_TRUE(base::write_file(v1 / "x" / "cpu.cfs_period_us", "100000\n"));
    if (!c.cpu_max.empty()) {
      ASSERT_TRUE(base::write_file(v2 / "a" / "cpu.max", c.cpu_max));
    }
    ASSERT_TRUE(base::write_file(dir / "mountinfo", c.mountinfo));
    // Names a folder for both versions in each case; which of them count depends on the mounts
    // listed in mountinfo, so with v1's line alone `/a` plays no part.
    ASSERT_TRUE(base::write_file(dir / "cgroup", "4:cpu,cpuacct:/x\n0::/a\n"));
    EXPECT_EQ(base::cpu_quota_cores({dir / "mountinfo", dir / "cgroup"}), c.cores);
  }
}
