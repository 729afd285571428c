/*
 * Reads whole files into memory, and creates files so that a target being replaced changes in one
 * step at the end. NewFile::make opens the target's folder and keeps that descriptor, and the
 * later steps name the file relative to it, so they stay in one folder even if its path is renamed
 * meanwhile. Temporaries are also entered in a process-wide list under a lock: commit and discard
 * take out their own entry, and remove_unfinished_temporaries sweeps the rest. OutputFile puts the
 * same open, finish and discard sequence over either a NewFile or a duplicate of a caller's
 * descriptor.
 */
#include "fileio.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Writes all of `bytes` to `fd`.
Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  // write may take fewer bytes than it was given, so the loop goes on from `done`; empty input
  // makes no call.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status sync_folder(int folder_fd) {
  if (::fsync(folder_fd) == 0) return {};
  // Some file systems cannot sync a folder; the rename itself is done.
  if (errno == EINVAL || errno == EROFS) return {};
  return fail(os_error(errno));
}

// Eight letters or digits from the system's random source: 62^8 names, so
// nobody can plant something at the name before it is made.
std::string system_random_part() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  size_t got = 0;
  // A short or interrupted read is followed by another for the bytes still lacking.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += size_t(n);
  }
  std::string out;
  // sizeof counts the closing NUL of kLetters, so one is taken off and the remainder runs from 0
  // to 61.
  for (unsigned char b : bytes)
    out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

// Null means the system's random source. NewFile::make loads it anew for each attempt, so a change
// takes effect from the next name tried.
std::atomic<TempNamePart> temp_name_part{nullptr};

} // namespace

std::string random_name_part() { return system_random_part(); }

TempNamePart set_temp_name_part_for_tests(TempNamePart part) { return temp_name_part.exchange(part); }

namespace {
// The temporaries not yet committed or discarded, by number: what a process
// ended by its exit deadline removes, as their writers' threads cannot.
struct Unfinished {
  std::string path;
  // Device and inode together identify the file itself, whatever its name holds later.
  dev_t device;
  ino_t inode;
};
struct UnfinishedList {
  std::mutex lock;
  // Raised before use, so the numbers start at 1 and a listed_ of 0 can mean "not listed".
  uint64_t last = 0;
  std::map<uint64_t, Unfinished> files;
};
// Never destroyed: a writer may end after the statics.
UnfinishedList& unfinished() {
  static auto* list = new UnfinishedList;
  return *list;
}
} // namespace

void remove_unfinished_temporaries() {
  UnfinishedList& list = unfinished();
  // Held for the whole sweep, so that no writer adds or takes out an entry while the map is
  // walked.
  std::lock_guard held(list.lock);
  for (const auto& [number, file] : list.files) {
    struct stat st {};
    // lstat looks at the name itself, so a link or another file that has taken the name is left
    // alone.
    if (::lstat(file.path.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode)
      ::unlink(file.path.c_str());
  }
  list.files.clear();
}

// Does its work once: listed_ is 0 afterwards, so commit can call it after the rename and discard
// can call it again.
void NewFile::forget_temporary() {
  if (listed_ == 0) return;
  UnfinishedList& list = unfinished();
  std::lock_guard held(list.lock);
  list.files.erase(listed_);
  listed_ = 0;
}

Result<NewFile> NewFile::create(const std::filesystem::path& target, Creation creation,
                                std::string_view suffix) {
  return make(target, creation, suffix, {});
}

Result<NewFile> NewFile::create_through(const std::filesystem::path& target,
                                        const std::filesystem::path& temp) {
  // The folders are compared as written, not resolved: "out/a" with "./out/a.tmp" is refused
  // though both lie in one folder.
  if (temp.parent_path() != target.parent_path())
    return failf("{}: not in the folder of {}", temp.string(), target.string());
  return make(target, Creation::Replace, {}, temp.filename().string());
}

Result<NewFile> NewFile::make(const std::filesystem::path& target, Creation creation, std::string_view suffix,
                              const std::string& temp_name) {
  // Each early return below leaves closing to this object's destructor, whose discard closes the
  // descriptors opened so far.
  NewFile file;
  file.creation_ = creation;
  file.target_ = target;
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return failf("{}: not a file name", target.string());
  const std::filesystem::path folder = target.parent_path();
  // The folder's own path may pass through links the user made; only names
  // inside it are taken with care.
  file.folder_fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file.folder_fd_ < 0) return fail(os_error(errno));
  // Readable too: a finished MP4 is rewritten in place (its index moved to
  // the front) before it is committed.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (creation == Creation::Replace) {
    // A device, FIFO or folder is never replaced by a file; a link is.
    struct stat at {};
    if (::fstatat(file.folder_fd_, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(at.st_mode) &&
        !S_ISLNK(at.st_mode))
      return failf("{} exists and is not a regular file", target.string());
  }
  // These names are fixed beforehand, so a clash is an error here, while the loop below may pick
  // another name.
  if (creation == Creation::Exclusive || !temp_name.empty()) {
    file.name_ = creation == Creation::Exclusive ? name : temp_name;
    file.fd_ = ::openat(file.folder_fd_, file.name_.c_str(), kFlags, 0644);
  } else {
    // A name taken meanwhile (a clash, or something planted) is passed by.
    for (int attempt = 0; attempt < 100 && file.fd_ < 0; ++attempt) {
      const TempNamePart chosen = temp_name_part.load();
      file.name_ = name + "." + (chosen ? chosen() : system_random_part()) + std::string(suffix);
      file.fd_ = ::openat(file.folder_fd_, file.name_.c_str(), kFlags, 0644);
      // Only a taken name is worth another try. After 100 of them errno still holds EEXIST, which
      // is then reported.
      if (file.fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (file.fd_ < 0) {
    const int err = errno;
    file.name_.clear(); // nothing of ours to remove
    return fail(os_error(err));
  }
  file.path_ = folder / file.name_;
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return fail(os_error(errno));
  // still_ours compares the name with this identity before a rename or an unlink.
  file.device_ = st.st_dev;
  file.inode_ = st.st_ino;
  // Only temporaries are listed: an exclusive file stays where it is even when it was never
  // finished.
  if (creation == Creation::Replace) {
    std::error_code ec;
    // An absolute path keeps the sweep on the right file if the working directory changes later;
    // if it cannot be had, the path as given is used.
    const std::filesystem::path whole = std::filesystem::absolute(file.path_, ec);
    UnfinishedList& list = unfinished();
    std::lock_guard held(list.lock);
    file.listed_ = ++list.last;
    list.files[file.listed_] = Unfinished{(ec ? file.path_ : whole).string(), st.st_dev, st.st_ino};
  }
  return file;
}

NewFile::~NewFile() { discard(); }

NewFile::NewFile(NewFile&& o) noexcept
    : fd_(o.fd_), folder_fd_(o.folder_fd_), creation_(o.creation_), target_(std::move(o.target_)),
      path_(std::move(o.path_)), name_(std::move(o.name_)), device_(o.device_), inode_(o.inode_),
      listed_(o.listed_) {
  // With these reset, the source's destructor closes nothing and leaves the list entry to the new
  // owner.
  o.fd_ = -1;
  o.folder_fd_ = -1;
  o.listed_ = 0;
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is given up before its members are overwritten; otherwise its
    // descriptors would leak and its temporary would stay.
    discard();
    fd_ = o.fd_;
    folder_fd_ = o.folder_fd_;
    creation_ = o.creation_;
    target_ = std::move(o.target_);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    device_ = o.device_;
    inode_ = o.inode_;
    listed_ = o.listed_;
    o.fd_ = -1;
    o.folder_fd_ = -1;
    o.listed_ = 0;
  }
  return *this;
}

Status NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("the file is already finished");
  return write_all(fd_, bytes);
}

// Looks the name up in the open folder without following a link. A name that is gone counts as not
// ours.
bool NewFile::still_ours() const {
  struct stat st {};
  if (::fstatat(folder_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return st.st_dev == device_ && st.st_ino == inode_;
}

void NewFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void NewFile::discard() {
  // The folder descriptor tells whether anything is left to do: a second call, or one on a default
  // or moved-from NewFile, returns here.
  if (folder_fd_ < 0) return;
  close_fd();
  // Only the file made here goes: whatever took its name stays untouched.
  if (creation_ == Creation::Replace && !name_.empty() && still_ours())
    ::unlinkat(folder_fd_, name_.c_str(), 0);
  // The entry goes after the unlink, so until the file is removed a sweep can still find it.
  forget_temporary();
  ::close(folder_fd_);
  folder_fd_ = -1;
}

Status NewFile::commit(Durability durability) {
  if (fd_ < 0 || folder_fd_ < 0) return fail("the file is already finished");
  // A lambda, so that a failure at any step returns only from it and the discard below still runs.
  auto run = [&]() -> Status {
    // The data must be on the disk before the name points to it, or a power
    // cut can leave an empty file under the target's name.
    if (durability == Durability::Synced && ::fsync(fd_) != 0) return fail(os_error(errno));
    // fd_ is cleared before the close: after a failed close the number may already belong to
    // another file, so discard must not close it again.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(os_error(errno));
    if (creation_ == Creation::Replace) {
      // A rename acts on the name and not on the open file, so the name is checked just before it.
      if (!still_ours()) return fail("the temporary file was replaced by something else");
      const std::string target_name = target_.filename().string();
      if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target_name.c_str()) != 0)
        return fail(os_error(errno));
      name_.clear();
      forget_temporary();
    }
    // Done for an exclusive file too, as its new name is also an entry in the folder.
    if (durability == Durability::Synced) TRY_STATUS(sync_folder(folder_fd_));
    return {};
  };
  Status result = run();
  // A temporary not renamed goes (after the rename its name is cleared).
  discard();
  return result;
}

// Only notes the number. open makes the duplicate, and the caller's own descriptor is not closed
// by this class.
OutputFile OutputFile::borrowed(int fd, std::filesystem::path name) {
  OutputFile out(std::move(name));
  out.borrowed_ = fd;
  return out;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)), creation_(o.creation_), borrowed_(o.borrowed_), own_(o.own_),
      made_(std::move(o.made_)) {
  // borrowed_ stays set in the source, but only own_ is ever closed, so one descriptor is not
  // closed twice.
  o.own_ = -1;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    creation_ = o.creation_;
    borrowed_ = o.borrowed_;
    own_ = o.own_;
    made_ = std::move(o.made_);
    o.own_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

Status OutputFile::open() {
  if (borrowed_ < 0) {
    made_ = TRY(NewFile::create(path_, creation_));
    return {};
  }
  // The duplicate can be closed without closing the caller's descriptor, but the two share one
  // file offset.
  own_ = ::fcntl(borrowed_, F_DUPFD_CLOEXEC, 0);
  if (own_ < 0) return fail(os_error(errno));
  return {};
}

// Gives -1 before open and after finish or discard, for both kinds of file.
int OutputFile::fd() const { return borrowed_ >= 0 ? own_ : made_.fd(); }

Status OutputFile::finish(Durability durability) {
  if (borrowed_ < 0) return made_.commit(durability);
  if (own_ < 0) return fail("the file is already finished");
  const int fd = own_;
  own_ = -1;
  Status result;
  if (durability == Durability::Synced && ::fsync(fd) != 0) result = fail(os_error(errno));
  // The close runs whatever the sync gave, and its error is reported only when the sync had none.
  if (::close(fd) != 0 && result) result = fail(os_error(errno));
  return result;
}

void OutputFile::discard() {
  made_.discard();
  if (own_ >= 0) ::close(own_);
  own_ = -1;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, Creation creation) {
  NewFile file = TRY(NewFile::create(path, creation));
  // If this fails, the destructor of `file` removes a temporary but leaves an exclusive file with
  // what was written so far.
  TRY_STATUS(file.write(bytes));
  return file.commit(Durability::Unsynced);
}

Status replace_by_rename(const std::filesystem::path& target, std::string_view bytes, Durability durability) {
  NewFile file = TRY(NewFile::create(target, Creation::Replace));
  TRY_STATUS(file.write(bytes));
  return file.commit(durability);
}

namespace {

// Whole MiB are written as such: 268435456 gives "256 MiB", while 1048577 gives "1048577 bytes".
std::string limit_text(uint64_t limit) {
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

} // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit) {
  // Non-blocking, so that opening a FIFO with no writer does not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  struct stat st {};
  // The open descriptor is examined rather than the name, so the file checked is the one that is
  // read.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The size at opening refuses a large file before memory is reserved for it.
  if (uint64_t(st.st_size) > limit) {
    ::close(fd);
    return failf("larger than {}", limit_text(limit));
  }
  std::string out;
  out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    // A file still growing while it is read is held to the limit too.
    if (out.size() + size_t(n) > limit) {
      ::close(fd);
      return failf("larger than {}", limit_text(limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<bool> keep_damaged(const std::filesystem::path& path, const std::filesystem::path& kept,
                          bool (*reads)(std::string_view bytes), uint64_t limit) {
  struct stat st {};
  // lstat sees a link whose target is missing as something present, so it is moved to `kept` and
  // not taken for an absent file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error(errno));
  }
  auto bytes = read_regular_file(path, limit);
  // A failure to read, be it size, file type or permission, counts as damage just like a refusal
  // by `reads`.
  if (bytes && reads(*bytes)) return false;
  // A rename keeps the very bytes, however large, and follows no link.
  if (std::rename(path.c_str(), kept.c_str()) != 0) return fail(os_error(errno));
  return true;
}

Status check_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat does not open the file, so a FIFO cannot block it. A link whose target is missing counts
  // as absent.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return {};
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the characters end in a NUL, at which a view made from the bare
  // literal would stop.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> output_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // The system's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // The end of the chain need not exist: a link to a missing file gives that missing path, to
      // be created there.
      if (errno == ENOENT) return at;
      return fail(os_error(errno));
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode)) return failf("{} exists and is not a regular file", path.string());
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return fail(os_error(ec.value()));
    // A relative link counts from the folder that holds it: "out/a" pointing to "../b" leads to
    // "out/../b".
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return failf("{}: too many levels of symbolic links", path.string());
}

} // namespace base
