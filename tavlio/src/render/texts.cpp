/*
 * Breaks, trims and bounds overlay texts before they are drawn, and turns a picture key into a
 * hash and a rasteriser request. Wrapping splits the text at its line feeds, decodes each line
 * into characters that still point at their original bytes, then refills lines word by word. The
 * functions share no state, so they can be called in any order.
 */
#include "render/texts.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavlio::render {
namespace {

// One decoded character with its bytes in the text.
struct Char {
  char32_t code;
  std::string_view bytes;
};

// Decodes UTF-8; a malformed byte counts as one character of its own and
// keeps its byte, so nothing of the text is lost.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t code = 0xFFFD;
    bool ok = n > 0 && i + n <= s.size();
    if (ok) {
      // Masks off the length marker of the lead byte; each continuation byte then adds six bits.
      // E4 BD A0 gives 4, then 0x13D, then 0x4F60.
      code = n == 1 ? c : c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) {
          ok = false;
          break;
        }
        code = code << 6 | (cc & 0x3F);
      }
    }
    // Stepping a single byte lets the next one be tried as a lead byte, and keeps the loop moving
    // when n was 0.
    if (!ok) {
      code = 0xFFFD;
      n = 1;
    }
    out.push_back({code, s.substr(i, n)});
    i += n;
  }
  return out;
}

struct Line {
  std::string text;
  size_t length = 0;
};

std::string wrap_one_line(std::string_view text, size_t max) {
  std::vector<Char> chars = decode(text);
  std::vector<std::string> lines;
  Line current;
  auto finish = [&] {
    lines.push_back(std::move(current.text));
    current = {};
  };
  size_t i = 0;
  while (i < chars.size()) {
    if (brennik_core::is_white_space(chars[i].code)) {
      ++i;
      continue;
    }
    size_t end = i;
    bool wide = false;
    while (end < chars.size() && !brennik_core::is_white_space(chars[end].code)) {
      wide = wide || chars[end].code >= 0x2E80;
      ++end;
    }
    size_t length = end - i;
    // The extra 1 is the joining space: with max 10, two words of 5 need 11 and go on separate
    // lines. A longer word on an empty line stays whole and overruns max.
    if (current.length > 0 && current.length + length + 1 > max) finish();
    // The check above has already emptied the current line here, since length alone exceeds max,
    // so no joining space is needed. One wide character makes the whole run breakable, Latin
    // letters included.
    if (wide && length > max) {
      for (size_t k = i; k < end; ++k) {
        if (current.length >= max) finish();
        current.text += chars[k].bytes;
        current.length += 1;
      }
    } else {
      if (current.length > 0) {
        current.text += ' ';
        current.length += 1;
      }
      for (size_t k = i; k < end; ++k)
        current.text += chars[k].bytes;
      current.length += length;
    }
    i = end;
  }
  if (current.length > 0) finish();
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

} // namespace

size_t TextKeyHash::operator()(const TextKey& key) const {
  size_t h = std::hash<std::string>()(key.text);
  auto mix = [&h](uint64_t v) {
    h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(key.size);
  mix(uint64_t(key.background) << 32 | key.color);
  // The shifts keep the fields in separate bits: align below 8, bold at 8, outline from 16.
  mix(uint64_t(key.outline) << 16 | uint64_t(key.bold) << 8 | key.align);
  return h;
}

brennik_core::TextSpec text_spec(const TextKey& key) {
  // Undoes rgba_bytes: the lowest byte is red, the highest alpha.
  auto color = [](uint32_t v) {
    return brennik_core::Color{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  brennik_core::TextSpec spec;
  spec.text = key.text;
  spec.family.reset();
  spec.size = float(key.size);
  spec.color = color(key.color);
  spec.outline = float(key.outline);
  spec.outline_color = {0, 0, 0, 150};
  spec.rotation = 0;
  spec.bold = key.bold;
  if ((key.background >> 24) != 0) spec.background = color(key.background);
  spec.align = key.align == 1 ? brennik_core::TextAlign::Center : brennik_core::TextAlign::Left;
  return spec;
}

size_t chars_that_fit(float size, float width, float height) {
  // No glyph worth drawing is narrower than a fifth of its size, and no
  // line is lower than the size.
  const double glyph = std::max(0.2 * double(size), 0.5), line = std::max(double(size), 1.0);
  const double per_line = std::floor(std::max(double(width), 0.0) / glyph) + 1;
  const double lines = std::floor(std::max(double(height), 0.0) / line) + 1;
  const double fit = per_line * lines;
  // Negated so that a NaN also ends at the cap instead of reaching the integer cast.
  if (!(fit < double(kMaxShownChars))) return kMaxShownChars;
  return size_t(fit);
}

std::string cut_text(std::string_view text, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts where the character after the last allowed one begins, so that one's continuation bytes
    // stay.
    if (count++ == max) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string wrap_lines(std::string_view text, size_t max) {
  if (text.find('\n') == std::string_view::npos) return wrap_one_line(text, max);
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Testing a flag rather than an empty `out` preserves a blank first line.
    if (!first) out += '\n';
    out += wrap_one_line(line, max);
    first = false;
    start = end + 1;
  }
  return out;
}

} // namespace tavlio::render
