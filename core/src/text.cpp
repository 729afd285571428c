/*
 * Draws text into an image: a face is opened from the font's bytes, the text is split into lines
 * of code points, and each line is mapped to glyphs and measured with kerning. The widest line
 * sets the canvas width, and the size is checked before anything is painted. A second pass places
 * the glyph outlines in one path, repeating the pen steps of the first, and background, outline,
 * bold stroke and fill are then painted in that order. The white space helpers work on UTF-8 bytes
 * without the renderer.
 */
#include "text.h"

#include "freetype_library.h"

#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_ADVANCES_H

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennik_core {
namespace {

// Widest canvas whose row of width * 4 bytes fits a signed 32-bit integer.
constexpr float max_canvas_width = 536870911.0f;

// Closes the face on every way out of the renderer, early errors included; null when no face was
// opened.
struct FaceHandle {
  FT_Face face = nullptr;
  ~FaceHandle() {
    if (face) FT_Done_Face(face);
  }
};

// ---- UTF-8, with U+FFFD for every malformed sequence

std::vector<std::vector<char32_t>> split_lines(std::string_view text) {
  // Begins with one line, so an empty text still has one and a text of "a" and a line feed has
  // two.
  std::vector<std::vector<char32_t>> lines(1);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c = *p++;
    // Continuation bytes that the lead byte promises; -1 for a byte that cannot lead, such as a
    // stray continuation byte.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      c = 0xfffd;
    } else if (extra > 0) {
      c &= 0x3f >> extra;
      int i = 0;
      // Stops in front of the first byte that does not continue the sequence, so E2 82 41 gives
      // U+FFFD and then "A".
      for (; i < extra && p < end && (*p & 0xc0) == 0x80; ++i)
        c = c << 6 | (*p++ & 0x3f);
      const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
      // Rejects cut, overlong, surrogate and too large values: C0 80 decodes to 0, below the 0x80
      // that two bytes must reach.
      if (i < extra || c < smallest[extra] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) c = 0xfffd;
    }
    if (c == U'\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  return lines;
}

// ---- the "kern" table, formats 0 and 2, in its OpenType and Apple headers

class KernTable {
public:
  // Leaves the object empty when the table is absent or cannot be loaded; value() then gives 0 for
  // each pair.
  explicit KernTable(FT_Face face) {
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) || length < 4) return;
    bytes_.resize(length);
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, bytes_.data(), &length)) {
      bytes_.clear();
      return;
    }
    // Apple's header starts with the 32-bit version 0x00010000, so its first half reads 1; the
    // OpenType version there is 0.
    const bool apple = u16(0) == 1;
    const uint32_t count = apple ? u32(4) : u16(2);
    size_t at = apple ? 8 : 4;
    for (uint32_t i = 0; i < count && at + (apple ? 8 : 6) <= bytes_.size(); ++i) {
      Subtable sub{};
      uint32_t size;
      if (apple) {
        size = u32(at);
        const uint16_t coverage = u16(at + 4);
        sub.format = coverage & 0xff;
        // Vertical, cross-stream and variation subtables do not move glyphs along the line.
        sub.usable = (coverage & 0xe000) == 0;
        sub.header = 8;
      } else {
        size = u16(at + 2);
        const uint16_t coverage = u16(at + 4);
        sub.format = coverage >> 8;
        // Horizontal, not minimum values, not cross-stream.
        sub.usable = (coverage & 0x7) == 1;
        sub.header = 6;
      }
      sub.start = at;
      // Some fonts give a wrong 16-bit length for a big format 0 subtable: let it run to the end.
      sub.end = count == 1 || size < sub.header ? bytes_.size() : std::min(bytes_.size(), at + size);
      if (sub.usable && (sub.format == 0 || sub.format == 2)) subtables_.push_back(sub);
      // A size smaller than the header could leave the offset in place or land inside the header,
      // so the walk ends; the subtable just read stays in use.
      if (size < sub.header) break;
      at += size;
    }
  }

  bool empty() const { return subtables_.empty(); }

  // Font units; the first subtable that holds the pair gives the value.
  int value(uint32_t left, uint32_t right) const {
    for (const Subtable& sub : subtables_)
      if (auto v = sub.format == 0 ? format0(sub, left, right) : format2(sub, left, right)) return *v;
    return 0;
  }

private:
  struct Subtable {
    size_t start, end, header;
    unsigned format;
    bool usable;
  };

  // Reads past the end give 0, so a truncated table yields zeros instead of memory beyond the
  // buffer.
  uint16_t u16(size_t at) const {
    return at + 2 <= bytes_.size() ? uint16_t(bytes_[at] << 8 | bytes_[at + 1]) : 0;
  }
  uint32_t u32(size_t at) const { return uint32_t(u16(at)) << 16 | u16(at + 2); }

  std::optional<int> format0(const Subtable& sub, uint32_t left, uint32_t right) const {
    const size_t pairs = sub.start + sub.header + 8;
    // The stated pair count is cut to what fits in the subtable; the inner min keeps the
    // subtraction from wrapping when the pairs would start beyond its end.
    size_t low = 0,
           high = std::min<size_t>(u16(sub.start + sub.header), (sub.end - std::min(sub.end, pairs)) / 6);
    // Pairs are sorted by left, then right glyph, so both compare as one number: 36 and 57 give 36
    // * 65536 + 57 = 2359353.
    const uint32_t key = left << 16 | right;
    while (low < high) {
      const size_t middle = (low + high) / 2, at = pairs + middle * 6;
      const uint32_t here = u32(at);
      if (here == key) return int16_t(u16(at + 4));
      if (here < key)
        low = middle + 1;
      else
        high = middle;
    }
    return std::nullopt;
  }

  std::optional<uint16_t> class_of(const Subtable& sub, size_t table, uint32_t glyph) const {
    const size_t at = sub.start + table;
    const uint16_t first = u16(at), count = u16(at + 2);
    if (glyph < first || glyph >= uint32_t(first) + count) return std::nullopt;
    return u16(at + 4 + size_t(glyph - first) * 2);
  }

  std::optional<int> format2(const Subtable& sub, uint32_t left, uint32_t right) const {
    const size_t at = sub.start + sub.header;
    const uint16_t left_table = u16(at + 2), right_table = u16(at + 4), array = u16(at + 6);
    // Left classes are offsets of rows from the subtable's start; right classes offsets within a row.
    const uint16_t row = class_of(sub, left_table, left).value_or(0);
    const uint16_t column = class_of(sub, right_table, right).value_or(0);
    // A left glyph outside the class table has row 0, which normally lies before the value array,
    // so the pair has no value here.
    if (row < array) return std::nullopt;
    const size_t value = sub.start + size_t(row) + column;
    if (value + 2 > sub.end) return std::nullopt;
    return int16_t(u16(value));
  }

  std::vector<FT_Byte> bytes_;
  std::vector<Subtable> subtables_;
};

struct Metrics {
  float ascender, descender, line_gap;
};

// The metrics variations ("MVAR") of a variable face at the coordinates it
// is drawn with, in font units. Faces are opened at their default instance,
// where FreeType applies none of them; HarfBuzz reads them from the table.
struct MetricsDeltas {
  float ascender = 0, descender = 0, line_gap = 0, win_ascent = 0, win_descent = 0;
};

MetricsDeltas metrics_deltas(FT_Face face, const FontFace& font) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, FT_MAKE_TAG('M', 'V', 'A', 'R'), 0, nullptr, &length) || length == 0)
    return {};
  // Borrows the font's bytes without a copy, so the blob must not outlive them; it is released
  // before the return.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.data.data()),
                                   unsigned(font.data.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hb_face = hb_face_create(blob, font.index);
  hb_font_t* hb_font = hb_font_create(hb_face);
  MetricsDeltas d;
  d.ascender = hb_ot_metrics_get_variation(hb_font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
  d.descender = hb_ot_metrics_get_variation(hb_font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
  d.line_gap = hb_ot_metrics_get_variation(hb_font, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP);
  d.win_ascent = hb_ot_metrics_get_variation(hb_font, HB_OT_METRICS_TAG_HORIZONTAL_CLIPPING_ASCENT);
  d.win_descent = hb_ot_metrics_get_variation(hb_font, HB_OT_METRICS_TAG_HORIZONTAL_CLIPPING_DESCENT);
  hb_font_destroy(hb_font);
  hb_face_destroy(hb_face);
  hb_blob_destroy(blob);
  return d;
}

// OS/2 typographic values when the face asks for them (USE_TYPO_METRICS),
// else hhea, with OS/2 standing in where hhea gives 0; a variable face adds
// its metrics variations to whichever value it gives.
Metrics face_metrics(FT_Face face, const FontFace& font) {
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xffff.
  const bool has_os2 = os2 && os2->version != 0xffff;
  const MetricsDeltas d = metrics_deltas(face, font);
  if (has_os2 && (os2->fsSelection & (1 << 7)))
    return {float(os2->sTypoAscender) + d.ascender, float(os2->sTypoDescender) + d.descender,
            float(os2->sTypoLineGap) + d.line_gap};
  Metrics m{hhea ? float(hhea->Ascender) : 0, hhea ? float(hhea->Descender) : 0,
            (hhea ? float(hhea->Line_Gap) : 0) + d.line_gap};
  if (has_os2 && m.ascender == 0)
    m.ascender =
        os2->sTypoAscender ? float(os2->sTypoAscender) + d.ascender : float(os2->usWinAscent) + d.win_ascent;
  else
    m.ascender += d.ascender;
  // The Windows descent counts downwards as a positive number, hence the minus sign.
  if (has_os2 && m.descender == 0)
    m.descender = os2->sTypoDescender ? float(os2->sTypoDescender) + d.descender
                                      : -(float(os2->usWinDescent) + d.win_descent);
  else
    m.descender += d.descender;
  // A face whose ascender equals its descender has no height: use the em square.
  if (m.ascender - m.descender <= 0) {
    // The renderer divides by this height, so it must not be 0; 0.8 and 0.2 add up to one em.
    m.ascender = float(face->units_per_EM) * 0.8f;
    m.descender = -float(face->units_per_EM) * 0.2f;
  }
  return m;
}

// The first Unicode character map that maps the character to a non-zero glyph.
class GlyphMap {
public:
  explicit GlyphMap(FT_Face face) : face_(face) {
    for (int i = 0; i < face->num_charmaps; ++i)
      if (face->charmaps[i]->encoding == FT_ENCODING_UNICODE) maps_.push_back(face->charmaps[i]);
  }
  uint32_t glyph(char32_t c) {
    for (FT_CharMap map : maps_) {
      // FT_Get_Char_Index looks in the selected map only, so the map is switched first unless it
      // is already current.
      if (face_->charmap != map) FT_Set_Charmap(face_, map);
      if (FT_UInt g = FT_Get_Char_Index(face_, c)) return g;
    }
    return 0;
  }

private:
  FT_Face face_;
  std::vector<FT_CharMap> maps_;
};

float advance_of(FT_Face face, uint32_t glyph) {
  FT_Fixed advance = 0;
  if (glyph >= uint32_t(face->num_glyphs) || FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance))
    return 0;
  return float(advance);
}

// Appends a glyph outline placed at pen (x, baseline), font units scaled to pixels, y down.
struct OutlineSink {
  PathBuilder* path;
  float x, baseline, scale;
  bool open = false;
  float px(const FT_Vector* v) const { return x + float(v->x) * scale; }
  // Font y grows upwards: baseline 20, scale 0.02 and y 500 give 10.
  float py(const FT_Vector* v) const { return baseline - float(v->y) * scale; }
};

// FreeType reports no end of contour, so each move closes the one before and append_glyph() closes
// the last. Returning 0 lets the walk go on.
const FT_Outline_Funcs outline_funcs = {
    [](const FT_Vector* to, void* user) {
      auto* s = static_cast<OutlineSink*>(user);
      if (s->open) s->path->close();
      s->path->move_to(s->px(to), s->py(to));
      s->open = true;
      return 0;
    },
    [](const FT_Vector* to, void* user) {
      auto* s = static_cast<OutlineSink*>(user);
      s->path->line_to(s->px(to), s->py(to));
      return 0;
    },
    [](const FT_Vector* c, const FT_Vector* to, void* user) {
      auto* s = static_cast<OutlineSink*>(user);
      s->path->quad_to(s->px(c), s->py(c), s->px(to), s->py(to));
      return 0;
    },
    [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
      auto* s = static_cast<OutlineSink*>(user);
      s->path->cubic_to(s->px(c1), s->py(c1), s->px(c2), s->py(c2), s->px(to), s->py(to));
      return 0;
    },
    0,
    0,
};

// A glyph that cannot be loaded or has no outline adds nothing; the caller still advances the pen.
void append_glyph(FT_Face face, uint32_t glyph, PathBuilder& path, float x, float baseline, float scale) {
  if (FT_Load_Glyph(face, glyph,
                    FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM))
    return;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0) return;
  FT_BBox box;
  FT_Outline_Get_CBox(&face->glyph->outline, &box);
  if (box.xMin >= box.xMax && box.yMin >= box.yMax) return;
  OutlineSink sink{&path, x, baseline, scale};
  FT_Outline_Decompose(&face->glyph->outline, &outline_funcs, &sink);
  if (sink.open) path.close();
}

uint32_t saturate_u32(float v) {
  // Written as a negation so that NaN also gives 1.
  if (!(v >= 1)) return 1;
  // The constant rounds to 2^32 as a float, so everything below it converts without overflow.
  if (v >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(v);
}

} // namespace

namespace {
// The character a UTF-8 sequence starts with and its length; 0xFFFD for a
// malformed one, which then counts one byte.
std::pair<char32_t, size_t> decode_one(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1};
  const size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {0xfffd, 1};
  // Keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or four bytes.
  char32_t c = b & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[at + k]);
    if ((cc >> 6) != 2) return {0xfffd, 1};
    c = c << 6 | (cc & 0x3f);
  }
  return {c, n};
}

// The length of the white space at the end of a text.
size_t trailing_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    auto [c, n] = decode_one(s, start);
    // The sequence must finish exactly at end, or the last bytes are malformed and count as text.
    // For "a" and E3 80 80, start is 1 and n is 3, which meets end at 4.
    if (start + n != end || !is_white_space(c)) break;
    end = start;
  }
  return s.size() - end;
}
} // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decode_one(text, start);
    if (!is_white_space(c)) break;
    start += n;
  }
  text.remove_prefix(start);
  text.remove_suffix(trailing_space(text));
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

base::Result<Image> render_text(const TextSpec& spec) {
  std::optional<FontFace> face =
      find_system_font(spec.family ? std::optional<std::string_view>(*spec.family) : std::nullopt);
  // A family that is not found falls back too, so only the lack of any usable font is an error.
  if (!face) face = ui_fallback_font();
  if (!face) return base::fail(no_font_error);
  return render_text_with_face(spec, *face);
}

base::Result<Image> render_text_with_face(const TextSpec& spec, const FontFace& font) {
  FT_Library library = detail::thread_freetype();
  FaceHandle handle;
  // Indices above 0xffff would select a variable font's named instance.
  if (!library || font.data.empty() || font.index > 0xffff ||
      FT_New_Memory_Face(library, font.data.data(), FT_Long(font.data.size()), FT_Long(font.index),
                         &handle.face) ||
      !FT_IS_SFNT(handle.face) || handle.face->units_per_EM == 0)
    return base::fail(invalid_font_error);
  FT_Face face = handle.face;

  // NaN is handled first because std::max would return it; a size of at least 1 keeps the scale
  // from reaching 0.
  const float s = std::isnan(spec.size) ? 1.0f : std::max(spec.size, 1.0f);
  const float pad = spec.background ? std::max(0.3f * s, 4.0f) : 0.0f;
  const float bold_width = spec.bold ? std::max(0.035f * s, 0.6f) : 0.0f;
  const float outline_width = std::isnan(spec.outline) ? 0.0f : std::max(spec.outline, 0.0f);
  const Metrics metrics = face_metrics(face, font);
  // The size spans ascender to descender, not the em: 24 pixels over 900 and -300 units give 24 /
  // 1200 = 0.02.
  const float scale = s / (metrics.ascender - metrics.descender);
  const float line_advance = s + metrics.line_gap * scale;
  // Room for the strokes that reach past the outlines, with 2 pixels to spare.
  const float margin = pad + (2 + bold_width + outline_width);

  GlyphMap glyph_map(face);
  const KernTable kern(face);
  const auto kerning = [&](uint32_t left, uint32_t right) {
    return kern.empty() ? 0.0f : float(kern.value(left, right)) * scale;
  };
  const auto lines = split_lines(spec.text);
  std::vector<std::vector<uint32_t>> glyphs(lines.size());
  std::vector<float> widths(lines.size(), 0.0f);
  float widest = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t k = 0; k < lines[i].size(); ++k) {
      const uint32_t g = glyph_map.glyph(lines[i][k]);
      widths[i] += advance_of(face, g) * scale;
      // Comes before push_back(), while back() is still the left glyph of the pair.
      if (k > 0) widths[i] += kerning(glyphs[i].back(), g);
      glyphs[i].push_back(g);
    }
    widest = std::max(widest, widths[i]);
  }
  const float content_width = std::max(widest, 0.3f * s);

  const float width_f = std::ceil(2 * margin + content_width);
  const float height_f = std::ceil(float(lines.size()) * line_advance + 2 * margin);
  // Saturated first, since casting an oversized float to an integer is undefined; the limits below
  // then reject it.
  const uint32_t width = saturate_u32(width_f), height = saturate_u32(height_f);
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32.
  if (width > max_canvas_width || uint64_t(width) * height > max_text_pixels)
    return base::fail(too_large_error);

  PathBuilder text_path;
  const float first_baseline = margin + metrics.ascender * scale;
  const float offset_factor = spec.align == TextAlign::Center  ? 0.5f
                              : spec.align == TextAlign::Right ? 1.0f
                                                               : 0.0f;
  for (size_t i = 0; i < lines.size(); ++i) {
    const float baseline = first_baseline + float(i) * line_advance;
    float x = margin + (content_width - widths[i]) * offset_factor;
    for (size_t k = 0; k < glyphs[i].size(); ++k) {
      // Kerning looks at the previous glyph even when it had no outline (a space).
      if (k > 0) x += kerning(glyphs[i][k - 1], glyphs[i][k]);
      // Kerning before drawing and the advance after it must add up as in the measuring loop, or
      // the line would miss its measured width.
      append_glyph(face, glyphs[i][k], text_path, x, baseline, scale);
      x += advance_of(face, glyphs[i][k]) * scale;
    }
  }

  Canvas canvas = make_canvas(width, height);
  if (spec.background)
    if (auto box = rounded_rect_path(0, 0, float(width), float(height), 0.2f * s))
      fill_path(canvas, *box, *spec.background);
  // Absent when no glyph has an outline, as with spaces alone; the image then shows just the
  // background, if there is one.
  if (auto path = std::move(text_path).finish()) {
    // A stroke is centred on the edge, so half its width shows outside. With outline 2 and bold 1
    // it is 6 wide and reaches out 3; the bold stroke painted over it covers 1 and leaves 2
    // visible.
    if (outline_width > 0 && spec.outline_color.a != 0)
      stroke_path(canvas, *path, spec.outline_color, StrokeStyle{2 * (outline_width + bold_width)});
    if (bold_width > 0) stroke_path(canvas, *path, spec.color, StrokeStyle{2 * bold_width});
    fill_path(canvas, *path, spec.color);
  }
  Image image = pixmap_to_rgba(canvas);

  // fmod keeps the sign, so -90 ends as 270 after the next line, while 360 becomes 0 and skips the
  // rotation.
  float turn = std::fmod(spec.rotation, 360.0f);
  if (turn < 0) turn += 360;
  if (turn > 0.01f) return rotate_image(image, spec.rotation); // NaN compares false: never turns
  return image;
}

} // namespace brennik_core
