// The recordings library: which folders of the recordings folder are
// recordings, their order, and their small pictures, read or made on the
// loader thread and kept by the interface in the thumbnail cache.
#pragma once

#include "error.h"
#include "media/frames.h"
#include "model/meta.h"
#include "threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

struct LibraryEntry {
  std::filesystem::path path;
  std::string name; // the folder name without its extension, as UTF-8 text
  Meta meta;
  // Last change of the folder's "meta.json"; the Unix epoch when unknown.
  std::chrono::system_clock::time_point modified{};
};

enum class LibrarySort : uint8_t { NewestFirst = 0, OldestFirst = 1, Name = 2 };

// Bytes of a file name as UTF-8 text, every invalid sequence replaced by
// U+FFFD.
std::string lossy_text(std::string_view bytes);

// A recording folder's name without its last extension ("My.demo" for
// "My.demo.tavlio"), as text.
std::string recording_name(const std::filesystem::path& folder);

// The entry for one item of the recordings folder, or none when it is no
// recording: its extension is not exactly "tavlio", or its "meta.json"
// cannot be read or does not parse. A recording cut short ("complete"
// false) gets the length, frames and sound its files hold, as it loads.
std::optional<LibraryEntry> read_library_entry(const std::filesystem::path& item);

// Every recording of the folder in listing order, then newest first; an
// unreadable or missing folder gives an empty list.
std::vector<LibraryEntry> scan_library(const std::filesystem::path& folder);

// How long a listing waits for one folder's read before it goes on without
// it: a read that never returns (a hung file system, a file that makes the
// reader loop) holds back that one card, not the list.
inline constexpr std::chrono::milliseconds kFolderReadPatience{1000};
// How many such reads may run on at once; a listing that meets more leaves
// the folders it has not begun out.
inline constexpr size_t kMaxLateReads = 8;

// A folder's read that outlasted the listing's patience: it runs on, and its
// entry comes when it ends. Dropping it cancels and joins it.
class LateEntry {
public:
  struct State;
  LateEntry(std::filesystem::path path, std::shared_ptr<State> state, size_t index, base::Task<void> reader);
  LateEntry(LateEntry&&) noexcept;
  LateEntry& operator=(LateEntry&&) noexcept;
  ~LateEntry();

  const std::filesystem::path& path() const { return path_; }
  bool ended() const { return reader_.finished(); }
  // Once ended: the entry, none when the folder is no recording. Waits when
  // it has not ended.
  std::optional<LibraryEntry> take();

private:
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
  size_t index_ = 0;
  base::Task<void> reader_;
};

// One folder's entry: read_library_entry, or a test's stand-in.
using EntryReader = std::function<std::optional<LibraryEntry>(const std::filesystem::path& folder)>;

struct ListingOptions {
  // None: wait for every folder (what scan_library does).
  std::optional<std::chrono::milliseconds> patience = kFolderReadPatience;
  // Folders left out: their read from an earlier listing runs on.
  std::vector<std::filesystem::path> skip;
  // Empty: read_library_entry.
  EntryReader read;
};

struct LibraryListing {
  std::vector<LibraryEntry> entries; // listing order, then newest first
  std::vector<LateEntry> late;       // reads that outlasted the patience
};

// scan_library on a few reader threads, each folder's read bounded in time
// by the patience: a read that outlasts it is handed back in `late`, and
// another reader carries on with the folders left.
LibraryListing list_library(const std::filesystem::path& folder, const ListingOptions& options = {});

// A stable sort in place; any byte other than 0 and 1 sorts by name.
void sort_recordings(std::vector<LibraryEntry>& entries, uint8_t sort);

// ---- The loader's channels. An unbounded queue between one sending and one
// receiving end; either end going away closes it.

namespace library_detail {
template <typename T> struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
};
} // namespace library_detail

template <typename T> class QueueSender {
public:
  explicit QueueSender(std::shared_ptr<library_detail::Queue<T>> q = nullptr) : q_(std::move(q)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~QueueSender() { close(); }
  // Never blocks; false when the receiving end is gone.
  bool send(T item) {
    if (!q_) return false;
    std::lock_guard guard(q_->lock);
    if (q_->receiver_gone) return false;
    q_->items.push_back(std::move(item));
    q_->ready.notify_one();
    return true;
  }
  void close() {
    if (!q_) return;
    {
      std::lock_guard guard(q_->lock);
      q_->sender_gone = true;
      q_->ready.notify_all();
    }
    // Only after the unlock: the last end to go frees the queue and its lock.
    q_.reset();
  }

private:
  std::shared_ptr<library_detail::Queue<T>> q_;
};

template <typename T> class QueueReceiver {
public:
  explicit QueueReceiver(std::shared_ptr<library_detail::Queue<T>> q = nullptr) : q_(std::move(q)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~QueueReceiver() { close(); }
  // Waits for the next item; none once the queue is empty and closed.
  std::optional<T> receive() {
    if (!q_) return std::nullopt;
    std::unique_lock guard(q_->lock);
    q_->ready.wait(guard, [&] { return !q_->items.empty() || q_->sender_gone; });
    return pop();
  }
  // The next item if one waits.
  std::optional<T> try_receive() {
    if (!q_) return std::nullopt;
    std::lock_guard guard(q_->lock);
    return pop();
  }
  void close() {
    if (!q_) return;
    {
      std::lock_guard guard(q_->lock);
      q_->receiver_gone = true;
    }
    // Only after the unlock: the last end to go frees the queue and its lock.
    q_.reset();
  }

private:
  std::optional<T> pop() {
    if (q_->items.empty()) return std::nullopt;
    T item = std::move(q_->items.front());
    q_->items.pop_front();
    return item;
  }
  std::shared_ptr<library_detail::Queue<T>> q_;
};

template <typename T> std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto q = std::make_shared<library_detail::Queue<T>>();
  return {QueueSender<T>(q), QueueReceiver<T>(q)};
}

// ---- Thumbnails.

// The loader's answer: the folder exactly as asked, and its picture when one
// could be read or made.
struct ThumbnailResult {
  std::filesystem::path path;
  std::optional<RgbaImage> image;
};

inline constexpr uint32_t kThumbnailWidth = 360;
inline constexpr int kThumbnailQuality = 75;

// The stored picture's height for a video of w x h: h x 360 / w in single
// precision, truncated, at least 1.
uint32_t thumbnail_height(uint32_t width, uint32_t height);

// The time the picture is taken at: a third of the length, at most 2 s.
int64_t thumbnail_time_us(int64_t duration_us);

// Scales to width x height by area averaging (linear interpolation where the
// source is smaller than the target).
RgbaImage scale_area_average(const RgbaImage& source, uint32_t width, uint32_t height);

// The picture of one recording folder: a readable "thumb.jpg" as stored;
// otherwise one made from the video at thumbnail_time_us, scaled to 360
// wide and written to "thumb.jpg" (baseline, quality 75, 4:4:4, through
// a temporary file; a failed write is dropped). None when no picture can be
// read or made.
std::optional<RgbaImage> load_thumbnail(const std::filesystem::path& folder);

// How long the loader waits for one picture before it answers "none yet" and
// goes on with the next request; the picture is sent when it is made. At
// most kMaxLatePictures such pictures are made at once: then the loader
// waits for the oldest.
inline constexpr std::chrono::milliseconds kThumbnailPatience{1000};
inline constexpr size_t kMaxLatePictures = 4;

// One folder's picture: load_thumbnail, or a test's stand-in.
using ThumbnailReader = std::function<std::optional<RgbaImage>(const std::filesystem::path& folder)>;

// The loader thread's body: serves requests in order until either queue is
// closed, each picture made on a thread of its own and waited for at most
// `patience`; `wake` is called after every answer sent. A folder whose
// picture comes late is answered twice: first without a picture.
void library_loader(QueueReceiver<std::filesystem::path> requests, QueueSender<ThumbnailResult> results,
                    std::function<void()> wake, ThumbnailReader read = load_thumbnail,
                    std::chrono::milliseconds patience = kThumbnailPatience);

// A picture the interface can draw, freed with its last handle. The drawing
// side derives its GPU texture from it.
struct CardTexture {
  virtual ~CardTexture() = default;
  uint32_t width = 0;
  uint32_t height = 0;
};
// Turns an answer's picture into a texture; `name` is the folder as text.
using MakeCardTexture = std::function<std::shared_ptr<CardTexture>(const std::string& name, RgbaImage image)>;
// A texture that only keeps the picture in memory (tests, headless runs).
struct MemoryCardTexture : CardTexture {
  RgbaImage image;
};
std::shared_ptr<CardTexture> memory_card_texture(const std::string& name, RgbaImage image);

// The interface thread's end of the loader: asks for each folder's picture
// once and keeps the answers. Paths compare component by component.
class ThumbnailCache {
public:
  ThumbnailCache() = default;
  ThumbnailCache(QueueSender<std::filesystem::path> requests, QueueReceiver<ThumbnailResult> results,
                 MakeCardTexture make_texture = memory_card_texture);

  // Takes every waiting answer without blocking.
  void drain();
  // The folder's texture; on the first lookup of a folder it is recorded as
  // asked for and sent to the loader.
  std::shared_ptr<CardTexture> lookup(const std::filesystem::path& folder);
  // Drops the folder's entry and texture, so it is asked for again.
  void forget(const std::filesystem::path& folder);

  // Whether the folder was asked for (present in the map).
  bool asked(const std::filesystem::path& folder) const { return textures_.count(folder) != 0; }
  // How many folders were asked for and not answered yet.
  size_t waiting() const { return waiting_.size(); }

private:
  QueueSender<std::filesystem::path> requests_;
  QueueReceiver<ThumbnailResult> results_;
  MakeCardTexture make_texture_ = memory_card_texture;
  std::map<std::filesystem::path, std::shared_ptr<CardTexture>> textures_;
  std::set<std::filesystem::path> waiting_;
};

// The loader thread and its owner: started with the cache's queues, stopped
// (its request queue closed) and joined when the object goes.
class LibraryLoader {
public:
  // Starts the thread "library-loader"; the cache holds the interface ends.
  static std::pair<std::unique_ptr<LibraryLoader>, ThumbnailCache>
  start(std::function<void()> wake, MakeCardTexture make_texture = memory_card_texture,
        ThumbnailReader read = load_thumbnail, std::chrono::milliseconds patience = kThumbnailPatience);
  ~LibraryLoader();
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

private:
  LibraryLoader() = default;
  std::shared_ptr<library_detail::Queue<std::filesystem::path>> requests_;
  base::Task<void> task_;
};

} // namespace tavlio::gui
