// One editor per recording folder across processes: an advisory lock on the
// folder itself. The kernel drops it when the holder's descriptor closes,
// so a process that was killed leaves nothing behind that blocks the next.
#pragma once

#include "error.h"

#include <filesystem>

namespace tavlio::platform {

enum class LockOutcome { Held, HeldElsewhere };

class FolderLock {
public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Tries the lock without waiting. Held: this object keeps it until it
  // goes; HeldElsewhere: another open description has it (another process,
  // or another editor of this one). Fails when the folder cannot be opened.
  static base::Result<std::pair<FolderLock, LockOutcome>> try_lock(const std::filesystem::path& folder);
  bool held() const { return fd_ >= 0; }

private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace tavlio::platform
