/*
 * Splits text into words and gives each word a time span inside a known stretch of audio.
 * split_words decodes UTF-8 and cuts at white space, or letter by letter for unspaced East Asian
 * text. word_timings takes such a list, shares the stretch out by letter count, then moves each
 * inner boundary to a quiet spot nearby in the 16 kHz signal. Both rely on is_alphanumeric, so its
 * idea of a letter affects the cuts as well as the timings.
 */
#include "words.h"

#include "tokenizer.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <wctype.h>

namespace tavlio_stt {

namespace {

// Fallback ranges of letters and digits beyond ASCII, coarse but covering the
// scripts speech comes in; punctuation and symbol blocks are left out.
struct Range {
  // Both ends are inclusive.
  char32_t from, to;
};
constexpr Range alphanumeric_ranges[] = {
    {0x00AA, 0x00AA}, {0x00B2, 0x00B3},   {0x00B5, 0x00B5},   {0x00B9, 0x00BA}, {0x00BC, 0x00BE},
    {0x00C0, 0x00D6}, {0x00D8, 0x00F6},   {0x00F8, 0x02C1},   {0x02C6, 0x02D1}, {0x02E0, 0x02E4},
    {0x0345, 0x0345}, {0x0370, 0x0374},   {0x0376, 0x037D},   {0x037F, 0x037F}, {0x0386, 0x0386},
    {0x0388, 0x03FF}, {0x0400, 0x0481},   {0x048A, 0x052F},   {0x0531, 0x0556}, {0x0560, 0x0588},
    {0x05B0, 0x05C7}, {0x05D0, 0x05F2},   {0x0610, 0x061A},   {0x0620, 0x0669}, {0x066E, 0x06D3},
    {0x06D5, 0x06DC}, {0x06E1, 0x06FC},   {0x06FF, 0x06FF},   {0x0700, 0x074F}, {0x0750, 0x07B1},
    {0x0900, 0x0963}, {0x0966, 0x096F},   {0x0971, 0x0DFF},   {0x0E01, 0x0E3A}, {0x0E40, 0x0E4E},
    {0x0E50, 0x0E59}, {0x0E81, 0x0EDF},   {0x0F00, 0x0F00},   {0x0F20, 0x0F33}, {0x0F40, 0x0FBC},
    {0x1000, 0x1049}, {0x1050, 0x109D},   {0x10A0, 0x10FA},   {0x10FC, 0x1248}, {0x1250, 0x135A},
    {0x1369, 0x137C}, {0x1380, 0x138F},   {0x13A0, 0x13FD},   {0x1401, 0x166C}, {0x166F, 0x167F},
    {0x1681, 0x169A}, {0x16A0, 0x16EA},   {0x16EE, 0x16F8},   {0x1700, 0x17B3}, {0x17E0, 0x17E9},
    {0x1800, 0x18AA}, {0x1E00, 0x1FBC},   {0x1FC2, 0x1FCC},   {0x1FD0, 0x1FDB}, {0x1FE0, 0x1FEC},
    {0x1FF2, 0x1FFC}, {0x2070, 0x2071},   {0x2074, 0x2079},   {0x207F, 0x2089}, {0x2090, 0x209C},
    {0x2102, 0x2102}, {0x2107, 0x2107},   {0x210A, 0x2113},   {0x2115, 0x2115}, {0x2119, 0x211D},
    {0x2124, 0x2124}, {0x2126, 0x2126},   {0x2128, 0x2128},   {0x212A, 0x212D}, {0x212F, 0x2139},
    {0x213C, 0x213F}, {0x2145, 0x2149},   {0x214E, 0x214E},   {0x2150, 0x2189}, {0x2460, 0x249B},
    {0x24B6, 0x24FF}, {0x2776, 0x2793},   {0x2C00, 0x2CE4},   {0x2CEB, 0x2CEE}, {0x2D00, 0x2D6F},
    {0x2D80, 0x2DDE}, {0x2DE0, 0x2DFF},   {0x3005, 0x3007},   {0x3021, 0x3029}, {0x3031, 0x3035},
    {0x3038, 0x303C}, {0x3041, 0x3096},   {0x309D, 0x309F},   {0x30A1, 0x30FA}, {0x30FC, 0x30FF},
    {0x3105, 0x312F}, {0x3131, 0x318E},   {0x3192, 0x3195},   {0x31A0, 0x31BF}, {0x31F0, 0x31FF},
    {0x3220, 0x3229}, {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289}, {0x32B1, 0x32BF},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},   {0xA000, 0xA48C},   {0xA4D0, 0xA4FD}, {0xA500, 0xA60C},
    {0xA610, 0xA62B}, {0xA640, 0xA66E},   {0xA674, 0xA67B},   {0xA67F, 0xA6EF}, {0xA717, 0xA71F},
    {0xA722, 0xA788}, {0xA78B, 0xA7FF},   {0xA800, 0xA827},   {0xA840, 0xA873}, {0xA880, 0xA8C5},
    {0xA8D0, 0xA8D9}, {0xA8F2, 0xA8F7},   {0xA8FB, 0xA8FB},   {0xA8FD, 0xA92A}, {0xA930, 0xA952},
    {0xA960, 0xA97C}, {0xA980, 0xA9B2},   {0xA9CF, 0xA9D9},   {0xAA00, 0xAA59}, {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFB1D, 0xFB28},   {0xFB2A, 0xFBB1},   {0xFBD3, 0xFD3D}, {0xFD50, 0xFDC7},
    {0xFDF0, 0xFDFB}, {0xFE70, 0xFEFC},   {0xFF10, 0xFF19},   {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
    {0xFF66, 0xFFDC}, {0x10000, 0x1FAFF}, {0x20000, 0x3134F},
};

// Mean square of up to 160 samples from i, which is 10 ms at 16 kHz. Dividing by the real count
// keeps a short window at the end comparable with full ones; a start past the end counts as
// silence.
float mean_energy(const std::vector<float>& x, size_t i) {
  if (i >= x.size()) return 0.0f;
  const size_t end = std::min(i + 160, x.size());
  float sum = 0;
  for (size_t j = i; j < end; ++j)
    sum += x[j] * x[j];
  return sum / float(end - i);
}

// Sample index of a time in seconds from the signal's start. The negated test sends NaN as well as
// negative times to 0, and the upper check keeps the cast within range, since converting an
// unrepresentable float is undefined.
size_t to_index(float t) {
  const float v = std::floor(t * 16000.0f);
  if (!(v > 0)) return 0;
  if (v >= float(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return size_t(v);
}

} // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The C library's Unicode character classes when its UTF-8 locale exists.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // The table below is reached only when the locale could not be created, so rare characters may
  // be classed differently from one system to another.
  if (utf8) return iswalnum_l(wint_t(c), utf8) != 0;
  for (const Range& r : alphanumeric_ranges)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

// No-break spaces (0xA0, 0x202F) count too and so separate words; the zero-width space 0x200B does
// not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::u32string> pieces;
  std::u32string current;
  for (char32_t c : utf8_to_chars(text)) {
    if (is_white_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));

  // One character from 0x3040 to 0x9FFF is enough, and then Latin letters in the same piece are
  // split singly too. Hangul syllables start at 0xAC00, outside the range, so Korean keeps its
  // spaced words.
  const bool cjk =
      pieces.size() == 1 && pieces[0].size() >= 2 &&
      std::any_of(pieces[0].begin(), pieces[0].end(), [](char32_t c) { return c >= 0x3040 && c <= 0x9FFF; });
  if (cjk) {
    // Text written without spaces: every letter is a word of its own and
    // punctuation stays with the word before it.
    std::vector<std::u32string> chars;
    for (char32_t c : pieces[0]) {
      // "你好。" becomes "你" and "好。". Punctuation at the very start has no word before it and opens
      // one of its own.
      if (chars.empty() || is_alphanumeric(c)) chars.emplace_back();
      chars.back().push_back(c);
    }
    pieces = std::move(chars);
  }
  std::vector<std::string> words;
  for (const auto& p : pieces) {
    std::string w;
    for (char32_t c : p)
      append_utf8(w, c);
    words.push_back(std::move(w));
  }
  return words;
}

int64_t to_microseconds(float seconds) {
  const float us = seconds * 1000000.0f;
  if (std::isnan(us)) return 0;
  // The bound is 2^63, the first float too large for int64_t, so values from there on saturate
  // instead of overflowing in the cast.
  if (us >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return int64_t(us);
}

std::vector<Word> word_timings(const std::vector<std::string>& words, float s, float e,
                               const std::vector<float>& signal) {
  const size_t n = words.size();
  // Written as a negation so that a NaN bound also gives no words.
  if (n == 0 || !(e > s)) return {};
  std::vector<float> weight(n);
  float total = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t letters = 0;
    for (char32_t c : utf8_to_chars(words[i]))
      if (is_alphanumeric(c)) ++letters;
    // The added half gives short words a little more than their share of letters, and a word of
    // punctuation alone still weighs 1.5 rather than nothing.
    weight[i] = 0.5f + float(std::max<size_t>(1, letters));
    total += weight[i];
  }
  std::vector<float> b(n + 1);
  b[0] = s;
  b[n] = e;
  const float d = e - s;
  // Least room kept per word when the search limits are set: 0.12 s, or 80% of an even share when
  // words are crowded, so that the minimums together fit in the stretch.
  const float m = std::min(d / float(n) * 0.8f, 0.12f);
  float cum = 0;
  for (size_t k = 1; k < n; ++k) {
    cum += weight[k - 1];
    // For "a" and "hello" over 0 to 1.4 s the weights are 1.5 and 5.5, so the estimate is 1.4 *
    // 1.5 / 7 = 0.3 s and the search runs from 0.15 to 0.45 s.
    const float est = d * cum / total + s;
    const float lo = std::max(est - 0.15f, b[k - 1] + m);
    const float hi = std::min(est + 0.15f, e - float(n - k) * m);
    // The limits can cross when words are crowded, and std::clamp requires them in order, hence
    // the min and max. This value stands if the search is skipped or finds no score below the
    // starting one.
    b[k] = std::clamp(est, std::min(lo, hi), std::max(lo, hi));
    if (lo <= hi) {
      float best = std::numeric_limits<float>::max();
      for (float t = lo; t <= hi; t += 0.01f) {
        const float energy = mean_energy(signal, to_index(t));
        // Distance from the estimate raises the score by up to 30% at 0.15 s, so a nearer spot
        // wins among equally loud ones. In pure silence all scores are 0 and the strict comparison
        // keeps the earliest.
        const float score = (2.0f * std::fabs(t - est) + 1.0f) * energy;
        if (score < best) {
          best = score;
          // Middle of the 10 ms window just scored.
          b[k] = t + 0.005f;
        }
      }
    }
  }
  std::vector<Word> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].text = words[i];
    // Neighbours share a boundary, so the spans follow on without gaps.
    out[i].span = {to_microseconds(b[i]), to_microseconds(b[i + 1])};
  }
  return out;
}

} // namespace tavlio_stt
