// The machine's fonts, found through fontconfig: a database of every face,
// lookup by family with a fixed fallback chain, a process-wide cache that
// hands out memory-mapped font bytes, and fallback faces for Korean, Simplified
// and Traditional Chinese and Japanese. Nothing here reports an error: a face
// that cannot be found or read is simply absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennik_core {

// A face to draw with. Copies share the bytes, which stay valid until the
// program ends (they are mapped once and never unmapped).
struct FontFace {
  std::string family;            // first family name, never empty for a found face
  std::span<const uint8_t> data; // the whole font file (a single font or a collection)
  uint32_t index = 0;            // face index inside the file
};

enum class FontStyle : uint8_t { Normal, Italic, Oblique };

// One face of a font database.
struct FontDbFace {
  uint32_t id = 0;                   // its position in the database
  std::vector<std::string> families; // English names first; never empty
  std::filesystem::path path;
  uint32_t index = 0;     // face index inside the file
  uint16_t weight = 400;  // CSS weight, 100..900
  uint16_t stretch = 100; // width in percent of normal
  FontStyle style = FontStyle::Normal;
};

struct FontDb {
  std::vector<FontDbFace> faces;
};

// Every face fontconfig knows (.ttf, .ttc, .otf and .otc files), ordered by
// file path and face index. Fontconfig's configured folders stand in for the
// Windows font folders under SYSTEMROOT and USERPROFILE, which are not read. Built on first use, once per
// run; logs the face count and the time taken on target brennik_core::fonts.
const FontDb& system_font_db();

// A private database of the faces in the given font files (a missing file or
// one that is not a font adds nothing).
FontDb font_db_from_files(const std::vector<std::filesystem::path>& paths);

// The face that CSS font matching picks for `family` (matched exactly against
// every family name of a face) at weight 400, normal stretch and style.
std::optional<uint32_t> query_family(const FontDb& db, std::string_view family);

// The requested family, then "Apple SD Gothic Neo", "Malgun Gothic",
// "Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "Pretendard",
// "Helvetica Neue", "Segoe UI", "DejaVu Sans", then fontconfig's sans-serif.
std::optional<FontFace> find_system_font(std::optional<std::string_view> family);

// The bytes of face `id` of `faces` through the process-wide cache, keyed by
// first family name and face index ("Noto Sans CJK KR#1"), so faces that share
// both share one entry, whichever was cached first.
std::optional<FontFace> load_face_data(const std::vector<FontDbFace>& faces, uint32_t id);

// The first of `paths` that holds a loadable face: with a tag ("SC"), the
// first face one of whose family names has the tag as a whole word, else the
// file's first face.
std::optional<FontFace> load_first_font_file(const std::vector<std::filesystem::path>& paths,
                                             std::optional<std::string_view> tag);

// Faces for the scripts the interface's own fonts lack, each made on first
// call: Korean first for the general interface face (the fallback chain when
// no Korean face exists), Simplified Chinese, Traditional Chinese, Japanese.
std::optional<FontFace> ui_fallback_font();
std::optional<FontFace> sc_fallback_font();
std::optional<FontFace> tc_fallback_font();
std::optional<FontFace> ja_fallback_font();

} // namespace brennik_core
