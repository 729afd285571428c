/*
 * Opens targets with xdg-open, shows files in the file manager and converts between paths and file
 * addresses. An open starts xdg-open on the caller's thread and adds the child to a list, while a
 * reveal only queues a path, so that the slow bus call happens on a worker thread. One lock guards
 * both lists and the stop flag, and the worker lets go of it while it carries out a reveal.
 * Stopping joins the worker and empties both lists, and a later request starts a new one.
 */
#include "platform/desktop/shell.h"

#include "platform/desktop/process.h"
#include "threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <systemd/sd-bus.h>
#include <vector>

namespace tavlio::platform {

namespace fs = std::filesystem;

namespace {

// A file manager that takes longer than this is taken as absent.
constexpr uint64_t show_items_timeout_usec = 5'000'000;

// `r` keeps the first failure and skips the later steps, so the releases at the end run on every
// path once the bus is open; they accept pointers that are still null.
bool show_items(const std::string& uri) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_call(bus, &request, "org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                         "ShowItems");
  // For an array, sd-bus takes the number of elements first and then the elements, here one
  // string.
  if (r >= 0) r = sd_bus_message_append(request, "as", 1, uri.c_str());
  // The startup id: none, the file manager uses its own.
  if (r >= 0) r = sd_bus_message_append(request, "s", "");
  if (r >= 0) r = sd_bus_call(bus, request, show_items_timeout_usec, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(request);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// One thread for everything here that may block: ShowItems calls and
// waiting for the xdg-open processes. It sleeps while nothing is running.
class DesktopHelpers {
public:
  ~DesktopHelpers() { stop(); }

  base::Status open(const std::string& target) {
    // Started before the lock is taken, so a failure returns without touching the shared lists.
    Child child = TRY(
        Child::start({"xdg-open", target}, {ChildInput::Null, ChildOutput::Discard, ChildOutput::Discard}));
    std::lock_guard held(lock_);
    children_.push_back(std::move(child));
    ensure_started();
    changed_.notify_one();
    return {};
  }

  void reveal(fs::path path) {
    std::lock_guard held(lock_);
    reveals_.push_back(std::move(path));
    ensure_started();
    changed_.notify_one();
  }

  void stop() {
    {
      // Set under the lock, so the worker cannot miss it between testing its condition and going
      // to sleep.
      std::lock_guard held(lock_);
      stopping_ = true;
      changed_.notify_one();
    }
    // The lock must be free during the join, because the worker needs it to see the flag and
    // return.
    task_ = base::Task<void>(); // joins it
    std::lock_guard held(lock_);
    stopping_ = false;
    reveals_.clear();
    // Children still running are left to the system once we exit.
    children_.clear();
  }

private:
  // Called with the lock held. A task that could not start is tried again.
  void ensure_started() {
    if (!task_.started() || task_.finished()) task_ = base::Task<void>("desktop-shell", [this] { run(); });
  }

  void run() {
    std::unique_lock held(lock_);
    for (;;) {
      // Tested before the queue, so a stop leaves the remaining reveals undone.
      if (stopping_) return;
      if (!reveals_.empty()) {
        fs::path path = std::move(reveals_.front());
        reveals_.pop_front();
        // The bus call may take seconds, and show_selected takes this same lock to add a child, so
        // holding it here would deadlock.
        held.unlock();
        show_selected(path);
        held.lock();
        continue;
      }
      // Erasing moves the next child into slot i, so i advances only when nothing was removed.
      for (size_t i = 0; i < children_.size();) {
        if (children_[i].try_wait())
          children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
      }
      auto pending = [&] { return stopping_ || !reveals_.empty(); };
      // A child's exit does not notify the condition, so while children are held the wait ends
      // after 100 ms to ask them again.
      if (children_.empty())
        changed_.wait(held, pending);
      else
        changed_.wait_for(held, std::chrono::milliseconds(100), pending);
    }
  }

  void show_selected(const fs::path& path) {
    // Nothing to show for a path that is gone.
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    if (show_items(file_uri(path))) return;
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    auto child = Child::start({"xdg-open", folder.string()},
                              {ChildInput::Null, ChildOutput::Discard, ChildOutput::Discard});
    if (!child) return;
    std::lock_guard held(lock_);
    children_.push_back(std::move(*child));
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<fs::path> reveals_;
  std::vector<Child> children_;
  bool stopping_ = false;
  base::Task<void> task_;
};

// Built on first use; its destructor stops and joins the worker at exit.
DesktopHelpers& helpers() {
  static DesktopHelpers instance;
  return instance;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

base::Status open_with_desktop(const std::string& target) { return helpers().open(target); }

void reveal_path(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (!ec && fs::is_directory(status)) {
    (void)helpers().open(path.string());
    return;
  }
  // Made absolute before queueing, since the working directory could change before the worker gets
  // to it. If that fails, the path is passed on as given.
  fs::path absolute = fs::absolute(path, ec);
  helpers().reveal(ec ? path : absolute.lexically_normal());
}

std::string file_uri(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  const std::string text = (ec ? path : absolute).string();
  std::string uri = "file://";
  static const char digits[] = "0123456789ABCDEF";
  // The byte must be unsigned: 0xC3 then splits into 12 and 3 and gives %C3, where a negative
  // value would index outside the digits. A space (0x20) gives %20.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += digits[c >> 4];
      uri += digits[c & 15];
    }
  }
  return uri;
}

std::optional<fs::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  // The slash itself stays, so the resulting path is absolute.
  uri.remove_prefix(slash);
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    // Both digits must lie inside the text: in "/%4" the escape starts at 1 and 1 + 2 reaches the
    // size 3, so it is refused.
    if (i + 2 >= uri.size()) return std::nullopt;
    int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return fs::path(path);
}

void stop_desktop_helpers() { helpers().stop(); }

} // namespace tavlio::platform
