/*
 * Checks how reveal_path shows files and folders, watching both ways it can take. Desktop provides
 * a folder with a sample file, a fake xdg-open found first in PATH, a session bus and a
 * dbus-monitor logging file manager calls. A file goes to ShowItems on the bus, with xdg-open on
 * its folder as the fallback, while a folder goes to xdg-open directly. FakeFileManager, where a
 * test starts one, answers ShowItems from its own thread and records the URIs it was given.
 */
#include "platform/desktop/shell.h"

#include "fileio.h"
#include "testenv.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <systemd/sd-bus.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tavlio::platform::reveal_path;

// A file manager on the session bus that takes every ShowItems call; while
// held, it keeps its answers until released.
class FakeFileManager {
public:
  void hold() { held_.store(true); }
  void release() { held_.store(false); }
  bool start() {
    if (sd_bus_open_user(&bus_) < 0) return false;
    // The object is in place before the name is requested, so a caller that can find the name also
    // finds something that answers.
    if (sd_bus_add_object(bus_, &object_, "/org/freedesktop/FileManager1", on_call, this) < 0) return false;
    if (sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0) return false;
    // From here until the join in the destructor the connection belongs to this thread, since an
    // sd-bus connection must not be used from two threads at once. That is why release only sets a
    // flag, and the loop sends the kept answers.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (!held_.load()) answer_kept();
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        // The timeout is in microseconds: after at most about 50 ms the loop looks at stop_ and
        // held_ again, even on a silent bus. A positive result from sd_bus_process skips the wait,
        // as more messages may be queued.
        if (r == 0) sd_bus_wait(bus_, 50'000);
      }
    });
    return true;
  }
  ~FakeFileManager() {
    stop_.store(true);
    // After the join no callback can run, so kept_ and the bus can be released from this thread.
    // The thread is not joinable when start failed early.
    if (thread_.joinable()) thread_.join();
    for (sd_bus_message* m : kept_)
      sd_bus_message_unref(m);
    sd_bus_slot_unref(object_);
    sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> shown() {
    std::lock_guard held(lock_);
    return shown_;
  }
  int answered() const { return answered_.load(); }

private:
  // Runs inside sd_bus_process, on the bus thread. Returning 0 leaves the message to other
  // handlers, 1 marks it as handled.
  static int on_call(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& self = *static_cast<FakeFileManager*>(data);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.FileManager1", "ShowItems")) return 0;
    char** uris = nullptr;
    sd_bus_message_read_strv(m, &uris);
    {
      std::lock_guard held(self.lock_);
      // The array and each string in it are allocated for the caller, so both are freed here. uris
      // stays null when nothing was read, which the loop condition allows for.
      for (char** u = uris; u && *u; ++u) {
        self.shown_.push_back(*u);
        free(*u);
      }
    }
    free(uris);
    if (self.held_.load()) {
      // The extra reference keeps the message alive after this callback returns, as the later
      // reply needs it. answer_kept or the destructor drops it.
      self.kept_.push_back(sd_bus_message_ref(m));
      return 1;
    }
    sd_bus_reply_method_return(m, "");
    ++self.answered_;
    return 1;
  }
  // On the bus thread, as every other use of the bus.
  void answer_kept() {
    for (sd_bus_message* m : kept_) {
      sd_bus_reply_method_return(m, "");
      sd_bus_message_unref(m);
      ++answered_;
    }
    // Without this the next pass would answer and unref the same messages again.
    kept_.clear();
  }
  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> answered_{0};
  std::vector<sd_bus_message*> kept_; // only the bus thread touches it
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> shown_;
};

struct Desktop {
  testenv::TempDir dir;
  // Built from dir, so dir must be declared above it. Members are destroyed in reverse, which ends
  // the monitor before the bus and removes the folder last.
  testenv::ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  testenv::SessionBus bus;
  testenv::Background monitor;
  Desktop() {
    testenv::write_fake_program(dir.path() / "bin", "xdg-open");
    fs::create_directories(dir / "Videos/Demo folder");
    EXPECT_TRUE(base::write_file(dir / "Videos/Demo folder/Démo 1.mp4", "x"));
    monitor = testenv::Background({"dbus-monitor", "--address", bus.address(),
                                   "type='method_call',interface='org.freedesktop.FileManager1'"},
                                  dir / "monitor.log");
    // The monitor announces itself once it listens.
    testenv::wait_until([&] { return monitor_log().find("NameAcquired") != std::string::npos; });
  }
  ~Desktop() { tavlio::platform::stop_desktop_helpers(); }
  std::string monitor_log() const { return base::read_file(dir / "monitor.log").value_or(""); }
  std::vector<std::vector<std::string>> opened() const {
    return testenv::fake_program_calls(dir / "bin", "xdg-open");
  }
  std::vector<std::vector<std::string>> wait_opened(size_t n) const {
    testenv::wait_until([&] { return opened().size() >= n; });
    return opened();
  }
};

TEST(RevealPath, FileWithoutAFileManagerOpensItsFolder) {
  Desktop d;
  ASSERT_TRUE(d.bus.ok());
  fs::path file = d.dir / "Videos/Demo folder/Démo 1.mp4";
  reveal_path(file);
  auto opened = d.wait_opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::vector<std::string>{(d.dir / "Videos/Demo folder").string()});
  // Read only after xdg-open was called: the fallback follows the unanswered ShowItems, so the
  // monitor has had its chance to log the call.
  std::string log = d.monitor_log();
  EXPECT_NE(log.find("member=ShowItems"), std::string::npos) << log;
  EXPECT_NE(log.find(tavlio::platform::file_uri(file)), std::string::npos) << log;
}

TEST(RevealPath, FileManagerShowsTheFileSelected) {
  Desktop d;
  ASSERT_TRUE(d.bus.ok());
  FakeFileManager manager;
  ASSERT_TRUE(manager.start());
  fs::create_directory_symlink(d.dir / "Videos", d.dir / "link");
  reveal_path(d.dir / "gone.mp4");                                // shows nothing
  reveal_path(d.dir / "Videos/../Videos/Demo folder/Démo 1.mp4"); // written the long way
  reveal_path(d.dir / "link");                                    // a link to a folder is shown, not opened
  testenv::wait_until([&] { return manager.shown().size() >= 2; });
  // Three calls give two URIs, in call order. The \"..\" is folded away, yet the link keeps its
  // own name, so the path is tidied without following a link at its end.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{
                                 tavlio::platform::file_uri(d.dir / "Videos/Demo folder/Démo 1.mp4"),
                                 tavlio::platform::file_uri(d.dir / "link"),
                             }));
  tavlio::platform::stop_desktop_helpers();
  EXPECT_TRUE(d.opened().empty());
}

TEST(RevealPath, NeverWaitsForTheFileManager) {
  Desktop d;
  ASSERT_TRUE(d.bus.ok());
  FakeFileManager manager;
  // Set before the thread starts, so even the first call is kept.
  manager.hold();
  ASSERT_TRUE(manager.start());
  fs::path file = d.dir / "Videos/Demo folder/Démo 1.mp4";
  // The manager answers nothing until released, after the call returns: a
  // caller that waited for the answer would give up on it and open the
  // folder instead.
  reveal_path(file);
  manager.release();
  ASSERT_TRUE(testenv::wait_until([&] { return manager.answered() == 1; }));
  tavlio::platform::stop_desktop_helpers();
  EXPECT_EQ(manager.shown(), std::vector<std::string>{tavlio::platform::file_uri(file)});
  EXPECT_TRUE(d.opened().empty());
}

TEST(RevealPath, FolderOpensWithXdgOpen) {
  Desktop d;
  ASSERT_TRUE(d.bus.ok());
  reveal_path(d.dir / "Videos");
  auto opened = d.wait_opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::vector<std::string>{(d.dir / "Videos").string()});
  // That a call did not happen cannot be waited for, so the monitor gets a moment to log a stray
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.monitor_log().find("ShowItems"), std::string::npos);
}

// PATH holds no programs and the bus address names a socket that does not exist, so both ways
// fail. reveal_path has no result to report this with, while open_with_desktop returns false.
TEST(RevealPath, NoBusAndNoOpenerIsQuiet) {
  testenv::TempDir dir;
  testenv::ScopedEnv path("PATH", dir.path().string());
  testenv::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "none").string());
  ASSERT_TRUE(base::write_file(dir / "a.txt", "a"));
  reveal_path(dir / "a.txt");
  reveal_path(dir.path());
  tavlio::platform::stop_desktop_helpers();
  EXPECT_FALSE(tavlio::platform::open_with_desktop("https://example.org/"));
}

} // namespace
