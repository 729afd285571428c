/*
 * Builds small pictures in memory, packs them as PNG, JPEG, WebP, TIFF, BMP or ICO bytes, and
 * checks what decode_image makes of them. The packing helpers call other libraries or write bytes
 * by hand, so for those formats the decoder is not merely checked against the project's own
 * encoders. Decoded pixels go through expect_near, which compares sizes before bytes. Further
 * tests cover damaged input, pixel limits, reading from disk and encoder input that must be
 * refused.
 */
#include "codec.h"

#include "fileio.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

namespace brennik_core {
namespace {

// Odd sizes catch row-stride mistakes; every channel varies.
Image gradient(uint32_t width, uint32_t height, bool opaque) {
  Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t(y) * width + x) * 4];
      // Both sides must be at least 2, or these divisions are by zero. At width 13 red runs 0, 21,
      // 42 and so on up to 255.
      p[0] = uint8_t(x * 255 / (width - 1));
      p[1] = uint8_t(y * 255 / (height - 1));
      p[2] = uint8_t((x * 7 + y * 13) % 256);
      // Translucent alpha runs from 128 at the top left to 255 at the bottom right: for 13 x 7 the
      // last pixel gives 128 + 18 * 127 / 18. No pixel is fully transparent, so its colour can
      // always be compared.
      p[3] = opaque ? 255 : uint8_t(128 + (x + y) * 127 / (width + height - 2));
    }
  return image;
}

// Indexes b by the length of a, so b must hold at least as many bytes. An empty a gives 0.
int max_difference(const Image& a, const Image& b) {
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i)
    worst = std::max(worst, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
  return worst;
}

// The assertions come first because max_difference would read past a shorter buffer. A failed
// ASSERT leaves this helper only; the calling test goes on.
void expect_near(const Image& decoded, const Image& original, int tolerance) {
  ASSERT_EQ(decoded.width, original.width);
  ASSERT_EQ(decoded.height, original.height);
  ASSERT_EQ(decoded.rgba.size(), original.rgba.size());
  EXPECT_LE(max_difference(decoded, original), tolerance);
}

// Lossless WebP may alter colour under fully transparent pixels, so a picture that must match
// exactly needs alpha above 0 throughout.
std::string webp_file(const Image& image) {
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), int(image.width), int(image.height),
                                       int(image.width) * 4, &out);
  // The encoder allocates the output, so it is copied here before WebPFree releases it.
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Goes through a real file: libtiff writes to the path, then the whole file is read back as bytes.
// The folder must already exist.
std::string tiff_file(const Image& image, const std::filesystem::path& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Declares the fourth sample as straight alpha; without the tag a reader has no word on what the
  // extra sample means.
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  for (uint32_t y = 0; y < image.height; ++y)
    TIFFWriteScanline(tiff, const_cast<uint8_t*>(&image.rgba[size_t(y) * image.width * 4]), y, 0);
  // Closing writes out the directory and any buffered data, so the read has to come after it.
  TIFFClose(tiff);
  return *base::read_file(path);
}

// With 3 channels the alpha byte of each pixel is left out; with 4 it is kept.
std::string bmp_file(const Image& image, int channels) {
  std::vector<uint8_t> pixels;
  for (size_t i = 0; i < image.rgba.size(); i += 4)
    pixels.insert(pixels.end(), &image.rgba[i], &image.rgba[i] + channels);
  std::string bytes;
  // The writer may hand over its output in several pieces, so the callback appends to the string
  // instead of assigning it.
  stbi_write_bmp_to_func([](void* context, void* data,
                            int size) { static_cast<std::string*>(context)->append((char*)data, size); },
                         &bytes, int(image.width), int(image.height), channels, pixels.data());
  return bytes;
}

// The casts keep the low 16 bits only, low byte first. le32 builds on this: 40 becomes the bytes
// 40, 0, 0, 0.
void le16(std::string& s, uint32_t v) { s += char(v), s += char(v >> 8); }
void le32(std::string& s, uint32_t v) { le16(s, v), le16(s, v >> 16); }

// An icon file holding the given pictures (each a PNG file or a headerless BMP).
std::string ico_file(const std::vector<std::pair<uint32_t, std::string>>& pictures) {
  std::string out;
  le16(out, 0), le16(out, 1), le16(out, uint32_t(pictures.size()));
  // Picture data starts after the 6-byte header and one 16-byte entry per picture: at byte 38 for
  // two pictures. Each entry then moves the offset on by its picture's size.
  uint32_t offset = 6 + 16 * uint32_t(pictures.size());
  for (const auto& [side, bytes] : pictures) {
    // Width and height have one byte each, so a side of 256 is stored as 0. The two zero bytes
    // after them are the palette size and a reserved field.
    out += char(side & 255), out += char(side & 255), out += '\0', out += '\0';
    le16(out, 1), le16(out, 32), le32(out, uint32_t(bytes.size())), le32(out, offset);
    offset += uint32_t(bytes.size());
  }
  // Must follow the order of the entries, since the offsets were added up in that order.
  for (const auto& picture : pictures)
    out += picture.second;
  return out;
}

// A 24-bit icon picture, all one colour, whose mask cuts out the left half.
std::string ico_dib_24(uint32_t side, uint8_t r, uint8_t g, uint8_t b) {
  std::string out;
  // The height is doubled because an icon's bitmap counts the colour rows and the mask rows
  // together.
  le32(out, 40), le32(out, side), le32(out, side * 2), le16(out, 1), le16(out, 24);
  // These six zero fields fill the header up to its 40 bytes: 16 are written above, 24 here.
  for (int i = 0; i < 6; ++i)
    le32(out, 0);
  // Rows are padded to a multiple of 4 bytes: 8 pixels take 24 bytes and need no padding, 3 pixels
  // take 9 and become 12.
  const uint32_t stride = (side * 3 + 3) / 4 * 4;
  for (uint32_t y = 0; y < side; ++y) {
    std::string row(stride, '\0');
    for (uint32_t x = 0; x < side; ++x)
      row[x * 3] = char(b), row[x * 3 + 1] = char(g), row[x * 3 + 2] = char(r);
    out += row;
  }
  // The mask has one bit per pixel, padded to 32 bits, so 8 or 16 pixels both take 4 bytes a row.
  const uint32_t mask_stride = (side + 31) / 32 * 4;
  for (uint32_t y = 0; y < side; ++y) {
    std::string row(mask_stride, '\0');
    // The leftmost pixel is the highest bit, and a set bit means transparent. For side 8 the first
    // byte becomes 0xF0, which cuts out columns 0 to 3.
    for (uint32_t x = 0; x < side / 2; ++x)
      row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    out += row;
  }
  return out;
}

TEST(Codec, LosslessFormatsRoundTrip) {
  testenv::TempDir dir;
  const Image translucent = gradient(13, 7, false);
  const Image opaque = gradient(13, 7, true);
  struct Case {
    const char* name;
    std::string bytes;
    const Image& original;
    int tolerance;
  };
  // The 3-channel BMP is paired with the opaque picture because it stores no alpha: the decoder
  // has to fill in 255 to match.
  const Case cases[] = {
      {"png", *encode_png(translucent), translucent, 0},
      {"webp", webp_file(translucent), translucent, 0},
      // libtiff premultiplies on the way out; alpha >= 128 keeps that within 1.
      {"tiff", tiff_file(translucent, dir / "a.tif"), translucent, 1},
      {"bmp", bmp_file(opaque, 3), opaque, 0},
      {"bmp with alpha", bmp_file(translucent, 4), translucent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().line();
    expect_near(*decoded, c.original, c.tolerance);
  }
}

TEST(Codec, JpegRoundTripIsCloseAndDropsAlpha) {
  Image smooth{32, 16, std::vector<uint8_t>(32 * 16 * 4)};
  // i / 4 is the pixel number, so red climbs by 8 per column from 0 to 248, alike in every row.
  // Alpha 40 shows that the encoder drops it: blending over black would turn blue 200 into about
  // 31 and break the bound below.
  for (size_t i = 0; i < smooth.rgba.size(); i += 4)
    smooth.rgba[i] = uint8_t(i / 4 % 32 * 8), smooth.rgba[i + 1] = 100, smooth.rgba[i + 2] = 200,
    smooth.rgba[i + 3] = 40;
  auto bytes = encode_jpeg(smooth, 95);
  ASSERT_TRUE(bytes);
  auto decoded = decode_image(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().line();
  ASSERT_EQ(decoded->width, 32u);
  ASSERT_EQ(decoded->height, 16u);
  int worst = 0;
  for (size_t i = 0; i < smooth.rgba.size(); i += 4) {
    EXPECT_EQ(decoded->rgba[i + 3], 255);
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(decoded->rgba[i + c] - smooth.rgba[i + c]));
  }
  EXPECT_LE(worst, 8);
  // Quality is a knob that works: lower quality, smaller file.
  EXPECT_LT(encode_jpeg(gradient(64, 64, true), 10)->size(), encode_jpeg(gradient(64, 64, true), 95)->size());
}

TEST(Codec, IconTakesTheLargestPictureAndHonoursTheMask) {
  const Image big = gradient(48, 48, false);
  // The small red picture is listed first, so a decoder that simply took the first entry would
  // fail on the size.
  const std::string ico = ico_file({{16, ico_dib_24(16, 255, 0, 0)}, {48, *encode_png(big)}});
  auto decoded = decode_image(ico);
  ASSERT_TRUE(decoded) << decoded.error().line();
  expect_near(*decoded, big, 0);

  auto masked = decode_image(ico_file({{8, ico_dib_24(8, 10, 20, 30)}}));
  ASSERT_TRUE(masked) << masked.error().line();
  ASSERT_EQ(masked->width, 8u);
  ASSERT_EQ(masked->height, 8u);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t* p = &masked->rgba[(y * 8 + x) * 4];
      const std::vector<uint8_t> got(p, p + 4);
      // Masked pixels must come back as four zeros, although the bitmap stores 10, 20, 30 for them
      // as well.
      const std::vector<uint8_t> want =
          x < 4 ? std::vector<uint8_t>{0, 0, 0, 0} : std::vector<uint8_t>{10, 20, 30, 255};
      EXPECT_EQ(got, want) << x << "," << y;
    }
}

TEST(Codec, WrittenIconReadsBackAsItsLargestPicture) {
  // 256 is stored as a zero byte; the reader must see it as the largest.
  const Image small = gradient(16, 16, false), large = gradient(256, 256, false);
  const std::vector<IconPicture> pictures = {{16, *encode_png(small)}, {256, *encode_png(large)}};
  const std::string ico = encode_ico(pictures);
  ASSERT_EQ(ico.size(), 6 + 2 * 16 + pictures[0].png.size() + pictures[1].png.size());
  // Byte 6 is the width of the first entry, and byte 22 (6 + 16) that of the second.
  EXPECT_EQ(uint8_t(ico[6]), 16);
  EXPECT_EQ(uint8_t(ico[22]), 0);
  auto decoded = decode_image(ico);
  ASSERT_TRUE(decoded) << decoded.error().line();
  expect_near(*decoded, large, 0);
}

TEST(Codec, DamagedFilesGiveClearErrors) {
  const Image image = gradient(13, 7, false);
  const std::string png = *encode_png(image);
  const std::string jpeg = *encode_jpeg(image, 90);
  testenv::TempDir dir;
  const std::string tiff = tiff_file(image, dir / "a.tif");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Bytes 30 to 33 of the PNG overlap its header checksum, which sits at 29 to 32. The WebP text
  // needs its explicit length of 24 because the zero bytes would otherwise end it early.
  const Case cases[] = {
      {"empty", "", "the image file is empty"},
      {"text", "hello, world", "unknown image format"},
      {"truncated png", png.substr(0, png.size() / 2), "PNG: "},
      {"png with bad checksum", png.substr(0, 30) + "xxxx" + png.substr(34), "PNG: "},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "JPEG: "},
      {"jpeg header only", jpeg.substr(0, 20), "JPEG: "},
      {"webp garbage", std::string("RIFF\x10\0\0\0WEBPVP8 garbage!", 24), "WebP: "},
      {"truncated tiff", tiff.substr(0, 16), "TIFF: "},
      {"bmp garbage", "BM" + std::string(40, '\x7f'), "BMP: "},
      {"ico pointing outside", ico_file({{16, "x"}}).substr(0, 22) + std::string(8, '\0'), "ICO: "},
      {"huge png", testenv::png_header_only(100000, 100000), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_image(c.bytes);
    ASSERT_FALSE(decoded);
    // Looks for the message anywhere in the line, since the format prefixes are followed by
    // details that are not pinned down here.
    EXPECT_NE(decoded.error().line().find(c.message), std::string::npos) << decoded.error().line();
  }
}

TEST(Codec, EachUseBoundsThePictureBeforeItIsDecoded) {
  const Image image = gradient(300, 200, true);
  testenv::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"PNG", *encode_png(image)}, {"JPEG", *encode_jpeg(image, 90)}, {"TIFF", tiff_file(image, dir / "a.tif")}};
  for (const auto& [format, bytes] : files) {
    SCOPED_TRACE(format);
    // The limit is inclusive: 60,000 pixels are refused at 59,999 and accepted at exactly 60,000
    // below.
    auto refused = decode_image(bytes, 300 * 200 - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().line(),
              format + ": image of 300 x 200 pixels is too large (more than 59999 pixels)");
    auto decoded = decode_image(bytes, 300 * 200);
    ASSERT_TRUE(decoded) << decoded.error().line();
    EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(300u, 200u));
  }
  // No use may ask for more than the decoders' own bound.
  auto huge = decode_image(testenv::png_header_only(20000, 20000), UINT64_MAX);
  // 20,000 x 20,000 is 400,000,000 pixels, above the built-in bound of 2^28, which holds even when
  // the caller passes the largest possible limit.
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().line().find("(more than 268435456 pixels)"), std::string::npos) << huge.error().line();
}

TEST(Codec, FilesAndEncoderInputErrors) {
  testenv::TempDir dir;
  const Image image = gradient(5, 3, false);
  // The neutral extension shows that the format is found from the bytes, not from the file name.
  ASSERT_TRUE(base::write_file(dir / "picture.bin", *encode_png(image)));
  auto read = read_image_file(dir / "picture.bin");
  ASSERT_TRUE(read) << read.error().line();
  expect_near(*read, image, 0);

  auto missing = read_image_file(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().line().find("missing.png"), std::string::npos);

  // A valid PNG signature followed by rubbish gets past format detection and fails in the decoder;
  // the error must still name the file.
  ASSERT_TRUE(base::write_file(dir / "bad.png", "\x89PNG\r\n\x1a\nbroken"));
  auto bad = read_image_file(dir / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().line().find("bad.png"), std::string::npos);

  EXPECT_FALSE(encode_png(Image{}));
  // A 4 x 4 picture needs 64 bytes, so a 10-byte buffer must be refused before it is read.
  EXPECT_FALSE(encode_jpeg(Image{4, 4, std::vector<uint8_t>(10)}, 90));
}

} // namespace
} // namespace brennik_core
