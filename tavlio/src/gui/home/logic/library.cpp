#include "gui/home/logic/library.h"
#include "utf8.h"

#include "codec.h"
#include "fileio.h"
#include "log.h"
#include "model/recording.h"
#include "model/segments.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavlio::gui {

namespace fs = std::filesystem;

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or minus the
// length of its longest invalid start (the "maximal subpart" that one
// U+FFFD replaces), at least 1.
int utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (size_t(i) >= s.size()) return -i;
    const unsigned x = b(size_t(i));
    if (x < (i == 1 ? lo : 0x80u) || x > (i == 1 ? hi : 0xBFu)) return -i;
  }
  return need + 1;
}

char32_t decode_valid(std::string_view s, int n) {
  const auto b = [&](int i) { return char32_t(static_cast<unsigned char>(s[size_t(i)])); };
  switch (n) {
  case 1:
    return b(0);
  case 2:
    return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  case 3:
    return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  default:
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

using base::append_utf8;

// Lower case by the C.UTF-8 locale's tables, which cover all of Unicode.
std::string lower_text(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const int n = utf8_sequence(text);
    if (n < 0) {
      out.append(text.substr(0, size_t(-n)));
      text.remove_prefix(size_t(-n));
      continue;
    }
    char32_t c = decode_valid(text, n);
    if (c < 0x80)
      c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    else if (utf8)
      c = char32_t(towlower_l(wint_t(c), utf8));
    append_utf8(out, c);
    text.remove_prefix(size_t(n));
  }
  return out;
}

// Position of the dot before the extension: the last "." unless it is the
// first character.
std::optional<size_t> extension_dot(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

struct MetaFile {
  std::string bytes;
  std::chrono::system_clock::time_point modified{};
};

// "meta.json" and its last-write time from one open file: a regular file of
// at most the document limit, never blocking on a FIFO. Opened relative to
// the listed folder (`dir`, or AT_FDCWD) so the scan does not walk the whole
// path again for every recording.
std::optional<MetaFile> read_meta_file(int dir, const char* path) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > base::kDocumentSizeLimit) {
    ::close(fd);
    return std::nullopt;
  }
  MetaFile file;
  file.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // One byte more than the size, so a file read whole ends in a short read
  // and needs no second call to see its end.
  file.bytes.resize(size_t(st.st_size) + 1);
  size_t done = 0;
  for (;;) {
    if (done == file.bytes.size()) {
      // Grown since fstat: read on up to the limit.
      if (file.bytes.size() > base::kDocumentSizeLimit) break;
      file.bytes.resize(std::min<size_t>(file.bytes.size() * 2, base::kDocumentSizeLimit + 1));
    }
    ssize_t n = ::read(fd, file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += size_t(n);
    if (n == 0 || done < file.bytes.size()) break;
  }
  ::close(fd);
  if (done > base::kDocumentSizeLimit) return std::nullopt;
  file.bytes.resize(done);
  return file;
}

// The entry for `item`, whose "meta.json" is opened at `meta_path` relative
// to `dir`.
std::optional<LibraryEntry> entry_at(const fs::path& item, int dir, const char* meta_path) {
  const std::string file = item.filename().string();
  const auto dot = extension_dot(file);
  if (!dot || std::string_view(file).substr(*dot + 1) != "tavlio") return std::nullopt;
  auto meta_file = read_meta_file(dir, meta_path);
  if (!meta_file) return std::nullopt;
  auto meta = parse_meta(meta_file->bytes);
  if (!meta) return std::nullopt;
  // A recording cut short says little of its length: what its files hold,
  // as the editor will load it. Only such folders read more than the document.
  if (!meta->complete) recover_incomplete(item, *meta);
  return LibraryEntry{item, lossy_text(std::string_view(file).substr(0, *dot)), std::move(*meta),
                      meta_file->modified};
}

} // namespace

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, size_t(n)));
      bytes.remove_prefix(size_t(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(size_t(-n));
    }
  }
  return out;
}

std::string recording_name(const fs::path& folder) {
  const std::string file = folder.filename().string();
  const auto dot = extension_dot(file);
  return lossy_text(dot ? std::string_view(file).substr(0, *dot) : std::string_view(file));
}

std::optional<LibraryEntry> read_library_entry(const fs::path& item) {
  return entry_at(item, AT_FDCWD, (item / "meta.json").c_str());
}

// What a listing's readers share; it lives while any of them runs, a reader
// given up on included.
struct LateEntry::State {
  fs::path folder;
  std::vector<std::string> names;
  EntryReader read;
  DIR* dir = nullptr;
  std::atomic<size_t> next{0};

  // One reader's place: the folder it reads and since when.
  struct Reader {
    std::atomic<int64_t> index{-1};
    std::atomic<int64_t> since_ns{0};
    std::atomic<bool> given_up{false};
  };

  // Every reader's place, kept with the state: a reader given up on still
  // writes to its own after its listing has returned.
  std::deque<Reader> places;

  std::mutex lock;
  std::condition_variable progress;
  std::vector<std::optional<LibraryEntry>> found; // under lock
  std::vector<uint8_t> done;                      // under lock

  ~State() {
    if (dir) ::closedir(dir);
  }

  std::optional<LibraryEntry> read_one(size_t i) {
    try {
      if (read) return read(folder / names[i]);
      return entry_at(folder / names[i], ::dirfd(dir), (names[i] + "/meta.json").c_str());
    } catch (const std::exception&) {
      return std::nullopt; // out of memory on this one: not listed
    }
  }

  // A reader's body: folders one after another until none is left, or
  // until it is given up on (then after the folder it is on).
  static void run(const std::shared_ptr<State>& self, Reader& me) {
    for (;;) {
      const size_t i = self->next.fetch_add(1);
      if (i >= self->names.size()) return;
      me.since_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
      me.index.store(int64_t(i));
      auto entry = self->read_one(i);
      {
        std::lock_guard held(self->lock);
        self->found[i] = std::move(entry);
        self->done[i] = 1;
      }
      me.index.store(-1);
      self->progress.notify_all();
      if (me.given_up.load()) return;
    }
  }
};

LateEntry::LateEntry(fs::path path, std::shared_ptr<State> state, size_t index, base::Task<void> reader)
    : path_(std::move(path)), state_(std::move(state)), index_(index), reader_(std::move(reader)) {}
LateEntry::LateEntry(LateEntry&&) noexcept = default;
LateEntry& LateEntry::operator=(LateEntry&&) noexcept = default;
LateEntry::~LateEntry() = default;

std::optional<LibraryEntry> LateEntry::take() {
  (void)reader_.join();
  if (!state_) return std::nullopt;
  std::lock_guard held(state_->lock);
  return std::move(state_->found[index_]);
}

namespace {

// The names of the folder's items that may be recordings, in listing order.
std::vector<std::string> recording_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    // The end, or a listing error: what was listed so far stands.
    if (!item) break;
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = extension_dot(name);
    if (dot && name.substr(*dot + 1) == "tavlio") names.emplace_back(name);
  }
  return names;
}

} // namespace

LibraryListing list_library(const fs::path& folder, const ListingOptions& options) {
  using State = LateEntry::State;
  using Clock = std::chrono::steady_clock;
  LibraryListing listing;
  auto state = std::make_shared<State>();
  state->dir = ::opendir(folder.c_str());
  if (!state->dir) return listing;
  state->folder = folder;
  state->read = options.read;
  for (std::string& name : recording_names(state->dir)) {
    const bool skipped = std::any_of(options.skip.begin(), options.skip.end(),
                                     [&](const fs::path& p) { return p == folder / name; });
    if (!skipped) state->names.push_back(std::move(name));
  }
  const size_t count = state->names.size();
  state->found.resize(count);
  state->done.assign(count, 0);

  // Reading and parsing the documents is most of the cost: a large library
  // is read by up to 4 readers, one for every 64 names.
  constexpr size_t kPerReader = 64;
  const size_t wanted = std::clamp<size_t>(count / kPerReader, 1, 4);
  struct Running {
    State::Reader* place = nullptr;
    base::Task<void> task;
  };
  std::vector<Running> readers;
  std::vector<std::pair<size_t, Running>> given_up;
  // False when no thread could be had.
  const auto add_reader = [&] {
    Running r;
    r.place = &state->places.emplace_back();
    r.task = base::Task<void>("library-read", [state, place = r.place] { State::run(state, *place); });
    if (r.task.finished() && !r.task.join()) return false;
    readers.push_back(std::move(r));
    return true;
  };
  bool alone = false;
  for (size_t k = 0; k < wanted && count > 0; ++k)
    if (!add_reader()) {
      alone = readers.empty();
      break;
    }
  if (alone) {
    // The reads on this thread, unbounded: better late than not listed.
    State::Reader me;
    State::run(state, me);
  }

  std::vector<uint8_t> late(count, 0);
  {
    std::unique_lock held(state->lock);
    for (;;) {
      // Every folder read or given up on, or no reader left for the rest.
      bool all_settled = true;
      for (size_t i = 0; i < count && all_settled; ++i)
        all_settled = state->done[i] || late[i];
      if (all_settled) break;
      if (std::all_of(readers.begin(), readers.end(), [](const Running& r) { return r.task.finished(); }))
        break;
      // The first moment a reader outlasts the patience on its folder.
      const auto now = Clock::now();
      std::optional<Clock::time_point> first_due;
      for (size_t k = 0; options.patience && k < readers.size();) {
        const int64_t index = readers[k].place->index.load();
        const auto due =
            Clock::time_point(Clock::duration(readers[k].place->since_ns.load())) + *options.patience;
        if (index < 0 || due > now) {
          if (index >= 0) first_due = first_due ? std::min(*first_due, due) : due;
          ++k;
          continue;
        }
        // Given up on: it runs on alone, another reader takes its place.
        readers[k].place->given_up.store(true);
        late[size_t(index)] = 1;
        given_up.emplace_back(size_t(index), std::move(readers[k]));
        readers.erase(readers.begin() + ptrdiff_t(k));
        if (given_up.size() < kMaxLateReads && state->next.load() < count) {
          held.unlock();
          add_reader();
          held.lock();
        }
      }
      // Woken by every folder read; the short wait only guards against a
      // reader that ended without a word.
      const auto until = Clock::now() + std::chrono::milliseconds(100);
      state->progress.wait_until(held, first_due ? std::min(*first_due, until) : until);
    }
  }
  // The readers not given up on have no folder left: they end now.
  for (Running& r : readers)
    (void)r.task.join();
  for (auto& [index, r] : given_up) {
    // Ended meanwhile: listed now.
    if (!r.task.finished()) {
      listing.late.emplace_back(folder / state->names[index], state, index, std::move(r.task));
      continue;
    }
    (void)r.task.join();
    late[index] = 0;
  }
  {
    std::lock_guard held(state->lock);
    for (size_t i = 0; i < count; ++i)
      if (!late[i] && state->done[i] && state->found[i])
        listing.entries.push_back(std::move(*state->found[i]));
  }
  sort_recordings(listing.entries, uint8_t(LibrarySort::NewestFirst));
  return listing;
}

std::vector<LibraryEntry> scan_library(const fs::path& folder) {
  ListingOptions options;
  options.patience.reset();
  return list_library(folder, options).entries;
}

namespace {
// Sorts by a permutation and moves each entry once: entries are large, so a
// sort that moves them at every step costs more than the comparisons.
template <typename Less> void sort_by_order(std::vector<LibraryEntry>& entries, Less less) {
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = uint32_t(i);
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<LibraryEntry> sorted;
  sorted.reserve(entries.size());
  for (uint32_t i : order)
    sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}
} // namespace

void sort_recordings(std::vector<LibraryEntry>& entries, uint8_t sort) {
  if (sort == uint8_t(LibrarySort::NewestFirst)) {
    sort_by_order(entries, [&](uint32_t a, uint32_t b) { return entries[a].modified > entries[b].modified; });
    return;
  }
  if (sort == uint8_t(LibrarySort::OldestFirst)) {
    sort_by_order(entries, [&](uint32_t a, uint32_t b) { return entries[a].modified < entries[b].modified; });
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries)
    keys.push_back(lower_text(e.name));
  sort_by_order(entries, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
}

// ---- Thumbnails.

uint32_t thumbnail_height(uint32_t width, uint32_t height) {
  const float h = float(height) * float(kThumbnailWidth) / float(std::max<uint32_t>(width, 1));
  if (!(h >= 1.0f)) return 1;
  if (h >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(h);
}

int64_t thumbnail_time_us(int64_t duration_us) { return std::clamp<int64_t>(duration_us / 3, 0, 2'000'000); }

namespace {

// For each output sample of one axis, the source samples it takes and their
// weights (which sum to 1).
struct Taps {
  std::vector<uint32_t> start, count;
  std::vector<float> weights; // count[i] weights per output, packed
  std::vector<size_t> offset;
};

Taps axis_taps(uint32_t source, uint32_t target) {
  Taps taps;
  const double ratio = double(source) / double(target);
  for (uint32_t i = 0; i < target; ++i) {
    taps.offset.push_back(taps.weights.size());
    if (ratio >= 1.0) {
      // Area averaging: the overlap of each source sample with [a, b).
      const double a = i * ratio, b = (i + 1) * ratio;
      uint32_t first = uint32_t(a), last = std::min(uint32_t(std::ceil(b)), source);
      taps.start.push_back(first);
      taps.count.push_back(last - first);
      for (uint32_t j = first; j < last; ++j) {
        const double w = std::min(b, double(j + 1)) - std::max(a, double(j));
        taps.weights.push_back(float(w / ratio));
      }
    } else {
      // Enlarging: linear between the two nearest source centres.
      double x = std::clamp((i + 0.5) * ratio - 0.5, 0.0, double(source - 1));
      uint32_t j = std::min(uint32_t(x), source - 1);
      const float f = float(x - j);
      const uint32_t k = std::min(j + 1, source - 1);
      taps.start.push_back(j);
      taps.count.push_back(k > j ? 2 : 1);
      taps.weights.push_back(k > j ? 1.0f - f : 1.0f);
      if (k > j) taps.weights.push_back(f);
    }
  }
  return taps;
}

uint8_t to_byte(float v) { return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

} // namespace

RgbaImage scale_area_average(const RgbaImage& source, uint32_t width, uint32_t height) {
  RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0 ||
      source.pixels.size() < size_t(source.width) * source.height * 4)
    return out;
  const Taps across = axis_taps(source.width, width);
  const Taps down = axis_taps(source.height, height);
  // Rows first: every source row to the output width, in floats.
  std::vector<float> rows(size_t(width) * source.height * 4);
  for (uint32_t y = 0; y < source.height; ++y) {
    const uint8_t* in = source.pixels.data() + size_t(y) * source.width * 4;
    float* row = rows.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = across.weights.data() + across.offset[x];
      const uint8_t* p = in + size_t(across.start[x]) * 4;
      for (uint32_t k = 0; k < across.count[x]; ++k, p += 4)
        for (int c = 0; c < 4; ++c)
          acc[c] += w[k] * p[c];
      for (int c = 0; c < 4; ++c)
        row[x * 4 + c] = acc[c];
    }
  }
  std::vector<float> acc(size_t(width) * 4);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      const float* row = rows.data() + size_t(down.start[y] + k) * width * 4;
      for (size_t i = 0; i < acc.size(); ++i)
        acc[i] += w[k] * row[i];
    }
    uint8_t* o = out.pixels.data() + size_t(y) * width * 4;
    for (size_t i = 0; i < acc.size(); ++i)
      o[i] = to_byte(acc[i]);
  }
  return out;
}

namespace {

// Through a temporary file; a link at "thumb.jpg" is replaced, not followed.
bool write_thumbnail(const fs::path& folder, std::string_view bytes) {
  return bool(base::replace_by_rename(folder / "thumb.jpg", bytes, base::Durability::Unsynced));
}

std::optional<RgbaImage> stored_thumbnail(const fs::path& folder) {
  auto bytes = base::read_regular_file(folder / "thumb.jpg");
  if (!bytes) return std::nullopt;
  // Written kThumbnailWidth wide; one far larger is made again from the video.
  auto image = brennik_core::decode_image(*bytes, uint64_t(kThumbnailWidth) * kThumbnailWidth * 4);
  if (!image) {
    base::logger("tavlio::library")->warn("{}: {}", (folder / "thumb.jpg").string(), image.error().line());
    return std::nullopt;
  }
  if (image->width == 0 || image->height == 0) return std::nullopt;
  return RgbaImage{image->width, image->height, std::move(image->rgba)};
}

} // namespace

std::optional<RgbaImage> load_thumbnail(const fs::path& folder) {
  if (auto stored = stored_thumbnail(folder)) return stored;
  auto recording = load_recording(folder);
  if (!recording) return std::nullopt;
  auto sources = open_video_sources(*recording);
  if (!sources) return std::nullopt;
  FrameSource& screen = sources->screen;
  auto at = screen.frame_at(thumbnail_time_us(recording->meta.duration_us));
  if (!at || !at->frame || at->frame->bytes.empty()) return std::nullopt;
  const uint32_t w = screen.width, h = screen.height;
  RgbaImage picture = bgra_to_rgba(at->frame->bytes, w, h);
  RgbaImage scaled = scale_area_average(picture, kThumbnailWidth, thumbnail_height(w, h));
  brennik_core::Image image{scaled.width, scaled.height, scaled.pixels};
  if (auto jpeg = brennik_core::encode_jpeg(image, kThumbnailQuality, brennik_core::JpegChroma::Full))
    write_thumbnail(folder, *jpeg);
  return scaled;
}

void library_loader(QueueReceiver<fs::path> requests, QueueSender<ThumbnailResult> results,
                    std::function<void()> wake, ThumbnailReader read, std::chrono::milliseconds patience) {
  // Whoever answers first for a folder, the picture's thread or the loader
  // giving up on it, answers under this lock, so "none yet" never comes after
  // the picture.
  struct Answer {
    std::mutex lock;
    bool sent = false;
  };
  auto sender = std::make_shared<QueueSender<ThumbnailResult>>(std::move(results));
  const auto make = [read](const fs::path& folder) -> std::optional<RgbaImage> {
    try {
      return read(folder);
    } catch (...) {
      // Out of memory on a huge picture and the like: the card keeps its placeholder.
      return std::nullopt;
    }
  };
  std::deque<base::Task<void>> late;
  while (auto folder = requests.receive()) {
    std::erase_if(late, [](base::Task<void>& t) { return t.finished() && (void(t.join()), true); });
    // Too many pictures late: the oldest is waited for.
    while (late.size() >= kMaxLatePictures) {
      (void)late.front().join();
      late.pop_front();
    }
    auto answer = std::make_shared<Answer>();
    std::optional<bool> sent; // by the loader itself: whether the receiver took it
    base::Task<void> maker("library-thumb", [folder = *folder, answer, sender, make, wake] {
      auto image = make(folder);
      std::lock_guard held(answer->lock);
      answer->sent = true;
      if (sender->send(ThumbnailResult{folder, std::move(image)}) && wake) wake();
    });
    if (maker.wait_for(patience)) {
      // No thread for it: made here.
      if (!maker.join()) sent = sender->send(ThumbnailResult{*folder, make(*folder)});
    } else {
      std::lock_guard held(answer->lock);
      if (!answer->sent) sent = sender->send(ThumbnailResult{*folder, std::nullopt});
      late.push_back(std::move(maker));
    }
    if (sent && !*sent) return;
    if (sent && wake) wake();
  }
}

std::shared_ptr<CardTexture> memory_card_texture(const std::string&, RgbaImage image) {
  auto texture = std::make_shared<MemoryCardTexture>();
  texture->width = image.width;
  texture->height = image.height;
  texture->image = std::move(image);
  return texture;
}

ThumbnailCache::ThumbnailCache(QueueSender<fs::path> requests, QueueReceiver<ThumbnailResult> results,
                               MakeCardTexture make_texture)
    : requests_(std::move(requests)), results_(std::move(results)), make_texture_(std::move(make_texture)) {}

void ThumbnailCache::drain() {
  while (auto result = results_.try_receive()) {
    std::shared_ptr<CardTexture> texture;
    if (result->image && make_texture_)
      texture = make_texture_(lossy_text(result->path.string()), *result->image);
    textures_[result->path] = std::move(texture);
    waiting_.erase(result->path);
  }
}

std::shared_ptr<CardTexture> ThumbnailCache::lookup(const fs::path& folder) {
  auto it = textures_.find(folder);
  if (it != textures_.end()) return it->second;
  textures_.emplace(folder, nullptr);
  // A refused request (no loader thread) is never answered.
  if (requests_.send(folder)) waiting_.insert(folder);
  return nullptr;
}

void ThumbnailCache::forget(const fs::path& folder) {
  textures_.erase(folder);
  waiting_.erase(folder);
}

std::pair<std::unique_ptr<LibraryLoader>, ThumbnailCache>
LibraryLoader::start(std::function<void()> wake, MakeCardTexture make_texture, ThumbnailReader read,
                     std::chrono::milliseconds patience) {
  auto request_queue = std::make_shared<library_detail::Queue<fs::path>>();
  QueueSender<fs::path> request_sender(request_queue);
  QueueReceiver<fs::path> request_receiver(request_queue);
  auto [result_sender, result_receiver] = make_queue<ThumbnailResult>();
  std::unique_ptr<LibraryLoader> loader(new LibraryLoader());
  loader->requests_ = request_queue;
  // Without a thread the queues' far ends go with the body, so requests are
  // refused and every card keeps its placeholder.
  loader->task_ = base::Task<void>(
      "library-loader", [requests = std::move(request_receiver), results = std::move(result_sender),
                         wake = std::move(wake), read = std::move(read), patience]() mutable {
        library_loader(std::move(requests), std::move(results), std::move(wake), std::move(read), patience);
      });
  return {std::move(loader),
          ThumbnailCache(std::move(request_sender), std::move(result_receiver), std::move(make_texture))};
}

LibraryLoader::~LibraryLoader() {
  if (requests_) {
    std::lock_guard guard(requests_->lock);
    // Requests not begun yet are dropped: nobody waits for their answers.
    requests_->items.clear();
    requests_->sender_gone = true;
    requests_->ready.notify_all();
  }
  if (task_.started()) (void)task_.join();
}

} // namespace tavlio::gui
