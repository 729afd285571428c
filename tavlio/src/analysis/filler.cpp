/*
 * Decides whether a word is a hesitation sound by comparing its bare letters with a fixed table.
 * PCRE2 first removes what is not alphabetic, then the rest is lower-cased one code point at a
 * time. The result is looked up as it stands, then with repeats collapsed. The compiled pattern
 * and the locale are created on first use and kept for later calls.
 */
#include "analysis/filler.h"
#include "utf8.h"

// Must come before the include: it makes the plain pcre2_ names mean the 8-bit functions, which
// UTF-8 needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <string_view>
#include <wctype.h>

namespace tavlio {

namespace {

// Compared as exact texts, in this order ("eh" is listed twice).
constexpr std::array<std::string_view, 42> fillers = {
    "um",     "umm",  "uh",     "uhm",    "er",     "erm", "ah",  "hmm", "hm",   "mm",   "mhm",
    "eh",     "uhh",  "음",     "어",     "으음",   "에",  "엄",  "흠",  "아",   "えー", "えーと",
    "えっと", "あの", "あのー", "うーん", "ええと", "嗯",  "呃",  "额",  "那个", "äh",   "ähm",
    "öhm",    "eh",   "em",     "este",   "euh",    "heu", "ehm", "hum", "é"};

// \P{Alphabetic}+ with Unicode properties: what the normalisation drops.
const pcre2_code* non_letters() {
  // Compiled once; a failed compile stays null, and then no word counts as a filler.
  static const pcre2_code* code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\P{Alphabetic}+"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return code;
}

// glibc's C.UTF-8 carries the whole Unicode simple case mapping.
locale_t unicode_ctype() {
  // Null when the system lacks this locale; letters then keep their case.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

using base::append_utf8;

// Code points of valid UTF-8 (the input has passed PCRE2's UTF check).
template <typename F> void for_each_code_point(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0)
      cp = c & 0x07, n = 4;
    else if (c >= 0xE0)
      cp = c & 0x0F, n = 3;
    else if (c >= 0xC0)
      cp = c & 0x1F, n = 2;
    // For "é" (C3 A9) the lead byte leaves 3, and 3 << 6 | 0x29 gives 0xE9.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp, s.substr(i, n));
    i += n;
  }
}

bool in_table(std::string_view text) {
  return std::find(fillers.begin(), fillers.end(), text) != fillers.end();
}

} // namespace

std::string filler_letters(std::string_view word) {
  const pcre2_code* code = non_letters();
  if (!code || word.empty()) return {};
  // Removing text never lengthens it, so the only extra room needed is for PCRE2's closing zero,
  // which the returned length leaves out.
  std::string letters(word.size() + 1, '\0');
  PCRE2_SIZE length = letters.size();
  int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(word.data()), word.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                            reinterpret_cast<PCRE2_UCHAR*>(letters.data()), &length);
  if (rc < 0) return {}; // not UTF-8: no letters to speak of
  letters.resize(length);

  std::string lower;
  locale_t locale = unicode_ctype();
  for_each_code_point(letters, [&](uint32_t cp, std::string_view) {
    if (cp == 0x130) { // İ lower-cases to two characters: i and a combining dot
      lower += "i\u0307";
      return;
    }
    uint32_t mapped = locale ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp;
    append_utf8(lower, mapped);
  });
  return lower;
}

bool is_filler_word(std::string_view word) {
  std::string letters = filler_letters(word);
  if (letters.empty()) return false;
  // The uncollapsed form goes first because some entries contain repeats: "ええと" would collapse to
  // "えと", which is not listed.
  if (in_table(letters)) return true;
  std::string collapsed;
  std::string_view previous;
  for_each_code_point(letters, [&](uint32_t, std::string_view bytes) {
    // Whole characters are compared, not bytes, so "えーーー" becomes "えー".
    if (bytes != previous) collapsed += bytes;
    previous = bytes;
  });
  return in_table(collapsed);
}

} // namespace tavlio
