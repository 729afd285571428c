// The GIF writer, read back with giflib's decoder.
#include "compose/scene.h"
#include "export/export.h"
#include "export/gif_lzw.h"
#include "export/gif_quantize.h"
#include "export/gifenc.h"
#include "export_fixtures.h"
#include "render/renderer.h"
#include "testenv.h"

#include "fileio.h"
#include <gif_lib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavlio;

struct ReadImage {
  int left, top, width, height;
  int delay;
  int transparent; // index or -1
  std::vector<uint8_t> indices;
  std::vector<GifColorType> palette; // its own or else the global table
  bool local_palette;
};

struct ReadGif {
  int width = 0, height = 0;
  std::optional<int> loop_count;
  std::vector<ReadImage> images;
};

ReadGif read_gif(const std::filesystem::path& path) {
  ReadGif out;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr) << GifErrorString(error);
  if (!gif) return out;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& s = gif->SavedImages[i];
    for (int e = 0; e + 1 < s.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = s.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
          std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
        const ExtensionBlock& sub = s.ExtensionBlocks[e + 1];
        out.loop_count = sub.Bytes[1] | sub.Bytes[2] << 8;
      }
    }
    GraphicsControlBlock gcb{};
    EXPECT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
    ReadImage image{s.ImageDesc.Left,
                    s.ImageDesc.Top,
                    s.ImageDesc.Width,
                    s.ImageDesc.Height,
                    gcb.DelayTime,
                    gcb.TransparentColor,
                    {},
                    {},
                    false};
    EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT);
    image.indices.assign(s.RasterBits, s.RasterBits + size_t(s.ImageDesc.Width) * s.ImageDesc.Height);
    image.local_palette = s.ImageDesc.ColorMap != nullptr;
    if (const ColorMapObject* map = image.local_palette ? s.ImageDesc.ColorMap : gif->SColorMap)
      image.palette.assign(map->Colors, map->Colors + map->ColorCount);
    out.images.push_back(std::move(image));
  }
  DGifCloseFile(gif, &error);
  return out;
}

// What a viewer shows after each image: images drawn over each other, the
// transparent index leaving the pixel below.
std::vector<std::vector<uint8_t>> composite(const ReadGif& gif) {
  std::vector<std::vector<uint8_t>> shown;
  std::vector<uint8_t> canvas(size_t(gif.width) * gif.height * 3, 0);
  for (const ReadImage& image : gif.images) {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        int index = image.indices[size_t(y) * image.width + x];
        if (index == image.transparent) continue;
        const GifColorType& c = image.palette[size_t(index)];
        uint8_t* p = &canvas[(size_t(image.top + y) * gif.width + image.left + x) * 3];
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
      }
    shown.push_back(canvas);
  }
  return shown;
}

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (size_t k = 0; k < bgra.size(); k += 4) {
    bgra[k] = b;
    bgra[k + 1] = g;
    bgra[k + 2] = r;
    bgra[k + 3] = 255;
  }
  return bgra;
}

void set_pixel(std::vector<uint8_t>& bgra, uint32_t w, uint32_t x, uint32_t y, uint8_t r, uint8_t g,
               uint8_t b) {
  uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

// A smooth picture with thousands of colours, shifted by `phase`.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h, int phase) {
  std::vector<uint8_t> bgra(size_t(w) * h * 4, 255);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      set_pixel(bgra, w, x, y, uint8_t((x * 255 / w + phase) % 256), uint8_t(y * 255 / h),
                uint8_t(160 - x * 64 / w));
  return bgra;
}

TEST(GifWriter, WritesLoopingFileWithChangedRectanglesAndCarriedDelays) {
  testenv::TempDir dir;
  const auto path = dir / "a.gif";
  auto writer = GifWriter::create(path, 64, 48);
  ASSERT_TRUE(writer) << writer.error().line();
  auto frame = solid(64, 48, 10, 20, 30);
  ASSERT_TRUE(writer->add_frame(frame, 20));
  set_pixel(frame, 64, 17, 9, 200, 0, 0); // one pixel changes
  ASSERT_TRUE(writer->add_frame(frame, 20));
  ASSERT_TRUE(writer->add_frame(frame, 20)); // unchanged: lengthens the one before
  set_pixel(frame, 64, 3, 40, 0, 200, 0);
  set_pixel(frame, 64, 50, 30, 0, 0, 200); // two pixels far apart: one box, the rest transparent
  ASSERT_TRUE(writer->add_frame(frame, 20));
  ASSERT_TRUE(writer->finish());

  std::string bytes = base::read_file(path).value();
  EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
  EXPECT_EQ(bytes.back(), ';');
  ReadGif gif = read_gif(path);
  EXPECT_EQ(gif.width, 64);
  EXPECT_EQ(gif.height, 48);
  EXPECT_EQ(gif.loop_count, 0);
  ASSERT_EQ(gif.images.size(), 3u);
  const ReadImage& first = gif.images[0];
  EXPECT_EQ(std::tie(first.left, first.top, first.width, first.height), std::make_tuple(0, 0, 64, 48));
  EXPECT_EQ(first.transparent, NO_TRANSPARENT_COLOR);
  EXPECT_FALSE(first.local_palette); // its palette is the global table
  EXPECT_EQ(first.delay, 5);
  const ReadImage& dot = gif.images[1];
  EXPECT_EQ(std::tie(dot.left, dot.top, dot.width, dot.height), std::make_tuple(17, 9, 1, 1));
  EXPECT_EQ(dot.delay, 10);
  // A colour the first frame lacks: a table of its own, only as big as its
  // one colour needs.
  EXPECT_TRUE(dot.local_palette);
  EXPECT_EQ(dot.palette.size(), 2u);
  const ReadImage& box = gif.images[2];
  EXPECT_EQ(std::tie(box.left, box.top, box.width, box.height), std::make_tuple(3, 30, 48, 11));
  EXPECT_EQ(box.palette.size(), 4u); // two colours and the transparent one
  EXPECT_EQ(box.transparent, 3);
  EXPECT_EQ(box.delay, 5);
  auto shown = composite(gif);
  std::vector<uint8_t> expected;
  for (size_t k = 0; k < frame.size(); k += 4)
    expected.insert(expected.end(), {frame[k + 2], frame[k + 1], frame[k]});
  EXPECT_EQ(shown.back(), expected);
}

TEST(GifWriter, DelaysKeepTheirSumExact) {
  struct Case {
    uint32_t fps;
    std::vector<bool> changes; // per frame after the first: does the picture change
    std::vector<int> delays;
  };
  std::vector<bool> three_seconds_still(60, false);
  three_seconds_still[0] = true;
  std::vector<Case> cases = {
      {15, {true, true, true, true, true}, {7, 6, 7, 7, 6, 7}},
      {20, three_seconds_still, {5, 300}},
      {60, {false, false}, {5}},      // 3 x 1.67 cs on one frame
      {100, {true, true}, {2, 2, 2}}, // at least 2 cs each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fps << " fps");
    testenv::TempDir dir;
    auto writer = GifWriter::create(dir / "d.gif", 8, 8);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_frame(solid(8, 8, 0, 0, 0), c.fps));
    uint8_t level = 0;
    for (bool change : c.changes) {
      if (change) level = uint8_t(level + 40);
      ASSERT_TRUE(writer->add_frame(solid(8, 8, level, level, level), c.fps));
    }
    ASSERT_TRUE(writer->finish());
    std::vector<int> delays;
    for (const auto& image : read_gif(dir / "d.gif").images)
      delays.push_back(image.delay);
    EXPECT_EQ(delays, c.delays);
  }
}

TEST(GifWriter, ChangeThresholdIsSumOfChannelDifferences) {
  struct Case {
    int dr, dg, db;
    size_t images;
  };
  for (const Case& c : {Case{2, 2, 2, 1}, Case{3, 2, 2, 2}, Case{-7, 0, 0, 2}, Case{0, -6, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.dr << "," << c.dg << "," << c.db);
    testenv::TempDir dir;
    auto writer = GifWriter::create(dir / "t.gif", 4, 4);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_frame(solid(4, 4, 100, 100, 100), 10));
    ASSERT_TRUE(
        writer->add_frame(solid(4, 4, uint8_t(100 + c.dr), uint8_t(100 + c.dg), uint8_t(100 + c.db)), 10));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(read_gif(dir / "t.gif").images.size(), c.images);
  }
}

TEST(GifQuantizer, KeepsUpTo255ExactColoursThenLearnsAPalette) {
  auto distinct = [](int colours) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < colours; ++i)
      rgba.insert(rgba.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 255});
    return rgba;
  };
  IndexedFrame exact = quantize_gif_frame(distinct(255), 255, 1, 0, 0);
  EXPECT_FALSE(exact.transparent);
  for (int i = 0; i < 255; ++i) {
    ASSERT_EQ(exact.indices[size_t(i)], i); // order of first appearance
    EXPECT_EQ(exact.palette[size_t(i) * 3], i);
    EXPECT_EQ(exact.palette[size_t(i) * 3 + 1], 255 - i);
  }
  EXPECT_EQ(exact.palette[255 * 3], 0); // padding

  // One colour more and the frame goes through the network: close colours,
  // no longer the exact list.
  std::vector<uint8_t> ramp;
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < 40; ++k)
      ramp.insert(ramp.end(), {uint8_t(i), uint8_t(255 - i), 128, 255});
  IndexedFrame learnt = quantize_gif_frame(ramp, 256, 40, 0, 0);
  double error = 0;
  bool exact_list = true;
  for (size_t k = 0; k < learnt.indices.size(); ++k) {
    uint8_t index = learnt.indices[k];
    ASSERT_LT(index, 255);
    const uint8_t* p = &learnt.palette[size_t(index) * 3];
    const uint8_t* want = &ramp[k * 4];
    error += std::abs(p[0] - want[0]) + std::abs(p[1] - want[1]) + std::abs(p[2] - want[2]);
    exact_list &= index == k / 40 && p[0] == want[0];
  }
  EXPECT_FALSE(exact_list);
  EXPECT_LT(error / double(learnt.indices.size() * 3), 2.0);

  // Transparent pixels take index 255 and set the flag.
  std::vector<uint8_t> holes = {1, 2, 3, 255, 0, 0, 0, 0, 1, 2, 3, 255};
  IndexedFrame holed = quantize_gif_frame(holes, 3, 1, 5, 6);
  EXPECT_TRUE(holed.transparent);
  EXPECT_EQ(holed.indices, (std::vector<uint8_t>{0, 255, 0}));
  EXPECT_EQ(std::make_pair(holed.left, holed.top), std::make_pair(uint16_t(5), uint16_t(6)));
}

TEST(GifQuantizer, NeuQuantFindsTheColoursOfAPicture) {
  // Four flat colours in unequal amounts, plus noise so that there are far
  // more than 255 distinct values.
  const uint8_t colours[4][3] = {{250, 10, 10}, {10, 240, 20}, {20, 20, 230}, {128, 128, 128}};
  std::vector<uint8_t> rgba;
  for (int k = 0; k < 40000; ++k) {
    const uint8_t* c = colours[(k / 97) % 4];
    int noise = (k * 7919) % 5 - 2;
    rgba.insert(rgba.end(), {uint8_t(c[0] + noise), uint8_t(c[1] + noise), uint8_t(c[2] - noise), 255});
  }
  NeuQuant net = NeuQuant::learn(rgba, 255, 10);
  ASSERT_EQ(net.size(), 255);
  for (const auto& c : colours) {
    const auto& p = net.colour(net.nearest(c[0], c[1], c[2], 255));
    EXPECT_LE(std::abs(p[0] - c[0]) + std::abs(p[1] - c[1]) + std::abs(p[2] - c[2]), 12);
  }
}

TEST(GifWriter, ViewerSeesEveryFrameWithinQuantizationError) {
  testenv::TempDir dir;
  const uint32_t w = 192, h = 128;
  auto writer = GifWriter::create(dir / "g.gif", w, h);
  ASSERT_TRUE(writer);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 6; ++i) {
    auto f = gradient(w, h, i * 9);
    for (uint32_t y = 10; y < 20; ++y) // a box of one colour moving over it
      for (uint32_t x = uint32_t(10 * i); x < uint32_t(10 * i + 12); ++x)
        set_pixel(f, w, x, y, 255, 255, 0);
    frames.push_back(f);
    ASSERT_TRUE(writer->add_frame(f, 10));
  }
  ASSERT_TRUE(writer->finish());
  ReadGif gif = read_gif(dir / "g.gif");
  auto shown = composite(gif);
  ASSERT_EQ(shown.size(), frames.size()); // every frame changed
  for (size_t i = 0; i < frames.size(); ++i) {
    double sum = 0;
    for (size_t k = 0, j = 0; k < frames[i].size(); k += 4, j += 3)
      sum += std::abs(frames[i][k + 2] - shown[i][j]) + std::abs(frames[i][k + 1] - shown[i][j + 1]) +
             std::abs(frames[i][k] - shown[i][j + 2]);
    // 255 colours over this colour volume leave about 4 to 5 per channel.
    EXPECT_LT(sum / double(w * h * 3), 6.0) << "frame " << i;
  }
}

TEST(GifWriter, ReportsAFullDisk) {
  // A device is never replaced by a file: refused before anything is written.
  auto refused = GifWriter::create("/dev/full", 200, 200);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().line().find("/dev/full exists and is not a regular file"), std::string::npos);
  // Handed a descriptor on a full disk, the writes fail with the system's reason.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writer = GifWriter::create(base::OutputFile::borrowed(fd, "/dev/full"), 200, 200);
  ::close(fd);
  ASSERT_TRUE(writer) << writer.error().line();
  base::Status status;
  for (int i = 0; i < 20 && status; ++i)
    status = writer->add_frame(gradient(200, 200, i * 13), 20);
  if (status) status = writer->finish();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().line().find("No space left on device"), std::string::npos)
      << status.error().line();
}

TEST(GifWriter, WithoutFramesStillWritesAValidFile) {
  // The header waits for the first frame's palette; finishing first must
  // still give a whole file.
  testenv::TempDir dir;
  auto writer = GifWriter::create(dir / "e.gif", 30, 20);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->finish());
  std::string bytes = base::read_file(dir / "e.gif").value();
  EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
  EXPECT_EQ(bytes.back(), ';');
  // giflib's whole-file reader refuses a file without images, so read the
  // screen descriptor alone.
  int error = 0;
  GifFileType* gif = DGifOpenFileName((dir / "e.gif").c_str(), &error);
  ASSERT_NE(gif, nullptr) << GifErrorString(error);
  EXPECT_EQ(std::make_pair(gif->SWidth, gif->SHeight), std::make_pair(30, 20));
  ASSERT_NE(gif->SColorMap, nullptr);
  EXPECT_EQ(gif->SColorMap->ColorCount, 2);
  DGifCloseFile(gif, &error);
}

TEST(GifWriter, FailsToCreateInAMissingFolder) {
  testenv::TempDir dir;
  auto writer = GifWriter::create(dir / "missing" / "x.gif", 10, 10);
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().line().find("No such file"), std::string::npos) << writer.error().line();
}

std::vector<uint8_t> to_rgb(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> rgb;
  for (size_t k = 0; k < bgra.size(); k += 4)
    rgb.insert(rgb.end(), {bgra[k + 2], bgra[k + 1], bgra[k]});
  return rgb;
}

// Mean absolute difference per channel of a BGRA picture and an RGB one.
double mean_difference_rgb(const std::vector<uint8_t>& bgra, const std::vector<uint8_t>& rgb) {
  double sum = 0;
  for (size_t k = 0, j = 0; k < bgra.size(); k += 4, j += 3)
    sum +=
        std::abs(bgra[k + 2] - rgb[j]) + std::abs(bgra[k + 1] - rgb[j + 1]) + std::abs(bgra[k] - rgb[j + 2]);
  return sum / double(bgra.size() / 4 * 3);
}

void fill(std::vector<uint8_t>& bgra, uint32_t w, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
          uint8_t r, uint8_t g, uint8_t b) {
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x)
      set_pixel(bgra, w, x, y, r, g, b);
}

// Frames that take every path of the writer: a first frame and later ones
// with more than 255 colours, boxes that reuse a palette, unchanged frames,
// single pixels and a picture going back.
std::vector<std::vector<uint8_t>> varied_frames(uint32_t w, uint32_t h) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 16; ++i) {
    auto f = gradient(w, h, i < 6 ? i * 7 : 35);
    fill(f, w, uint32_t(12 * i), 40, uint32_t(12 * i + 30), 70, 255, 255, 0);
    if (i >= 10) set_pixel(f, w, uint32_t(i * 9), h - 2, 0, 0, 255);
    frames.push_back(f);
    if (i % 4 == 3) frames.push_back(f); // unchanged
  }
  frames.push_back(frames.front());
  // A burst of one-pixel changes: quick to index, so images queue up for
  // the file.
  for (uint32_t i = 0; i < 150; ++i) {
    auto f = frames.back();
    set_pixel(f, w, (i * 37) % w, (i * 11) % h, uint8_t(i), 0, uint8_t(255 - i));
    frames.push_back(f);
  }
  return frames;
}

TEST(GifWriter, ParallelWriterWritesTheSameBytesAsTheSequentialOne) {
  // 15 fps leaves a remainder in every delay, so frame order shows in them.
  testenv::TempDir dir;
  const uint32_t w = 320, h = 240;
  const auto frames = varied_frames(w, h);
  uint64_t written[2] = {};
  for (GifThreads threads : {GifThreads::Sequential, GifThreads::Parallel}) {
    const int k = threads == GifThreads::Parallel;
    auto writer = GifWriter::create(dir / (k ? "parallel.gif" : "sequential.gif"), w, h, threads);
    ASSERT_TRUE(writer);
    for (const auto& f : frames)
      ASSERT_TRUE(writer->add_frame(f, 15));
    ASSERT_TRUE(writer->finish());
    written[k] = writer->written();
  }
  const std::string sequential = base::read_file(dir / "sequential.gif").value();
  const std::string parallel = base::read_file(dir / "parallel.gif").value();
  EXPECT_TRUE(sequential == parallel) << sequential.size() << " vs " << parallel.size() << " bytes";
  ReadGif gif = read_gif(dir / "parallel.gif");
  EXPECT_EQ(written[0], gif.images.size());
  EXPECT_EQ(written[1], gif.images.size());
  EXPECT_GE(gif.images.size(), 160u);
  int total = 0;
  for (const auto& image : gif.images)
    total += image.delay;
  EXPECT_EQ(total, int(std::lround(double(frames.size()) * 100.0 / 15.0)));
}

TEST(GifWriter, ReportsADiskFillingUpPartWay) {
  // A file size limit makes a write fail with EFBIG once some frames are in
  // the file; the writer must answer with that error, whichever thread did
  // the writing, and never hang or count the lost images. The signal such a
  // write raises is ignored here as the program ignores it at its start (the
  // export verb's own full-disk test shows that).
  signal(SIGXFSZ, SIG_IGN);
  for (GifThreads threads : {GifThreads::Parallel, GifThreads::Sequential}) {
    SCOPED_TRACE(threads == GifThreads::Parallel ? "parallel" : "sequential");
    testenv::TempDir dir;
    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limit = unlimited;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto writer = GifWriter::create(dir / "f.gif", 200, 200, threads);
    ASSERT_TRUE(writer);
    base::Status status;
    int accepted = 0;
    for (; accepted < 60 && status; ++accepted)
      status = writer->add_frame(gradient(200, 200, accepted * 13), 20);
    if (status) status = writer->finish();
    setrlimit(RLIMIT_FSIZE, &unlimited);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().line().find("File too large"), std::string::npos) << status.error().line();
    EXPECT_GT(accepted, 2); // the first images did fit
    EXPECT_LT(writer->written(), uint64_t(accepted));
    // Once failed, the writer keeps saying so.
    auto again = writer->add_frame(gradient(200, 200, 99), 20);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().line().find("File too large"), std::string::npos) << again.error().line();
  }
}

TEST(GifWriter, AnAbandonedWriterStopsWithImagesQueued) {
  // An export that ends early drops the writer without finishing it.
  testenv::TempDir dir;
  const auto frames = varied_frames(320, 240);
  {
    auto writer = GifWriter::create(dir / "x.gif", 320, 240);
    ASSERT_TRUE(writer);
    for (const auto& f : frames)
      ASSERT_TRUE(writer->add_frame(f, 20));
  }
  // Dropped unfinished, it leaves neither a partial GIF nor its temporary.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(GifWriter, ReusedPalettesShowTheRightColoursAndChangesBack) {
  // Four stripes give the first frame's palette (the global table); later
  // frames repaint a square with those colours, a new one and back again.
  const uint32_t w = 40, h = 32;
  auto frame = solid(w, h, 0, 0, 0);
  const uint8_t stripes[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {240, 240, 240}};
  for (int i = 0; i < 4; ++i)
    fill(frame, w, uint32_t(i * 10), 0, uint32_t(i * 10 + 10), h, stripes[i][0], stripes[i][1],
         stripes[i][2]);
  struct Step {
    uint8_t r, g, b;
    bool local; // needs a table of its own
  };
  const std::vector<Step> steps = {
      {30, 30, 200, false}, // a colour of the global table
      {200, 30, 30, false}, // back to what the square first showed
      {250, 200, 0, true},  // new: a table of its own
      {30, 200, 30, false}, // the global table again
      {250, 200, 0, true},  // the previous table's colour: that table once more
  };
  testenv::TempDir dir;
  auto writer = GifWriter::create(dir / "r.gif", w, h);
  ASSERT_TRUE(writer);
  std::vector<std::vector<uint8_t>> frames = {frame};
  ASSERT_TRUE(writer->add_frame(frame, 10));
  for (const Step& step : steps) {
    fill(frame, w, 4, 8, 16, 20, step.r, step.g, step.b); // over the first two stripes
    frames.push_back(frame);
    ASSERT_TRUE(writer->add_frame(frame, 10));
  }
  ASSERT_TRUE(writer->finish());
  ReadGif gif = read_gif(dir / "r.gif");
  auto shown = composite(gif);
  ASSERT_EQ(shown.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(shown[i], to_rgb(frames[i])) << "frame " << i;
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(gif.images[i + 1].local_palette, steps[i].local) << "frame " << i + 1;
}

// giflib keeps a copy of the last local table and drops it, unfreed, when
// the next image brings none: going back to the global table must free it.
TEST(GifWriter, GoingBackToTheGlobalTableLeaksNothing) {
  const uint32_t w = 16, h = 16;
  auto write = [&](const std::filesystem::path& path, int switches) {
    auto frame = solid(w, h, 30, 30, 200);
    auto writer = GifWriter::create(path, w, h, GifThreads::Sequential);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_frame(frame, 10));
    for (int i = 0; i < switches; ++i) {
      // A new colour needs a table of its own; the first one is the global's.
      const bool local = i % 2 == 0;
      fill(frame, w, 4, 4, 12, 12, local ? 250 : 30, local ? 200 : 30, local ? 0 : 200);
      ASSERT_TRUE(writer->add_frame(frame, 10));
    }
    ASSERT_TRUE(writer->finish());
  };
  testenv::TempDir dir;
  write(dir / "warm.gif", 20); // first-use allocations out of the way
  const size_t before = mallinfo2().uordblks;
  write(dir / "g.gif", 4000);
  const size_t after = mallinfo2().uordblks;
  // 2000 lost tables would hold about 2000 * 80 bytes. (Under AddressSanitizer
  // this reads no growth at all, and its leak check at exit does the work.)
  EXPECT_LT(after, before + 32 * 1024) << "heap grew by " << after - before << " bytes";
  ReadGif gif = read_gif(dir / "g.gif");
  ASSERT_EQ(gif.images.size(), 4001u);
  EXPECT_TRUE(gif.images[1].local_palette);
  EXPECT_FALSE(gif.images[2].local_palette);
}

TEST(GifWriter, StillPictureSettlesAndSlowDriftStillShows) {
  // Thousands of colours: the palette is a little off for many pixels, which
  // must not count as a change in every following frame. Pixels far off get
  // a few small corrections, then nothing more is written.
  const uint32_t w = 160, h = 96;
  auto picture = gradient(w, h, 0);
  fill(picture, w, 70, 40, 73, 43, 255, 0, 0); // too few pixels for the first palette
  testenv::TempDir dir;
  {
    auto writer = GifWriter::create(dir / "s.gif", w, h);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(writer->add_frame(picture, 10));
    ASSERT_TRUE(writer->finish());
  }
  ReadGif still = read_gif(dir / "s.gif");
  ASSERT_GE(still.images.size(), 1u);
  EXPECT_LE(still.images.size(), 4u);
  int total = 0;
  for (size_t i = 0; i < still.images.size(); ++i) {
    const ReadImage& image = still.images[i];
    total += image.delay;
    if (i == 0) continue;
    size_t written = 0;
    for (uint8_t index : image.indices)
      written += index != image.transparent;
    EXPECT_LT(written, w * h / 20) << "image " << i;
  }
  EXPECT_EQ(total, 100);
  EXPECT_GE(still.images.back().delay, 60); // settled well before the end
  auto shown = composite(still).back();
  EXPECT_LT(mean_difference_rgb(picture, shown), 6.0); // as for the moving gradient
  const uint8_t* dot = &shown[(size_t(41) * w + 71) * 3];
  EXPECT_LE(std::abs(dot[0] - 255) + dot[1] + dot[2], 12)
      << int(dot[0]) << "," << int(dot[1]) << "," << int(dot[2]);

  // A square creeping 2 per channel a frame: no single step is a change,
  // two steps are.
  auto frame = solid(w, h, 60, 60, 60);
  auto writer = GifWriter::create(dir / "c.gif", w, h);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_frame(frame, 10));
  for (int step = 1; step <= 8; ++step) {
    fill(frame, w, 20, 20, 40, 40, uint8_t(60 + 2 * step), uint8_t(60 + 2 * step), uint8_t(60 + 2 * step));
    ASSERT_TRUE(writer->add_frame(frame, 10));
  }
  ASSERT_TRUE(writer->finish());
  ReadGif creep = read_gif(dir / "c.gif");
  std::vector<int> delays;
  for (size_t i = 0; i < creep.images.size(); ++i) {
    const ReadImage& image = creep.images[i];
    delays.push_back(image.delay);
    if (i == 0) continue;
    EXPECT_EQ(std::tie(image.left, image.top, image.width, image.height), std::make_tuple(20, 20, 20, 20));
  }
  EXPECT_EQ(delays, (std::vector<int>{20, 20, 20, 20, 10})); // written at +4, +8, +12, +16 per channel
  EXPECT_EQ(composite(creep).back(), to_rgb(frame));
}

// Frames that stand still are not drawn again: the writer is handed the
// last picture once more and lengthens its delay. The zoom that follows must
// still show, frame by frame, at the right times.
TEST(Export, GifStillStretchesKeepTheirTimeAndTheChangeAfterThemShows) {
  testenv::TempDir dir;
  export_test::RecordingSpec spec;
  spec.pattern = export_test::Pattern::Still;
  spec.frames = 30; // 1 s
  spec.mic = false;
  auto recording = export_test::make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  Edit edit = export_test::plain_edit();
  edit.zooms.push_back(Zoom{Span{500'000, 1'000'000}, 2.0f, Point{60, 50}, false});
  ExportOptions options{dir / "z.gif", 180, 20, 1.0f, true};
  auto result = export_recording(recording, edit, options, keep_going);
  ASSERT_TRUE(result) << result.error().line();

  const ReadGif gif = read_gif(options.out);
  ASSERT_EQ(gif.width, 320);
  const auto shown = composite(gif);
  const Scene scene = Scene::build(recording, edit, 180, 20);
  const uint64_t n = export_frame_count(scene.time_map.duration, 20);
  ASSERT_EQ(n, 20u);
  ASSERT_TRUE(render::create_render_device());
  auto renderer = render::Renderer::create(spec.width, spec.height, recording->cursors);
  ASSERT_TRUE(renderer) << renderer.error().line();
  ASSERT_TRUE(renderer->upload_source(export_test::picture(spec, 0)));
  std::vector<uint8_t> first, expected;
  size_t image = 0;
  int image_end = gif.images.empty() ? 0 : gif.images[0].delay; // centiseconds
  for (uint64_t k = 0; k < n; ++k) {
    const int at = int(k) * 5; // frame k's start, in centiseconds
    while (image + 1 < gif.images.size() && image_end <= at)
      image_end += gif.images[++image].delay;
    ASSERT_TRUE(renderer->render(scene.frame_plan(export_frame_time(k, 20))));
    auto slot = renderer->start_readback();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(renderer->finish_readback(*slot, expected));
    if (k == 0) first = expected;
    double difference = 0;
    for (size_t p = 0; p < size_t(320) * 180; ++p)
      for (int c = 0; c < 3; ++c)
        difference += std::abs(int(shown[image][p * 3 + c]) - int(expected[p * 4 + 2 - c]));
    EXPECT_LT(difference / (320.0 * 180 * 3), 2.0) << "frame " << k << " (image " << image << ")";
  }
  EXPECT_EQ(image_end, 100); // the delays add up to the second
  size_t moved = 0;          // pixels the zoom changed clearly: without them the check above proves little
  for (size_t p = 0; p < first.size(); p += 4)
    moved += std::abs(int(first[p]) - int(expected[p])) + std::abs(int(first[p + 1]) - int(expected[p + 1])) +
                 std::abs(int(first[p + 2]) - int(expected[p + 2])) >
             48;
  EXPECT_GT(moved, 500u);
}
// Image data written through giflib's raw-code calls and read back with its
// decoder: the codes must survive full dictionaries (cleared and begun
// again), stretches begun afresh, and every code size.
TEST(GifLzw, DecodesBackToTheIndicesAtEveryCodeSize) {
  struct Case {
    int code_size;
    uint32_t width, height;
    size_t stretch;
    bool noisy; // random indices; else long runs
  };
  const std::vector<Case> cases = {
      {8, 640, 360, SIZE_MAX, true}, // some 200,000 codes: dozens of full dictionaries
      {8, 640, 360, 5000, true},     // a fresh dictionary every 5,000 pixels
      {8, 512, 512, SIZE_MAX, false}, {2, 300, 200, 777, true},
      {3, 300, 200, 1, false}, // a stretch per pixel
      {5, 1, 1, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code_size << " bits, stretch " << c.stretch);
    const size_t n = size_t(c.width) * c.height;
    std::vector<uint8_t> indices(n);
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      indices[i] = c.noisy ? uint8_t((seed >> 16) % (1u << c.code_size)) : uint8_t((i / 37 + i / 4099) % 5);
    }
    const std::vector<uint8_t> blocks = encode_gif_lzw(indices, c.code_size, c.stretch);
    for (size_t at = 0; at < blocks.size(); at += size_t(blocks[at]) + 1)
      ASSERT_GT(blocks[at], 0) << "an empty block would end the image";

    testenv::TempDir dir;
    const auto path = dir / "raw.gif";
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    std::vector<GifColorType> colours(size_t(1) << std::max(c.code_size, 1));
    ColorMapObject* map = GifMakeMapObject(int(colours.size()), colours.data());
    ASSERT_EQ(EGifPutScreenDesc(gif, int(c.width), int(c.height), c.code_size, 0, map), GIF_OK);
    GifFreeMapObject(map);
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    ASSERT_EQ(
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, extension)), extension),
        GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, int(c.width), int(c.height), false, nullptr), GIF_OK);
    for (size_t at = 0; at < blocks.size(); at += size_t(blocks[at]) + 1)
      ASSERT_EQ(EGifPutCodeNext(gif, &blocks[at]), GIF_OK);
    ASSERT_EQ(EGifPutCodeNext(gif, nullptr), GIF_OK);
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);

    const ReadGif back = read_gif(path);
    ASSERT_EQ(back.images.size(), 1u);
    EXPECT_TRUE(back.images[0].indices == indices);
  }
}

// Dense "text" of 50 greys scrolling a row a frame between flat areas: LZW
// may show a text pixel in a neighbouring grey when that continues a
// string, but flat areas, where such an error would show, stay exact, and
// nothing drifts far from its source.
TEST(GifWriter, TextMayBeShownALittleOffButFlatAreasStayExact) {
  const uint32_t w = 240, h = 120;
  auto text = [](uint32_t x, uint32_t y) {
    uint32_t v = (x * 73856093u) ^ (y * 19349663u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return uint8_t(20 + (v % 50) * 3);
  };
  auto flat = [](uint32_t x, uint32_t y) { return x < 40 || (y >= 50 && y < 70); };
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t k = 0; k < 8; ++k) {
    std::vector<uint8_t> f = solid(w, h, 0, 0, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t g = text(x, y + k);
        set_pixel(f, w, x, y, g, g, uint8_t(g + 5));
      }
    fill(f, w, 0, 0, 40, h, 200, 60, 60);
    fill(f, w, 40, 50, w, 70, 30, 90, 200);
    frames.push_back(std::move(f));
  }
  testenv::TempDir dir;
  auto writer = GifWriter::create(dir / "text.gif", w, h);
  ASSERT_TRUE(writer);
  for (const auto& f : frames)
    ASSERT_TRUE(writer->add_frame(f, 10));
  ASSERT_TRUE(writer->finish());
  const ReadGif gif = read_gif(dir / "text.gif");
  ASSERT_EQ(gif.images.size(), frames.size());
  const auto shown = composite(gif);
  size_t off = 0, text_pixels = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "frame " << k);
    size_t flat_wrong = 0, far = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* in = &frames[k][(size_t(y) * w + x) * 4];
        const uint8_t* out = &shown[k][(size_t(y) * w + x) * 3];
        const int d = std::abs(in[2] - out[0]) + std::abs(in[1] - out[1]) + std::abs(in[0] - out[2]);
        if (flat(x, y)) {
          flat_wrong += d != 0;
        } else {
          ++text_pixels;
          off += d != 0;
        }
        far += d > 36; // beyond this a pixel is always written again
      }
    EXPECT_EQ(flat_wrong, 0u);
    EXPECT_EQ(far, 0u);
    if (k > 0) {
      const ReadImage& image = gif.images[k];
      // The still flat band lies inside the changed box of every frame.
      EXPECT_LE(image.top, 50);
      EXPECT_GE(image.top + image.height, 70);
    }
  }
  EXPECT_GT(off, 0u) << "no text pixel took a neighbouring grey";
  EXPECT_LT(off, text_pixels / 2);
}
} // namespace
