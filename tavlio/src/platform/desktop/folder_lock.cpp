#include "platform/desktop/folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tavlio::platform {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

base::Result<std::pair<FolderLock, LockOutcome>> FolderLock::try_lock(const std::filesystem::path& folder) {
  // The folder's own descriptor: no lock file to leave in a folder that may
  // be zipped and sent on. Close-on-exec, so a worker process started later
  // does not hold it past the editor.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error(base::os_error(errno)).context("open the folder to lock it"));
  FolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::pair{FolderLock(), LockOutcome::HeldElsewhere};
    return base::fail(base::Error(base::os_error(errno)).context("lock the folder"));
  }
  return std::pair{std::move(lock), LockOutcome::Held};
}

} // namespace tavlio::platform
