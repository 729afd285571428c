/*
 * Moves files and folders to a trash by renaming them, and offers a plain rename that refuses to
 * replace. move_to_trash compares device numbers to choose a trash the item can be renamed into,
 * makes its folders, then claims a name by creating the information file before it moves the item.
 * When the rename fails, that file is removed again and either the next name is tried or the error
 * returned.
 */
#include "platform/desktop/trash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlio::platform {

namespace fs = std::filesystem;

namespace {

// With `follow` a link gives its target's device, without it the link's own. An empty result
// leaves errno set for the caller to report.
std::optional<dev_t> device_of(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st.st_dev;
}

// The device of the nearest part of `path` that exists: where a folder made
// at `path` would live.
std::optional<dev_t> device_of_nearest(fs::path path) {
  for (;;) {
    if (auto dev = device_of(path, true)) return dev;
    // The root has no relative part, so the climb ends there instead of repeating forever.
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

base::Status make_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, because the lstat below may overwrite errno.
  int err = errno;
  struct stat st {};
  // lstat does not follow links, so a link at this name is refused even when it leads to a folder.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err == EEXIST) return base::fail(fmt::format("{} is not a folder", path.string()));
  return base::fail(base::os_error(err));
}

// Works upwards until a parent exists, then makes the missing folders from the top down, each with
// mode 0700. Existing parents are checked with stat, so they may be links to folders.
base::Status make_private_dirs(const fs::path& path) {
  if (path.has_relative_path() && path.parent_path() != path) {
    struct stat st {};
    if (::stat(path.parent_path().c_str(), &st) != 0) TRY_STATUS(make_private_dirs(path.parent_path()));
  }
  return make_private_dir(path);
}

// The mount's top directory: the highest folder above `item` on its device.
fs::path top_directory(const fs::path& item, dev_t dev) {
  // For /mnt/usb/a/b.mkv on a disk mounted at /mnt/usb, this starts at /mnt/usb/a, steps to
  // /mnt/usb and stops there, as /mnt is on another device.
  fs::path top = item.parent_path();
  while (top.has_relative_path()) {
    auto up = device_of(top.parent_path(), true);
    if (!up || *up != dev) break;
    top = top.parent_path();
  }
  return top;
}

std::string deletion_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 are written as 2025-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error(errno));
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

} // namespace

fs::path home_trash_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is passed over as if it were not set.
  if (data && data[0] == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".local" / "share" / "Trash";
}

// The percent sign is encoded too, so "50%.mkv" becomes "50%25.mkv" and decodes unambiguously. A
// line break becomes %0A and cannot split the Path= line.
std::string percent_encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

base::Status move_to_trash(const fs::path& given, std::chrono::system_clock::time_point when) {
  std::error_code ec;
  fs::path item = fs::absolute(given, ec).lexically_normal();
  if (ec) return base::fail(ec.message());
  // A trailing slash leaves no file name: /a/b/ becomes /a/b. The root stays as it is and is
  // refused below for its empty name.
  if (!item.has_filename()) item = item.parent_path();
  const std::string name = item.filename().string();
  if (name.empty() || name == "." || name == "..") return base::fail("nothing to move");
  // The link's own device counts here, because renaming a link moves the link and not its target.
  auto dev = device_of(item, false);
  if (!dev) return base::fail(base::os_error(errno));

  // The home trash when it is (or would be) on the item's device; otherwise
  // the top directory's own, so the move stays a rename.
  fs::path trash = home_trash_dir();
  std::string info_path = item.string();
  // Both sides are optionals: when no device is found for the home trash, the comparison is false
  // and the top directory is used.
  if (device_of_nearest(trash) == dev) {
    TRY_STATUS_CTX(make_private_dirs(trash), "make the trash folder");
  } else {
    fs::path top = top_directory(item, *dev);
    trash = top / fmt::format(".Trash-{}", ::getuid());
    struct stat st {};
    // An existing entry must be a real folder owned by this user; a missing one passes and is made
    // next.
    if (::lstat(trash.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()))
      return base::fail(fmt::format("{} is not a trash folder of this user", trash.string()));
    TRY_STATUS_CTX(make_private_dir(trash), "make the trash folder");
    // A rename cannot cross devices, so a trash that turns out to be on another one is refused
    // before anything is written.
    if (device_of(trash, false) != dev) return base::fail("no trash on the recording's file system");
    // In a top directory's trash the path is relative to that directory: /mnt/usb/a/b.mkv is
    // recorded as a/b.mkv.
    info_path = item.lexically_relative(top).string();
  }
  TRY_STATUS_CTX(make_private_dir(trash / "files"), "make the trash folder");
  TRY_STATUS_CTX(make_private_dir(trash / "info"), "make the trash folder");

  const std::string info = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                       percent_encode_path(info_path), deletion_date(when));
  for (int n = 1; n < 100000; ++n) {
    // The first try uses the plain name, the next ones "clip.mkv.2", "clip.mkv.3" and so on.
    const std::string entry = n == 1 ? name : fmt::format("{}.{}", name, n);
    const fs::path info_file = trash / "info" / (entry + ".trashinfo");
    // O_EXCL makes creating the file the claim on the name, so two processes cannot both get the
    // same entry.
    int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::fail(base::Error(base::os_error(errno)).context("write the trash information"));
    auto written = write_all(fd, info);
    // close can report a delayed write error, which counts only if the writing itself succeeded,
    // so the first error is kept.
    if (::close(fd) != 0 && written) written = base::fail(base::os_error(errno));
    if (!written) {
      ::unlink(info_file.c_str());
      return base::fail(std::move(written.error()).context("write the trash information"));
    }
    const fs::path target = trash / "files" / entry;
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Kept before the unlink, which may change errno.
    int err = errno;
    ::unlink(info_file.c_str());
    // A leftover in files/ without its info file: take the next name.
    if (err == EEXIST || err == ENOTEMPTY) continue;
    return base::fail(base::os_error(err));
  }
  return base::fail("no free name in the trash");
}

// The kernel checks for an existing target and renames in one step, so nothing can appear at `to`
// in between.
base::Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return base::fail(base::os_error(errno));
  return {};
}

} // namespace tavlio::platform
