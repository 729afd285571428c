#include "gui/home/logic/library.h"

#include "codec.h"
#include "fileio.h"
#include "record/synth.h"
#include "testenv.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::string meta_text(uint32_t width = 1920, uint32_t height = 1080, bool complete = true) {
  Meta meta;
  meta.app = "test";
  meta.width = width;
  meta.height = height;
  meta.fps = 60;
  meta.duration_us = 4'000'000;
  meta.complete = complete;
  return serialize_meta(meta);
}

// A recording folder holding only its "meta.json", last changed at `unix_seconds`.
fs::path make_entry(const fs::path& dir, const std::string& name, int64_t unix_seconds = 1'700'000'000,
                    std::string meta = meta_text()) {
  fs::create_directories(dir / name);
  EXPECT_TRUE(base::write_file(dir / name / "meta.json", meta));
  timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  utimensat(AT_FDCWD, (dir / name / "meta.json").c_str(), times, 0);
  return dir / name;
}

std::vector<std::string> names_of(const std::vector<LibraryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

// The start-of-frame marker of a JPEG: whether it is baseline, the size and
// each component's sampling byte; plus the first value of each quantisation
// table (8 and 9 at libjpeg's quality 75).
struct JpegHeader {
  bool baseline = false;
  int width = 0, height = 0;
  std::vector<int> sampling;
  std::vector<int> first_quant;
};

JpegHeader read_jpeg_header(const std::string& b) {
  JpegHeader h;
  size_t i = 2;
  const auto u8 = [&](size_t k) { return int(static_cast<unsigned char>(b[k])); };
  while (i + 4 <= b.size() && u8(i) == 0xFF) {
    const int marker = u8(i + 1);
    const size_t len = size_t(u8(i + 2) << 8 | u8(i + 3));
    if (marker == 0xDB) {
      for (size_t p = i + 4; p < i + 2 + len; p += 65)
        h.first_quant.push_back(u8(p + 1));
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      h.baseline = marker == 0xC0;
      h.height = u8(i + 5) << 8 | u8(i + 6);
      h.width = u8(i + 7) << 8 | u8(i + 8);
      for (int c = 0; c < u8(i + 9); ++c)
        h.sampling.push_back(u8(i + 11 + size_t(c) * 3));
      break;
    }
    i += 2 + len;
  }
  return h;
}

} // namespace

TEST(LibraryEntry, AcceptsOnlyReadableRecordingsEndingInTavlio) {
  testenv::TempDir dir;
  make_entry(dir.path(), "Demo.tavlio");
  make_entry(dir.path(), "Demo.Tavlio");
  make_entry(dir.path(), "Demo.TAVLIO");
  make_entry(dir.path(), ".tavlio");
  make_entry(dir.path(), "My.demo.tavlio");
  make_entry(dir.path(), "Plain");
  make_entry(dir.path(), "Damaged.tavlio", 1'700'000'000, "{\"width\": ");
  make_entry(dir.path(), "Wrong type.tavlio", 1'700'000'000, "{\"width\": \"wide\"}");
  make_entry(dir.path(), std::string("Bad \xff name.tavlio"));
  fs::create_directories(dir / "No meta.tavlio");
  ASSERT_TRUE(base::write_file(dir / "No meta.tavlio" / "screen.mp4", "not checked"));
  ASSERT_TRUE(base::write_file(dir / "File.tavlio", meta_text()));
  fs::create_directories(dir / "Folder meta.tavlio" / "meta.json");
  ASSERT_EQ(mkfifo((dir / "Fifo.tavlio").c_str(), 0600), 0);
  fs::create_directories(dir / "Fifo meta.tavlio");
  ASSERT_EQ(mkfifo((dir / "Fifo meta.tavlio" / "meta.json").c_str(), 0600), 0);

  struct Case {
    std::string folder;
    std::optional<std::string> name;
  } cases[] = {
      {"Demo.tavlio", "Demo"},
      {"Demo.Tavlio", std::nullopt},
      {"Demo.TAVLIO", std::nullopt},
      {".tavlio", std::nullopt},
      {"My.demo.tavlio", "My.demo"},
      {"Plain", std::nullopt},
      {"Damaged.tavlio", std::nullopt},
      {"Wrong type.tavlio", std::nullopt},
      {"Bad \xff name.tavlio", "Bad \xEF\xBF\xBD name"},
      {"No meta.tavlio", std::nullopt},
      {"File.tavlio", std::nullopt},
      {"Folder meta.tavlio", std::nullopt},
      {"Fifo meta.tavlio", std::nullopt},
      {"Gone.tavlio", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = read_library_entry(dir / c.folder);
    ASSERT_EQ(entry.has_value(), c.name.has_value()) << c.folder;
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.name);
    EXPECT_EQ(entry->path, dir / c.folder);
    EXPECT_EQ(entry->meta.width, 1920u);
    EXPECT_EQ(system_clock::to_time_t(entry->modified), 1'700'000'000);
  }
  // The scan lists exactly the accepted ones.
  auto scanned = names_of(scan_library(dir.path()));
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned, (std::vector<std::string>{"Bad \xEF\xBF\xBD name", "Demo", "My.demo"}));
}

TEST(LibraryEntry, IncompleteRecordingsAreMarked) {
  testenv::TempDir dir;
  auto entry =
      read_library_entry(make_entry(dir.path(), "Crashed.tavlio", 1'700'000'000, meta_text(800, 600, false)));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->meta.complete);
  EXPECT_EQ(entry->meta.width, 800u);
}

// A recording killed before its first segment was listed says 0 s in its
// "meta.json"; its card shows what its files hold, skipped slots included
// (frames 10-39 and 70-99 of 120 are missing, and the first comes 0.1 s in).
TEST(LibraryEntry, AnIncompleteRecordingShowsTheLengthItsSegmentsHold) {
  testenv::TempDir dir;
  Meta meta;
  meta.app = "test";
  meta.width = 64;
  meta.height = 48;
  meta.fps = 30;
  meta.duration_us = 0;
  meta.audio = {{"system.wav", 48000, 2, 0}};
  meta.complete = false;
  const fs::path folder = make_entry(dir.path(), "Killed.tavlio", 1'700'000'000, serialize_meta(meta));
  auto made = testenv::run({"ffmpeg",
                            "-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=size=64x48:rate=30",
                            "-t",
                            "4",
                            "-vf",
                            "select='not(between(n,10,39))*not(between(n,70,99))',setpts=PTS+3",
                            "-fps_mode",
                            "passthrough",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "veryfast",
                            "-tune",
                            "zerolatency",
                            "-g",
                            "15",
                            "-movflags",
                            "frag_keyframe+empty_moov+delay_moov+default_base_moof",
                            (folder / "screen-000.mp4").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(testenv::run({"sox", "-n", "-r", "48000", "-c", "2", (folder / "system.wav").string(), "synth",
                          "5", "sine", "440"})
                .status,
            0);

  auto entry = read_library_entry(folder);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->meta.complete);
  EXPECT_EQ(entry->meta.duration_us, 4'000'000);
  // Half the slots hold frames: a length from the frame count would be 2 s.
  EXPECT_LE(entry->meta.frames, 60u);
  EXPECT_EQ(entry->meta.audio[0].frames, 4u * 48000);
  const auto scanned = scan_library(dir.path());
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].meta.duration_us, 4'000'000);
}

TEST(LibrarySort, OrdersAreStable) {
  const auto at = [](int64_t s) { return system_clock::from_time_t(s); };
  const auto list = [&] {
    // In listing order; two pairs share a time, two names differ only in case.
    return std::vector<LibraryEntry>{
        {"/l/b", "beta", {}, at(200)},  {"/l/A", "Alpha", {}, at(100)}, {"/l/B2", "Beta", {}, at(300)},
        {"/l/c", "café", {}, at(200)},  {"/l/E", "École", {}, at(50)},  {"/l/e", "école", {}, at(400)},
        {"/l/z", "zebra", {}, at(100)},
    };
  };
  struct Case {
    uint8_t sort;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"école", "Beta", "beta", "café", "Alpha", "zebra", "École"}},
      {1, {"École", "Alpha", "zebra", "beta", "café", "Beta", "école"}},
      {2, {"Alpha", "beta", "Beta", "café", "zebra", "École", "école"}},
      {7, {"Alpha", "beta", "Beta", "café", "zebra", "École", "école"}},
  };
  for (const auto& c : cases) {
    auto entries = list();
    sort_recordings(entries, c.sort);
    EXPECT_EQ(names_of(entries), c.names) << int(c.sort);
  }
  // After a scan's newest-first sort, names that compare equal stay newest first.
  auto entries = list();
  sort_recordings(entries, 0);
  sort_recordings(entries, 2);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"Alpha", "Beta", "beta", "café", "zebra", "école", "École"}));
}

TEST(LibraryScan, AFolderThatVanishesGivesAnEmptyListAndTheNextScanRecovers) {
  testenv::TempDir dir;
  const fs::path library = dir / "Recordings";
  make_entry(library, "One.tavlio", 100);
  make_entry(library, "Two.tavlio", 200);
  EXPECT_EQ(names_of(scan_library(library)), (std::vector<std::string>{"Two", "One"}));

  fs::remove_all(library);
  EXPECT_TRUE(scan_library(library).empty());
  // A file, or a FIFO, where the folder was: nothing blocks, nothing is listed.
  ASSERT_TRUE(base::write_file(library, "x"));
  EXPECT_TRUE(scan_library(library).empty());
  fs::remove(library);
  ASSERT_EQ(mkfifo(library.c_str(), 0600), 0);
  EXPECT_TRUE(scan_library(library).empty());
  fs::remove(library);

  make_entry(library, "Three.tavlio", 300);
  EXPECT_EQ(names_of(scan_library(library)), (std::vector<std::string>{"Three"}));
}

TEST(LibraryScan, ARecordingRemovedWhileScanningIsSkipped) {
  testenv::TempDir dir;
  for (int i = 0; i < 200; ++i)
    make_entry(dir.path(), fmt::format("R{:03}.tavlio", i), 1000 + i);
  // Another thread deletes recordings while the scan runs: whatever it sees
  // must be whole entries, and nothing may crash.
  std::thread remover([&] {
    for (int i = 0; i < 200; i += 2)
      fs::remove_all(dir / fmt::format("R{:03}.tavlio", i));
  });
  auto entries = scan_library(dir.path());
  remover.join();
  for (const auto& e : entries)
    EXPECT_EQ(e.meta.width, 1920u);
  EXPECT_GE(entries.size(), 100u);
  EXPECT_EQ(scan_library(dir.path()).size(), 100u);
}

TEST(Thumbnail, SizesAndTimes) {
  EXPECT_EQ(thumbnail_height(1920, 1080), 202u);
  EXPECT_EQ(thumbnail_height(100, 50), 180u);
  EXPECT_EQ(thumbnail_height(0, 50), 18000u);
  EXPECT_EQ(thumbnail_height(5000, 1), 1u);
  EXPECT_EQ(thumbnail_height(1, 4'000'000'000u), UINT32_MAX);
  EXPECT_EQ(thumbnail_time_us(4'500'000), 1'500'000);
  EXPECT_EQ(thumbnail_time_us(60'000'000), 2'000'000);
  EXPECT_EQ(thumbnail_time_us(0), 0);
  EXPECT_EQ(thumbnail_time_us(-9), 0);
}

TEST(Thumbnail, ScalingAveragesAreas) {
  // 4 x 1 to 2 x 1: each output is the mean of two inputs.
  RgbaImage row{4, 1, {0, 0, 0, 255, 100, 50, 10, 255, 200, 200, 200, 255, 250, 0, 100, 255}};
  auto half = scale_area_average(row, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{50, 25, 5, 255, 225, 100, 150, 255}));
  // 3 x 1 to 2 x 1: the middle pixel is shared half and half.
  RgbaImage three{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}};
  EXPECT_EQ(scale_area_average(three, 2, 1).pixels,
            (std::vector<uint8_t>{30, 30, 30, 255, 150, 150, 150, 255}));
  // A flat picture stays flat through an uneven ratio, up and down.
  RgbaImage flat{1920, 1080, {}};
  for (int i = 0; i < 1920 * 1080; ++i)
    flat.pixels.insert(flat.pixels.end(), {12, 200, 77, 255});
  auto small = scale_area_average(flat, 360, 202);
  ASSERT_EQ(small.pixels.size(), 360u * 202 * 4);
  for (size_t i = 0; i < small.pixels.size(); i += 4)
    ASSERT_EQ((std::vector<uint8_t>(small.pixels.begin() + i, small.pixels.begin() + i + 4)),
              (std::vector<uint8_t>{12, 200, 77, 255}));
  // Enlarging interpolates between neighbours: 2 x 1 to 4 x 1.
  RgbaImage two{2, 1, {0, 0, 0, 255, 200, 200, 200, 255}};
  auto wide = scale_area_average(two, 4, 1);
  EXPECT_EQ(wide.pixels[0], 0);
  EXPECT_EQ(wide.pixels[4], 50);
  EXPECT_EQ(wide.pixels[8], 150);
  EXPECT_EQ(wide.pixels[12], 200);
}

TEST(Thumbnail, MadeFromTheVideoRemadeWhenDamagedAndReturnedWhenItCannotBeStored) {
  testenv::TempDir dir;
  const fs::path folder = dir / "Synth.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 0.6));

  // A damaged stored picture is replaced by one made from the video.
  ASSERT_TRUE(base::write_file(folder / "thumb.jpg", "\xff\xd8\xff garbage"));
  auto image = load_thumbnail(folder);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 360u);
  EXPECT_EQ(image->height, 202u);
  auto bytes = base::read_file(folder / "thumb.jpg");
  ASSERT_TRUE(bytes);
  auto header = read_jpeg_header(*bytes);
  EXPECT_TRUE(header.baseline);
  EXPECT_EQ(header.width, 360);
  EXPECT_EQ(header.height, 202);
  EXPECT_EQ(header.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  EXPECT_EQ(header.first_quant, (std::vector<int>{8, 9}));
  // The stored file shows what the returned picture shows.
  auto stored = brennik_core::decode_image(*bytes);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->rgba.size(), image->pixels.size());
  double diff = 0;
  for (size_t i = 0; i < image->pixels.size(); ++i)
    diff += std::abs(int(stored->rgba[i]) - int(image->pixels[i]));
  EXPECT_LT(diff / double(image->pixels.size()), 4.0);

  // The picture is shown even when it cannot be stored (a full disk, a
  // read-only folder): here a folder stands where the temporary file goes.
  fs::remove(folder / "thumb.jpg");
  {
    testenv::FixedTempNames fixed;
    fs::create_directories(fixed.beside(folder / "thumb.jpg") / "x");
    auto again = load_thumbnail(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width, 360u);
    EXPECT_FALSE(fs::exists(folder / "thumb.jpg"));
    fs::remove_all(fixed.beside(folder / "thumb.jpg"));
  }

  // Links at the former temporary name and at "thumb.jpg" itself (dangling,
  // so the stored picture does not read): neither is written through.
  ASSERT_TRUE(base::write_file(dir / "victim", "keep"));
  fs::create_symlink(dir / "victim", folder / "thumb.jpg.tmp");
  fs::create_symlink(dir / "would-be", folder / "thumb.jpg");
  ASSERT_TRUE(load_thumbnail(folder));
  EXPECT_EQ(*base::read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "would-be"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "thumb.jpg")));
}

TEST(Thumbnail, AStoredPictureIsUsedWithoutTheVideo) {
  testenv::TempDir dir;
  const fs::path folder = make_entry(dir.path(), "Old.tavlio");
  // Any size is taken as stored; there is no video to open at all.
  brennik_core::Image picture{100, 50, std::vector<uint8_t>(100 * 50 * 4, 128)};
  auto jpeg = brennik_core::encode_jpeg(picture, 90);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(base::write_file(folder / "thumb.jpg", *jpeg));
  auto image = load_thumbnail(folder);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 100u);
  EXPECT_EQ(image->height, 50u);
  EXPECT_EQ(*base::read_file(folder / "thumb.jpg"), *jpeg);
  // Without a picture and without a video there is none.
  fs::remove(folder / "thumb.jpg");
  EXPECT_FALSE(load_thumbnail(folder));
}

TEST(ThumbnailCache, AsksOnceAnswersThroughTheLoaderAndForgets) {
  testenv::TempDir dir;
  const fs::path folder = make_entry(dir.path(), "Pic.tavlio");
  brennik_core::Image picture{40, 20, std::vector<uint8_t>(40 * 20 * 4, 200)};
  ASSERT_TRUE(base::write_file(folder / "thumb.jpg", *brennik_core::encode_jpeg(picture, 75)));
  const fs::path gone = dir / "Deleted.tavlio";

  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  std::vector<std::string> names;
  auto [loader, cache] = LibraryLoader::start(
      [&] {
        std::lock_guard g(lock);
        ++wakes;
        woken.notify_all();
      },
      [&](const std::string& name, RgbaImage image) {
        names.push_back(name);
        return memory_card_texture(name, std::move(image));
      });
  const auto wait_for = [&](int n) {
    std::unique_lock g(lock);
    return woken.wait_for(g, std::chrono::seconds(20), [&] { return wakes >= n; });
  };

  EXPECT_FALSE(cache.lookup(folder));
  EXPECT_FALSE(cache.lookup(folder)); // asked once only
  // A recording deleted between the scan and its picture: no picture.
  EXPECT_FALSE(cache.lookup(gone));
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(wakes, 2);
  cache.drain();
  auto texture = cache.lookup(folder);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width, 40u);
  EXPECT_EQ(names, (std::vector<std::string>{folder.string()}));
  EXPECT_FALSE(cache.lookup(gone));
  EXPECT_TRUE(cache.asked(gone));

  // Forgotten folders are asked for again; nothing else was.
  cache.forget(gone);
  EXPECT_FALSE(cache.asked(gone));
  EXPECT_FALSE(cache.lookup(gone));
  ASSERT_TRUE(wait_for(3));
  cache.drain();
  EXPECT_EQ(wakes, 3);
}

TEST(ThumbnailCache, TheLoaderStopsWhenItsOwnerGoesWithRequestsWaiting) {
  testenv::TempDir dir;
  auto [loader, cache] = LibraryLoader::start(nullptr);
  for (int i = 0; i < 1000; ++i)
    cache.lookup(dir / fmt::format("{}.tavlio", i));
  loader.reset(); // joins without serving the rest
  EXPECT_FALSE(cache.lookup(dir / "late.tavlio"));
  cache.drain();
}

TEST(ThumbnailCache, TheLoaderReturnsWhenTheCacheGoes) {
  auto [loader, cache] = LibraryLoader::start(nullptr);
  { ThumbnailCache gone = std::move(cache); }
  loader.reset();
  SUCCEED();
}

namespace {

// A read that does not return until the test lets it go, as a folder on a
// file system that stopped answering: every call for a path holding `stuck`
// waits for `release`.
struct HeldReads {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int calls = 0;   // for the stuck folder
  int waiting = 0; // of them, still held
  std::string stuck;

  explicit HeldReads(std::string stuck_name) : stuck(std::move(stuck_name)) {}
  ~HeldReads() { release(); }
  void hold_if_stuck(const fs::path& folder) {
    if (folder.filename().string() != stuck) return;
    std::unique_lock held(lock);
    ++calls;
    ++waiting;
    changed.notify_all();
    changed.wait(held, [&] { return released; });
    --waiting;
  }
  void release() {
    std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  }
  int stuck_calls() {
    std::lock_guard held(lock);
    return calls;
  }
};

} // namespace

TEST(LibraryListing, AFolderWhoseReadDoesNotReturnIsLeftToItsReadAndComesWhenItEnds) {
  testenv::TempDir dir;
  make_entry(dir.path(), "One.tavlio", 1'700'000'100);
  make_entry(dir.path(), "Stuck.tavlio", 1'700'000'200);
  make_entry(dir.path(), "Two.tavlio", 1'700'000'000);
  HeldReads reads("Stuck.tavlio");
  ListingOptions options;
  options.patience = std::chrono::milliseconds(20);
  options.read = [&](const fs::path& folder) {
    reads.hold_if_stuck(folder);
    return read_library_entry(folder);
  };

  LibraryListing listing = list_library(dir.path(), options);
  EXPECT_EQ(names_of(listing.entries), (std::vector<std::string>{"One", "Two"}));
  ASSERT_EQ(listing.late.size(), 1u);
  EXPECT_EQ(listing.late[0].path(), dir / "Stuck.tavlio");
  EXPECT_FALSE(listing.late[0].ended());

  // A later listing leaves the folder to the read under way.
  options.skip = {dir / "Stuck.tavlio"};
  LibraryListing again = list_library(dir.path(), options);
  EXPECT_EQ(names_of(again.entries), (std::vector<std::string>{"One", "Two"}));
  EXPECT_TRUE(again.late.empty());
  EXPECT_EQ(reads.stuck_calls(), 1);

  reads.release();
  auto late = listing.late[0].take();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->name, "Stuck");
  EXPECT_EQ(late->modified, system_clock::from_time_t(1'700'000'200));
}

TEST(LibraryListing, ManyStuckFoldersHoldOnlyThemselvesUpToTheLimit) {
  testenv::TempDir dir;
  // Every folder but "Fine" hangs; more of them than reads may run on at once.
  for (size_t i = 0; i < kMaxLateReads + 3; ++i)
    make_entry(dir.path(), fmt::format("Hang{}.tavlio", i));
  make_entry(dir.path(), "Fine.tavlio");
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  ListingOptions options;
  options.patience = std::chrono::milliseconds(10);
  options.read = [&](const fs::path& folder) {
    if (folder.filename().string().rfind("Hang", 0) == 0) {
      std::unique_lock held(lock);
      changed.wait(held, [&] { return released; });
    }
    return read_library_entry(folder);
  };
  LibraryListing listing = list_library(dir.path(), options);
  // Each read on its own thread, never more than the limit.
  EXPECT_LE(listing.late.size(), kMaxLateReads);
  EXPECT_GE(listing.late.size(), 1u);
  for (const LibraryEntry& e : listing.entries)
    EXPECT_EQ(e.name, "Fine");
  {
    std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  }
  for (LateEntry& late : listing.late)
    EXPECT_TRUE(late.take());
}

TEST(ThumbnailCache, APictureThatDoesNotComeHoldsBackNoOtherAndIsShownWhenItComes) {
  testenv::TempDir dir;
  const fs::path stuck = make_entry(dir.path(), "Stuck.tavlio");
  const fs::path fine = make_entry(dir.path(), "Fine.tavlio");
  HeldReads reads("Stuck.tavlio");
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  auto [loader, cache] = LibraryLoader::start(
      [&] {
        std::lock_guard g(lock);
        ++wakes;
        woken.notify_all();
      },
      memory_card_texture,
      [&](const fs::path& folder) -> std::optional<RgbaImage> {
        reads.hold_if_stuck(folder);
        return RgbaImage{8, 4, std::vector<uint8_t>(8 * 4 * 4, 90)};
      },
      std::chrono::milliseconds(20));
  const auto until = [&](const std::function<bool()>& state) {
    for (;;) {
      cache.drain();
      if (state()) return true;
      std::unique_lock g(lock);
      const int seen = wakes;
      if (!woken.wait_for(g, std::chrono::seconds(int(testenv::kHangSeconds)), [&] { return wakes > seen; }))
        return false;
    }
  };

  EXPECT_FALSE(cache.lookup(stuck));
  EXPECT_FALSE(cache.lookup(fine));
  // The stuck folder is answered "none yet", the next one with its picture.
  ASSERT_TRUE(until([&] { return cache.lookup(fine) != nullptr; }));
  EXPECT_EQ(cache.waiting(), 0u);
  EXPECT_FALSE(cache.lookup(stuck));

  reads.release();
  ASSERT_TRUE(until([&] { return cache.lookup(stuck) != nullptr; }));
  EXPECT_EQ(cache.lookup(stuck)->width, 8u);
}
