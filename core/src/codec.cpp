/*
 * Turns image file bytes into straight-alpha RGBA and writes such pictures back as PNG, JPEG or
 * ICO. decode_image compares the leading bytes with the known signatures and hands the whole
 * buffer to one decoder. The decoders learn the dimensions first, put them to too_many_pixels, and
 * only then allocate the pixels and decode into them. The ICO path picks one directory entry and
 * reuses the PNG or BMP reader for it. Failures come back as results with a text, also where a
 * library reports them by a jump or a callback.
 */
#include "codec.h"

#include "fileio.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

namespace brennik_core {
namespace {

// A zero edge is refused too, so no decoder makes an empty image. The callers' edges fit 32 bits,
// so the product cannot overflow 64. A picture at exactly the limit passes: 16,384 x 16,384 is
// 2^28 pixels, or 1 GiB as RGBA.
bool too_many_pixels(uint64_t width, uint64_t height, uint64_t max_pixels) {
  return width == 0 || height == 0 || width * height > std::min(max_pixels, max_decoded_pixels);
}

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Values are put together byte by byte, so neither the alignment of p nor the byte order of the
// machine matters: the bytes 0x34 0x12 give 0x1234. The caller has to check that the bytes exist.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// ---- PNG (libpng's simplified API gives 8-bit sRGB with straight alpha)

base::Result<Image> decode_png(std::string_view bytes, uint64_t max_pixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the size is known before pixel memory is asked for.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return base::failf("PNG: {}", png.message);
  if (too_many_pixels(png.width, png.height, max_pixels)) {
    png_image_free(&png);
    return base::failf("PNG: image of {} x {} pixels is too large (more than {} pixels)", png.width, png.height,
                       std::min(max_pixels, max_decoded_pixels));
  }
  // libpng converts palette, grey and 16-bit files to this layout by itself. The row stride of 0
  // passed below means rows without gaps, which matches the buffer.
  png.format = PNG_FORMAT_RGBA;
  Image image{png.width, png.height, std::vector<uint8_t>(size_t(png.width) * png.height * 4)};
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return base::failf("PNG: {}", message);
  }
  return image;
}

// ---- JPEG (libjpeg reports errors by longjmp; nothing with a destructor
// may live between setjmp and the calls that can jump)

struct JpegError {
  // Has to stay the first member: libjpeg knows only the address of the manager, and
  // jpeg_error_exit casts it back to the whole JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect this handler to return. The text is formatted while info is still
// intact, then the jump lands in the setjmp branch of decode_jpeg or encode_jpeg, which reports
// it.
void jpeg_error_exit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  longjmp(error->jump, 1);
}

// A file cut short would decode with grey filling the missing rows; that is
// damage to report, not a picture. Other warnings are let pass.
void jpeg_warning(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_error_exit(info);
}

base::Result<Image> decode_jpeg(std::string_view bytes, uint64_t max_pixels) {
  jpeg_decompress_struct info{};
  JpegError error{};
  // Fills in the default handlers, so the two replacements have to come after it. All of this
  // precedes jpeg_create_decompress, which can itself report an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_error_exit;
  error.manager.emit_message = jpeg_warning;
  // Declared before setjmp, so a jump does not leave its scope and the destructor still runs at
  // the return.
  Image image;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return base::failf("JPEG: {}", error.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but not CMYK into RGB, so those files are taken as CMYK and
  // converted below. Both layouts use four bytes per pixel and fit the same buffer; JCS_EXT_RGBA
  // fills alpha with 255.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // Before the decompressor starts: a progressive file's coefficients are
  // allocated for the whole picture there. Output is at full scale.
  if (too_many_pixels(info.image_width, info.image_height, max_pixels)) {
    const uint32_t width = info.image_width, height = info.image_height;
    jpeg_destroy_decompress(&info);
    return base::failf("JPEG: image of {} x {} pixels is too large (more than {} pixels)", width, height,
                       std::min(max_pixels, max_decoded_pixels));
  }
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  image.rgba.resize(size_t(image.width) * image.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW target = image.rgba.data() + size_t(info.output_scanline) * image.width * 4;
    jpeg_read_scanlines(&info, &target, 1);
  }
  // Adobe writes CMYK inverted (0 = full ink), which is what libjpeg hands out.
  const bool inverted = info.saw_Adobe_marker;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (cmyk) {
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      uint8_t* p = &image.rgba[i];
      int c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      // With 255 meaning no ink, a colour is the product of its own value and black's; adding 127
      // rounds to nearest. c = 200 and k = 128 give (25,600 + 127) / 255 = 100. A file without the
      // Adobe marker stores that c as 55 and is flipped first.
      p[0] = uint8_t((c * k + 127) / 255);
      p[1] = uint8_t((m * k + 127) / 255);
      p[2] = uint8_t((y * k + 127) / 255);
      p[3] = 255;
    }
  }
  return image;
}

// ---- WebP

base::Result<Image> decode_webp(std::string_view bytes, uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return base::fail("WebP: not a valid WebP file");
  if (features.has_animation) return base::fail("WebP: animated files are not supported");
  if (too_many_pixels(uint32_t(features.width), uint32_t(features.height), max_pixels))
    return base::failf("WebP: image of {} x {} pixels is too large (more than {} pixels)", features.width,
                       features.height, std::min(max_pixels, max_decoded_pixels));
  Image image{uint32_t(features.width), uint32_t(features.height), {}};
  image.rgba.resize(size_t(image.width) * image.height * 4);
  // The stride cannot overflow int: the pixel limit holds the width to 2^28, so four bytes each
  // make at most 2^30.
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.rgba.data(), image.rgba.size(), int(image.width) * 4))
    return base::fail("WebP: the picture data is damaged");
  return image;
}

// ---- TIFF (read from memory through libtiff's client callbacks)

struct MemoryFile {
  // Only a view: the bytes, like this struct, have to outlive the TIFF handle that reads through
  // it.
  std::string_view bytes;
  uint64_t position = 0;
};

tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  // A position past the end reads as end of file, which also keeps the subtraction below from
  // wrapping. Near the end the count is cut: at position 96 of 100 bytes, a request for 10 gives
  // 4.
  if (file->position >= file->bytes.size() || size <= 0) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->position);
  std::memcpy(buffer, file->bytes.data() + file->position, n);
  file->position += n;
  return tmsize_t(n);
}
// libtiff refuses to open without a write callback, even for reading.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  // toff_t is unsigned, so a step back arrives as a huge number and the sum wraps round to the
  // right place: 100 plus 2^64 - 4 is 96.
  uint64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->bytes.size() : 0;
  file->position = base + offset;
  return file->position;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Returning 0 declines mapping, as the m in the open mode does, and libtiff goes through tiff_read
// instead.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Returning 1 tells libtiff that the message is dealt with, so its global handler stays quiet. An
// empty string means no error so far; text past 511 characters is cut.
int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* message = static_cast<std::string*>(user_data);
  if (!message->empty()) return 1; // the first complaint is the cause
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  *message = module ? fmt::format("{}: {}", module, text) : text;
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

base::Result<Image> decode_tiff(std::string_view bytes, uint64_t max_pixels) {
  MemoryFile file{bytes};
  // The error handler writes here, so the string has to live until TIFFClose. The options can go
  // right after the open, because libtiff has copied the handlers by then.
  std::string message;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, nullptr);
  TIFF* tiff = TIFFClientOpenExt("memory", "rm", &file, tiff_read, tiff_write, tiff_seek, tiff_close,
                                 tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!tiff) return base::failf("TIFF: {}", message.empty() ? "cannot open" : message);
  // A missing tag leaves the 0 in place, which too_many_pixels refuses.
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (too_many_pixels(width, height, max_pixels)) {
    TIFFClose(tiff);
    return base::failf("TIFF: image of {} x {} pixels is too large (more than {} pixels)", width, height,
                       std::min(max_pixels, max_decoded_pixels));
  }
  std::vector<uint32_t> pixels(size_t(width) * height);
  const int ok = TIFFReadRGBAImageOriented(tiff, width, height, pixels.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tiff);
  if (!ok) return base::failf("TIFF: {}", message.empty() ? "cannot read the picture" : message);
  // libtiff hands out premultiplied colour whatever the file stores.
  Image image{width, height, std::vector<uint8_t>(pixels.size() * 4)};
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint32_t p = pixels[i];
    const uint32_t a = TIFFGetA(p);
    uint8_t* out = &image.rgba[i * 4];
    // Leaves the zeros the buffer was made with and avoids a division by zero.
    if (a == 0) continue;
    const uint32_t channel[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    // Undoes the multiplication by alpha, rounded to nearest: channel 64 at alpha 128 gives
    // (16,320 + 64) / 128 = 128. The min catches channels larger than their alpha, whose quotient
    // would not fit a byte.
    for (int c = 0; c < 3; ++c)
      out[c] = uint8_t(std::min<uint32_t>(255, (channel[c] * 255 + a / 2) / a));
    out[3] = uint8_t(a);
  }
  return image;
}

// ---- BMP (stb_image's reader)

base::Result<Image> decode_with_stb(std::string_view bytes, const char* format, uint64_t max_pixels) {
  // stb_image takes the length as an int.
  if (bytes.size() > size_t(INT32_MAX)) return base::failf("{}: file too large", format);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, int(bytes.size()), &width, &height, &channels))
    return base::failf("{}: {}", format, stbi_failure_reason());
  if (too_many_pixels(uint32_t(width), uint32_t(height), max_pixels))
    return base::failf("{}: image of {} x {} pixels is too large (more than {} pixels)", format, width,
                       height, std::min(max_pixels, max_decoded_pixels));
  // The 4 asks for RGBA whatever the file holds; channels only receives the file's own count.
  stbi_uc* pixels = stbi_load_from_memory(data, int(bytes.size()), &width, &height, &channels, 4);
  if (!pixels) return base::failf("{}: {}", format, stbi_failure_reason());
  Image image{uint32_t(width), uint32_t(height), {}};
  image.rgba.assign(pixels, pixels + size_t(width) * height * 4);
  stbi_image_free(pixels);
  return image;
}

// ---- ICO: a directory of pictures, each a PNG file or a BMP without its
// file header whose height counts the colour rows and the 1-bit mask rows.

base::Result<Image> decode_ico(std::string_view bytes, uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 6) return base::fail("ICO: file is truncated");
  const unsigned count = le16(data + 4);
  if (count == 0) return base::fail("ICO: the file holds no pictures");
  if (bytes.size() < 6 + size_t(count) * 16) return base::fail("ICO: the directory is truncated");
  // The largest entry, then the deepest colour.
  size_t best = 0;
  uint64_t best_score = 0;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* entry = data + 6 + size_t(i) * 16;
    const uint64_t width = entry[0] ? entry[0] : 256, height = entry[1] ? entry[1] : 256;
    // The area sits above the entry's 16-bit field, so that field decides only between equal
    // areas: 32 x 32 with 32 scores 67,108,896, with 8 it scores 67,108,872. The first of equal
    // scores wins.
    const uint64_t score = (width * height) << 16 | le16(entry + 6);
    if (score > best_score) best_score = score, best = i;
  }
  const uint8_t* entry = data + 6 + best * 16;
  const uint64_t size = le32(entry + 8), offset = le32(entry + 12);
  // The offset is tested first, so the subtraction cannot wrap.
  if (offset > bytes.size() || size > bytes.size() - offset)
    return base::fail("ICO: a picture lies outside the file");
  const std::string_view picture = bytes.substr(offset, size);
  if (starts_with(picture, "\x89PNG")) return with_context(decode_png(picture, max_pixels), "ICO");

  const auto* dib = reinterpret_cast<const uint8_t*>(picture.data());
  if (picture.size() < 40) return base::fail("ICO: picture header is truncated");
  const uint32_t header_size = le32(dib);
  const int32_t width = int32_t(le32(dib + 4));
  const int32_t double_height = int32_t(le32(dib + 8));
  const uint16_t bits = le16(dib + 14);
  const uint32_t compression = le32(dib + 16);
  uint32_t colours = le32(dib + 32);
  // double_height has to be at least 2, or halving it would leave no rows.
  if (header_size < 40 || header_size > picture.size() || width <= 0 || double_height <= 1 ||
      compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
    return base::fail("ICO: unsupported picture header");
  const uint32_t height = uint32_t(double_height) / 2;
  if (too_many_pixels(uint32_t(width), height, max_pixels)) return base::fail("ICO: picture is too large");
  // A count of 0 stands for the full palette: 4 bits give 16 colours, 64 bytes.
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (bits > 8) colours = 0;
  // Rows are padded to whole 32-bit words. A width of 33 at 4 bits is 132 bits and takes 20 bytes;
  // its mask row takes 8. The sums are 64-bit, so large header values fail the check below instead
  // of wrapping.
  const uint64_t colour_stride = (uint64_t(width) * bits + 31) / 32 * 4;
  const uint64_t mask_stride = (uint64_t(width) + 31) / 32 * 4;
  const uint64_t pixel_offset = header_size + uint64_t(colours) * 4;
  const uint64_t colour_bytes = colour_stride * height;
  if (pixel_offset + colour_bytes > picture.size()) return base::fail("ICO: picture data is truncated");

  // Give the colour part to the BMP reader as a file of its own.
  std::string bmp(14, '\0');
  bmp.append(picture.substr(0, pixel_offset + colour_bytes));
  auto* head = reinterpret_cast<uint8_t*>(bmp.data());
  head[0] = 'B', head[1] = 'M';
  put_le32(head + 2, uint32_t(bmp.size()));
  put_le32(head + 10, uint32_t(14 + pixel_offset));
  put_le32(head + 14 + 8, height);
  put_le16(head + 14 + 14, bits);
  Image image = TRY_CTX(decode_with_stb(bmp, "BMP", max_pixels), "ICO");

  // Pictures without an alpha channel are cut out by the mask (1 = transparent).
  const bool has_alpha = bits == 32 && [&] {
    for (size_t i = 3; i < image.rgba.size(); i += 4)
      if (image.rgba[i]) return true;
    return false;
  }();
  // The mask comes straight after the colour rows and is read from the original bytes, since bmp
  // holds only the colour part. If the data ends before a full mask, the picture stays as decoded.
  const uint64_t mask_offset = pixel_offset + colour_bytes;
  if (!has_alpha && mask_offset + mask_stride * height <= picture.size()) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* mask = dib + mask_offset + (height - 1 - y) * mask_stride; // rows bottom-up
      for (uint32_t x = 0; x < uint32_t(width); ++x) {
        uint8_t* p = &image.rgba[(size_t(y) * width + x) * 4];
        // The leftmost pixel is the highest bit: x = 10 tests bit 0x20 of byte 1. A masked pixel
        // loses its colour as well.
        if (mask[x / 8] & (0x80 >> (x % 8)))
          std::memset(p, 0, 4);
        else
          p[3] = 255;
      }
    }
  }
  return image;
}

// ---- writing

base::Status check_image(const Image& image) {
  // Both encoders that call this read width * height * 4 bytes straight from the buffer, so a
  // shorter one would be read past its end.
  if (image.width == 0 || image.height == 0) return base::fail("image is empty");
  if (image.rgba.size() != size_t(image.width) * image.height * 4)
    return base::failf("image of {} x {} pixels holds {} bytes", image.width, image.height,
                       image.rgba.size());
  return {};
}

} // namespace

base::Result<Image> decode_image(std::string_view bytes, uint64_t max_pixels) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes, max_pixels);
  // RIFF is a container for other formats too, so the type at byte 8 decides.
  if (starts_with(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP")
    return decode_webp(bytes, max_pixels);
  // The length is spelled out because the signatures hold a zero byte, where a view made from the
  // plain literal would end. The two forms are little-endian and big-endian TIFF.
  if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
    return decode_tiff(bytes, max_pixels);
  if (starts_with(bytes, "BM")) return decode_with_stb(bytes, "BMP", max_pixels);
  if (starts_with(bytes, std::string_view("\0\0\1\0", 4)) ||
      starts_with(bytes, std::string_view("\0\0\2\0", 4)))
    return decode_ico(bytes, max_pixels);
  if (bytes.empty()) return base::fail("the image file is empty");
  return base::fail("unknown image format");
}

base::Result<Image> read_image_file(const std::filesystem::path& path, uint64_t max_pixels) {
  // Separate contexts tell a file that cannot be read from one that cannot be decoded.
  const std::string bytes =
      TRY_CTX(base::read_regular_file(path), fmt::format("read image {}", path.string()));
  return with_context(decode_image(bytes, max_pixels), fmt::format("decode image {}", path.string()));
}

base::Result<std::string> encode_png(const Image& image) {
  TRY_STATUS_CTX(check_image(image), "PNG");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first pass only measures, the second writes. size goes in as the room in out and comes
  // back as the bytes written, hence the final resize.
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr))
    return base::failf("PNG: {}", png.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return base::failf("PNG: {}", png.message);
  out.resize(size);
  return out;
}

base::Result<std::string> encode_jpeg(const Image& image, int quality, JpegChroma chroma) {
  TRY_STATUS_CTX(check_image(image), "JPEG");
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_error_exit;
  error.manager.emit_message = [](j_common_ptr, int) {};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return base::failf("JPEG: {}", error.message);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  // The fourth byte is skipped, so the RGBA rows can be passed without copying.
  info.in_color_space = JCS_EXT_RGBX;
  // Picks its defaults from in_color_space, so that is set before; quality and sampling come
  // after, or they would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  // By default the first component has sampling factors of 2 x 2 and the others 1 x 1. Equal
  // factors mean that no component is stored at a lower resolution.
  if (chroma == JpegChroma::Full) {
    for (int c = 0; c < info.num_components; ++c) {
      info.comp_info[c].h_samp_factor = 1;
      info.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto row = const_cast<JSAMPROW>(image.rgba.data() + size_t(info.next_scanline) * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // libjpeg allocated the buffer with malloc, so it is copied into the string and then given back
  // with std::free.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string encode_ico(std::span<const IconPicture> pictures) {
  std::string out;
  auto u8 = [&](uint32_t v) { out.push_back(char(v & 0xFF)); };
  auto u16 = [&](uint32_t v) { u8(v), u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(0); // reserved
  u16(1); // an icon, not a cursor
  u16(uint32_t(pictures.size()));
  // Picture data starts after the 6-byte header and one 16-byte entry per picture. With two
  // pictures that is 38; if the first PNG has 100 bytes, the second starts at 138. Both loops have
  // to take the pictures in the same order.
  uint32_t offset = uint32_t(6 + 16 * pictures.size());
  for (const auto& picture : pictures) {
    // A width or height byte of 0 means 256.
    u8(picture.size >= 256 ? 0 : picture.size);
    u8(picture.size >= 256 ? 0 : picture.size);
    u8(0);  // no palette
    u8(0);  // reserved
    u16(0); // colour planes
    u16(32);
    u32(uint32_t(picture.png.size()));
    u32(offset);
    offset += uint32_t(picture.png.size());
  }
  for (const auto& picture : pictures)
    out += picture.png;
  return out;
}

} // namespace brennik_core
