// Image files in and out: PNG, JPEG, WebP, TIFF, BMP and ICO are read (the
// format is told by the bytes, not the name); PNG, JPEG and ICO are written.
// Images in memory are straight-alpha RGBA, rows top to bottom, no gaps.
#pragma once

#include "error.h"
#include "image.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brennik_core {

// Largest picture a decoder will allocate for (width * height), so that a
// hostile header cannot ask for gigabytes. Each use gives the bound that
// fits it, below this one.
inline constexpr uint64_t max_decoded_pixels = uint64_t(1) << 28;

// Decodes a whole image file held in memory. Fails with a text naming the
// format and the decoder's complaint ("PNG: ...") or "unknown image format";
// a picture of more than `max_pixels` fails before anything is allocated
// for it ("PNG: image of W x H pixels is too large (more than N pixels)").
base::Result<Image> decode_image(std::string_view bytes, uint64_t max_pixels = max_decoded_pixels);

// Reads and decodes a file; the error carries the path as context.
base::Result<Image> read_image_file(const std::filesystem::path& path,
                                    uint64_t max_pixels = max_decoded_pixels);

// The bytes of a PNG file (8-bit RGBA). Fails on an empty or inconsistent image.
base::Result<std::string> encode_png(const Image& image);

// How a JPEG stores colour: half-resolution chroma (4:2:0, the usual
// default) or every chroma sample kept (4:4:4, for small pictures where
// coloured edges would blur).
enum class JpegChroma { Subsampled, Full };

// The bytes of a baseline JPEG file, quality 1..100 (clamped). JPEG has no
// alpha channel: colours are written as they are and alpha is dropped.
base::Result<std::string> encode_jpeg(const Image& image, int quality,
                                      JpegChroma chroma = JpegChroma::Subsampled);

// One picture of an icon file: the PNG file of a square picture.
struct IconPicture {
  uint32_t size = 0; // edge in pixels, at most 256
  std::string png;
};

// The bytes of an ICO file holding the pictures in the given order, each
// stored as its PNG file.
std::string encode_ico(std::span<const IconPicture> pictures);

} // namespace brennik_core
