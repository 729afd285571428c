/*
 * Works out what a picker tile shows for a listed window: a crop of the monitor still, the
 * matching picture height, and a coloured badge with one letter or digit of the title. Apart from
 * the character tables that badge_letter fetches once, nothing is kept between calls. Empty lists,
 * empty titles and zero sizes have defined results.
 */
#include "gui/session/logic/picker_logic.h"
#include "utf8.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

namespace tavlio::gui {

std::vector<platform::WindowInfo> offered_windows(std::vector<platform::WindowInfo> windows) {
  std::erase_if(windows, [](const platform::WindowInfo& w) { return w.title.starts_with("Tavlio"); });
  return windows;
}

size_t clamp_selection(size_t selected, size_t count) {
  return count == 0 ? 0 : std::min(selected, count - 1);
}

std::optional<Crop> picture_crop(const platform::MonitorArea& area, uint32_t still_width,
                                 uint32_t still_height) {
  // The sums are 64-bit, so a window reaching past the still cannot wrap round. On a still 1920
  // wide, a window at x 1500 and 800 wide keeps 420; one starting beyond the right edge keeps 0
  // and gives no crop.
  const int64_t left = std::min<int64_t>(std::max(area.x, 0), still_width);
  const int64_t top = std::min<int64_t>(std::max(area.y, 0), still_height);
  const int64_t width = std::min<int64_t>(still_width - left, std::max(area.width, 1));
  const int64_t height = std::min<int64_t>(still_height - top, std::max(area.height, 1));
  if (width < 8 || height < 8) return std::nullopt;
  return Crop{uint32_t(left), uint32_t(top), uint32_t(width), uint32_t(height)};
}

uint32_t picture_height(uint32_t crop_width, uint32_t crop_height) {
  if (crop_width == 0) return 1;
  // 1920 x 1080 gives 202.5, rounded to 203. Results outside uint32_t are caught below, since
  // converting them would be undefined.
  const float h = std::round(float(crop_height) * float(picture_width) / float(crop_width));
  if (!(h >= 1)) return 1;
  if (h >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(h);
}

size_t title_colour_index(std::string_view title) {
  // Unsigned, so overflow wraps. "AB" gives 65 * 31 + 66 = 2081, index 5.
  uint32_t h = 0;
  for (char c : title)
    h = h * 31 + static_cast<unsigned char>(c);
  return h % title_colours.size();
}

namespace {

// Unicode classes come from glibc's C.UTF-8 tables, whatever the program's
// own locale is; without them only ASCII letters and digits count.
locale_t unicode_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// The code point at the front of `text` and its length in bytes (an invalid
// byte reads as itself, one byte long, and counts as no letter).
std::pair<char32_t, size_t> next_code_point(std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte or a cut-off sequence advances one byte, so that reading resumes at the next.
  if (length == 0 || length > text.size()) return {0xFFFD, 1};
  char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

using base::append_utf8;

} // namespace

std::string badge_letter(std::string_view title) {
  const locale_t loc = unicode_ctype();
  while (!title.empty()) {
    auto [c, length] = next_code_point(title);
    // Removed before the tests, so that each `continue` moves on: "(3) Mail" skips the bracket and
    // gives "3".
    title.remove_prefix(length);
    if (c == 0xFFFD) continue;
    bool letter = false;
    char32_t upper = c;
    if (loc != locale_t(0)) {
      letter = iswalnum_l(wint_t(c), loc) != 0;
      upper = char32_t(towupper_l(wint_t(c), loc));
    } else if (c < 0x80) {
      letter = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    if (!letter) continue;
    std::string out;
    append_utf8(out, upper);
    return out;
  }
  return {};
}

} // namespace tavlio::gui
