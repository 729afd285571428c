// Reading whole files, and creating files so that a reader never sees half
// of one and nothing a folder holds is written through.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

namespace base {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

enum class Durability {
  Synced,   // the file's data before the rename and the folder after it
  Unsynced, // left to the system's write-back
};

enum class Creation {
  // Written under an unpredictable temporary name beside the target and
  // renamed over it when committed: a link at the target is replaced, not
  // followed, and a reader sees the former file or the whole new one.
  Replace,
  // Made at the target itself, which must not exist yet (for files a
  // program creates in a folder it has just made).
  Exclusive,
};

// One file being created. Every file the programs write is made this way:
// opened with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing already at the name it
// opens (a link, a FIFO, a folder, a file) is ever followed, opened,
// truncated or removed.
class NewFile {
public:
  // Replace: the temporary is "NAME.XXXXXXXX" + `suffix` in the target's
  // folder, X being random letters and digits. Exclusive: an existing name
  // fails with "File exists (os error 17)".
  static Result<NewFile> create(const std::filesystem::path& target, Creation creation = Creation::Replace,
                                std::string_view suffix = ".tmp");
  // Replace through the given temporary name (in the target's folder),
  // which must not exist yet: for a name prepared beforehand.
  static Result<NewFile> create_through(const std::filesystem::path& target,
                                        const std::filesystem::path& temp);
  NewFile() = default;
  // Uncommitted: a temporary is removed (when it is still the file made
  // here); an exclusive file is closed as it stands.
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Open for writing until committed or discarded; -1 afterwards.
  int fd() const { return fd_; }
  // The name the bytes go to now: the temporary, or the target itself.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }

  Status write(std::string_view bytes);
  // Syncs when asked, closes, renames a temporary over the target and syncs
  // the folder. On failure a temporary is removed and the target is as it
  // was. The file is finished afterwards, whatever the result.
  Status commit(Durability durability = Durability::Synced);
  // Closes; a temporary is removed.
  void discard();

private:
  static Result<NewFile> make(const std::filesystem::path& target, Creation creation, std::string_view suffix,
                              const std::string& temp_name);
  void forget_temporary();
  void close_fd();
  // True while the name made here still holds the file made here.
  bool still_ours() const;

  int fd_ = -1;
  int folder_fd_ = -1;
  Creation creation_ = Creation::Replace;
  std::filesystem::path target_, path_;
  std::string name_; // the made file's name within the folder
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t listed_ = 0; // its entry among the unfinished temporaries
};

// Removes every temporary a NewFile made and has not yet committed or
// discarded (each only while its name still holds the file made there): for
// a process that is about to end without its threads' own clean-up.
void remove_unfinished_temporaries();

// The file a streaming writer (video, GIF, WAV) fills: one it makes itself
// and finishes, or an open descriptor of a file its caller made (then the
// caller commits it; the writer writes from its start and syncs it).
class OutputFile {
public:
  // From a path or anything that makes one.
  template <class P, class = std::enable_if_t<std::is_constructible_v<std::filesystem::path, const P&>>>
  OutputFile(const P& path, Creation creation = Creation::Replace) : path_(path), creation_(creation) {}
  static OutputFile borrowed(int fd, std::filesystem::path name);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // The target's name, for messages.
  const std::filesystem::path& name() const { return path_; }
  // Makes the file, or takes a descriptor of its own of the borrowed one.
  Status open();
  int fd() const;
  // Syncs when asked and closes; a file made here is committed.
  Status finish(Durability durability = Durability::Synced);
  // Closes; a temporary made here goes.
  void discard();

private:
  std::filesystem::path path_;
  Creation creation_ = Creation::Replace;
  int borrowed_ = -1; // the caller's descriptor
  int own_ = -1;      // a duplicate of it, once open
  NewFile made_;
};

// Eight random letters and digits from the system's random source.
std::string random_name_part();

// Tests plant things at the names a Replace tries by choosing the random
// part; nullptr restores the system's random source. Returns the former one.
using TempNamePart = std::string (*)();
TempNamePart set_temp_name_part_for_tests(TempNamePart part);

// Creates a new file at `path` (Exclusive) or over it (Replace), unsynced:
// for files nothing depends on surviving a power cut.
Status write_file(const std::filesystem::path& path, std::string_view bytes,
                  Creation creation = Creation::Replace);

// Writes `bytes` under a temporary name and renames it over `target`. On
// failure the target is as it was. Synced, the new content survives a power
// cut once this returns.
Status replace_by_rename(const std::filesystem::path& target, std::string_view bytes,
                         Durability durability = Durability::Synced);

// Far above any real document, event log or picture a recording holds: what
// is larger is damaged or hostile and would only exhaust memory.
inline constexpr uint64_t kDocumentSizeLimit = uint64_t(256) << 20;

// The whole file as bytes, when it is a regular file (links followed) of at
// most `limit` bytes. A FIFO, device or folder fails at once with "not a
// regular file" instead of blocking or reading forever; a larger file fails
// with "larger than 256 MiB" (the limit in MiB).
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit = kDocumentSizeLimit);

// Moves whatever is at `path` to `kept` (replacing an older one) when it is
// not a regular file of at most `limit` bytes that `reads` accepts, so that
// writing a new document there never loses the former bytes. True when it
// was moved; nothing there is no damage.
Result<bool> keep_damaged(const std::filesystem::path& path, const std::filesystem::path& kept,
                          bool (*reads)(std::string_view bytes), uint64_t limit);

// Fails unless `path` is absent or a regular file (links followed), without
// ever blocking on it: for readers that open the file by other means.
Status check_regular_file(const std::filesystem::path& path);

// A name a document may give for a file of its folder: not empty, no "/" or
// "\\", not "." or "..", no NUL. Such a name cannot reach outside the folder.
bool is_plain_file_name(std::string_view name);

// Where a program asked to write `path` should write: the end of its chain of
// symbolic links (so the link stays and its target is replaced), refused when
// that exists and is not a regular file (a device, FIFO or folder must never
// be replaced by a file), or when the chain is too long.
Result<std::filesystem::path> output_target(const std::filesystem::path& path);

} // namespace base
