/*
 * Reads JSON text in one pass and writes it back, with read errors that give line and column.
 * Reader moves pos_ through the text as its callers ask for the types they expect; an array or
 * object is a begin call, a loop over next_element or next_key, and an end call, while first_ and
 * depth_ follow the nesting. read_value builds a Value tree from these same calls, and skip_value
 * passes over a value with them. Writer appends to one string, and key or element must come before
 * each value in a container, because they place the commas and the indentation.
 */
#include "json.h"

#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json {

namespace {

constexpr int kMaxDepth = 128; // the 128th level of nesting fails

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is no hex digit, which the string reader reports as an
// invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte carries the highest bits and each further byte six more: 0xE9 becomes C3 A9, and
// 0x20AC becomes E2 82 AC. Surrogates are not checked for here; parse_string_body rules them out
// before the call.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < n) {
    // Eight ASCII bytes at a time: documents are mostly ASCII.
    uint64_t word;
    // memcpy reads the eight bytes without needing alignment, and the mask tests the top bit of
    // all of them at once, whatever the byte order.
    if (i + 8 <= n && (std::memcpy(&word, b + i, 8), (word & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The first byte gives the length of the sequence and the top bits of the code point. A
    // continuation byte in this place, or one from F8 up, matches no pattern.
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails before a byte beyond it is read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses a code point written with more bytes than it needs: C0 80 has the right bit pattern
    // but decodes to 0.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // Surrogates are no characters of their own: ED A0 80 decodes to 0xD800 and is refused.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Shortest round-trip digits and the decimal exponent of the first digit:
// value = 0.D × 10^(kk), i.e. kk digits stand before the decimal point.
template <typename F> void shortest_digits(F v, std::string& digits, int& kk, bool& negative) {
  char buf[64];
  // 1250.0 comes out as "1.25e+03", which gives the digits "125" and kk 4, that is 0.125 × 10^4.
  // The scientific form has one digit before the point, so kk is its exponent plus one.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  // to_chars writes the exponent as a sign and digits ("e+05", "e-07").
  const int exp = parse_decimal<int>(t.substr(e + 1)).value_or(0);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  kk = exp + 1;
}

// The writer's float text: plain up to `max_int` integer digits, "0.000ddd"
// down to `min_frac`, an exponent beyond.
template <typename F> std::string format_float(F v, int max_int, int min_frac) {
  // Zero is handled apart, as it has no first digit to place; its sign is kept.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string d;
  int kk;
  bool neg;
  shortest_digits(v, d, kk, neg);
  const int n = static_cast<int>(d.size());
  // k counts the zeros needed between the last digit and the point: 1200 has the digits "12" and
  // kk 4, so k is 2 and the text is "1200.0".
  const int k = kk - n;
  std::string out = neg ? "-" : "";
  if (k >= 0 && kk <= max_int) {
    out += d;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int) {
    // The point falls inside the digits: 12.5 has "125" and kk 2, so two digits go before it.
    out += d.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.substr(static_cast<size_t>(kk));
  } else if (kk > min_frac && kk <= 0) {
    // 0.00125 has the digits "125" and kk -2, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d;
  } else {
    // One digit stands before the point here, so the exponent is kk - 1. In format_f64, 1e16 has
    // kk 17, above the limit of 16, and is written "1e16", while 1e15 is still written out in
    // full.
    out += d[0];
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string escape_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

} // namespace

// ---------------------------------------------------------------------------
// Descriptions

std::string describe_string(std::string_view s) { return "string " + escape_debug(s); }

// Unlike format_float this never turns to an exponent: 1e20 has the digit "1" and kk 21, so twenty
// zeros and ".0" follow it.
std::string describe_float(double d) {
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
  if (d == 0) return std::signbit(d) ? "floating point `-0.0`" : "floating point `0.0`";
  std::string digits;
  int kk;
  bool neg;
  shortest_digits(d, digits, kk, neg);
  const int n = static_cast<int>(digits.size());
  std::string t = neg ? "-" : "";
  if (kk <= 0) {
    t += "0.";
    t.append(static_cast<size_t>(-kk), '0');
    t += digits;
  } else if (kk >= n) {
    t += digits;
    t.append(static_cast<size_t>(kk - n), '0');
    t += ".0";
  } else {
    t += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  }
  return "floating point `" + t + "`";
}

std::string describe_integer(int64_t i) { return fmt::format("integer `{}`", i); }
std::string describe_unsigned(uint64_t u) { return fmt::format("integer `{}`", u); }

std::string format_f32(float f) {
  // JSON has no way to write NaN or an infinity, so both become null.
  if (!std::isfinite(f)) return "null";
  // The smallest plain form has kk -5: 0.000001 is written out, while a tenth of it becomes
  // "1e-7".
  return format_float(f, 13, -6);
}

std::string format_f64(double d) {
  if (!std::isfinite(d)) return "null";
  // Here kk must be above -5, so 0.00001 is written out and a tenth of it becomes "1e-6".
  return format_float(d, 16, -5);
}

Status check_utf8(std::string_view text) {
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return {};
}

// ---------------------------------------------------------------------------
// Value

double Value::as_double() const {
  // A large integer may lose its low digits in the conversion, and a value that is no number gives
  // 0 and no error.
  switch (kind()) {
  case Kind::Int:
    return static_cast<double>(std::get<int64_t>(v_));
  case Kind::UInt:
    return static_cast<double>(std::get<uint64_t>(v_));
  case Kind::Float:
    return std::get<double>(v_);
  default:
    return 0;
  }
}

// A number may be held in either integer kind, so both are tried; one that does not fit the type
// asked for gives nothing instead of wrapping round.
std::optional<int64_t> Value::as_int64() const {
  if (kind() == Kind::Int) return std::get<int64_t>(v_);
  if (kind() == Kind::UInt && std::get<uint64_t>(v_) <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(std::get<uint64_t>(v_));
  return std::nullopt;
}

std::optional<uint64_t> Value::as_uint64() const {
  if (kind() == Kind::UInt) return std::get<uint64_t>(v_);
  if (kind() == Kind::Int && std::get<int64_t>(v_) >= 0) return static_cast<uint64_t>(std::get<int64_t>(v_));
  return std::nullopt;
}

// Goes through all the members without stopping at the first match, so the last of several equal
// keys wins. Null means that the key is absent or that this is no object.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) found = &v;
  return found;
}

const Value* Value::at(size_t index) const {
  if (!is_array() || index >= as_array().size()) return nullptr;
  return &as_array()[index];
}

// ---------------------------------------------------------------------------
// Reader

Error Reader::error(std::string_view message) const {
  // Lines are counted from the start of the text on each call, so only a failing read pays for it.
  // The column is the number of bytes taken on the line: with three bytes of it read, it is 3.
  size_t line = 1, line_start = 0;
  const size_t end = std::min(pos_, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

// For errors about a character that was looked at but not taken: counting one byte more makes the
// column point at that character. At the end of the text the position stays there.
Error Reader::peek_error(std::string_view message) const {
  Reader at(text_);
  at.pos_ = std::min(pos_ + 1, text_.size());
  return at.error(message);
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_ws(text_[pos_]))
    ++pos_;
}

char Reader::peek() {
  skip_whitespace();
  // A NUL byte in the text gives the same result as its end, so callers that must tell them apart
  // also compare pos_ with the text's size.
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool Reader::at_end() {
  skip_whitespace();
  return pos_ >= text_.size();
}

Status Reader::finish() {
  if (!at_end()) return fail(peek_error("trailing characters"));
  return {};
}

Status Reader::enter() {
  // This limit bounds the recursion of read_value and skip_value, and so the stack they use. A
  // refused level is not counted, as no end call will follow for it.
  if (++depth_ >= kMaxDepth) {
    --depth_;
    return fail(peek_error("recursion limit exceeded"));
  }
  return {};
}

namespace {
// Reads the rest of a literal ("ull" after 'n').
Status parse_ident(Reader& r, std::string_view text, size_t& pos, std::string_view rest) {
  // `pos` is the reader's own pos_, passed by reference, so an error made through `r` already
  // counts the byte that did not match.
  for (char want : rest) {
    if (pos >= text.size()) return fail(r.error("EOF while parsing a value"));
    char got = text[pos++];
    if (got != want) return fail(r.error("expected ident"));
  }
  return {};
}
} // namespace

struct ReaderAccess {
  static size_t& pos(Reader& r) { return r.pos_; }
  static std::string_view text(Reader& r) { return r.text_; }
};

Status Reader::read_null(std::string_view expected) {
  if (peek() != 'n') return fail(invalid_type(expected));
  ++pos_;
  return parse_ident(*this, text_, pos_, "ull");
}

Result<bool> Reader::read_bool(std::string_view expected) {
  char c = peek();
  if (c == 't') {
    ++pos_;
    TRY_STATUS(parse_ident(*this, text_, pos_, "rue"));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    TRY_STATUS(parse_ident(*this, text_, pos_, "alse"));
    return false;
  }
  return fail(invalid_type(expected));
}

Result<std::string> Reader::parse_string_body() {
  // pos_ stands after the opening quote.
  std::string out;
  const size_t n = text_.size();
  // Escapes always give valid UTF-8: only raw bytes above 0x7F need the check.
  unsigned char raw_bits = 0;
  for (;;) {
    // A run of plain bytes is copied in one piece; a quote, a backslash or a control character
    // ends it.
    size_t start = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      raw_bits |= c;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\') return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      auto hex4 = [&]() -> Result<uint32_t> {
        // With fewer than four characters left, the position moves to the end, so that the error
        // is reported there.
        if (pos_ + 4 > n) {
          pos_ = n;
          return fail(error("EOF while parsing a string"));
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          int h = hex_value(text_[pos_ + static_cast<size_t>(i)]);
          if (h < 0) {
            pos_ += 4;
            return fail(error("invalid escape"));
          }
          v = v * 16 + static_cast<uint32_t>(h);
        }
        pos_ += 4;
        return v;
      };
      uint32_t cp = TRY(hex4());
      // A low surrogate is accepted only as the second half of a pair, which is read below.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        if (text_[pos_] != '\\') {
          ++pos_;
          return fail(error("unexpected end of hex escape"));
        }
        ++pos_;
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        if (text_[pos_] != 'u') {
          ++pos_;
          return fail(error("unexpected end of hex escape"));
        }
        ++pos_;
        uint32_t lo = TRY(hex4());
        if (lo < 0xDC00 || lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200, which is 0xF600, and
        // adding 0x10000 makes 0x1F600.
        cp = (((cp - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
      }
      push_utf8(out, cp);
      break;
    }
    default:
      return fail(error("invalid escape"));
    }
  }
  if ((raw_bits & 0x80) && !valid_utf8(out)) return fail(error("invalid unicode code point"));
  return out;
}

Result<std::string> Reader::read_string(std::string_view expected) {
  if (peek() != '"') return fail(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

// Numbers follow the JSON grammar; an integer without fraction or exponent
// that fits 64 bits stays an integer, anything else becomes a double.
Result<Value> Reader::parse_number() {
  const size_t n = text_.size();
  const size_t start = pos_;
  bool negative = false;
  // The callers have already seen a "-" or a digit at pos_, so this access needs no check against
  // the end.
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail(error("EOF while parsing a value"));
  char first = text_[pos_++];
  if (!is_digit(first)) return fail(error("invalid number"));
  // A leading zero must stand alone: "01" fails at its second digit, while "0.1" goes on.
  if (first == '0') {
    if (pos_ < n && is_digit(text_[pos_])) return fail(peek_error("invalid number"));
  } else {
    while (pos_ < n && is_digit(text_[pos_]))
      ++pos_;
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    size_t digits_start = pos_;
    while (pos_ < n && is_digit(text_[pos_]))
      ++pos_;
    if (pos_ == digits_start) {
      if (pos_ < n) return fail(peek_error("invalid number"));
      return fail(peek_error("EOF while parsing a value"));
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_++])) return fail(error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_]))
      ++pos_;
  }
  std::string_view tok = text_.substr(start, pos_ - start);
  // from_chars fails on an integer that does not fit 64 bits, and control then falls through to
  // strtod: 18446744073709551616 is one too large and becomes a double.
  if (!is_float) {
    if (negative) {
      int64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc() && v != 0) return Value(v);
      if (r.ec == std::errc()) return Value(-0.0); // "-0" reads as a float
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc()) return Value(v);
    }
  }
  // strtod needs a closing NUL, which a view into the text does not have, hence the copy. A number
  // such as 1e400 turns into infinity and is refused.
  double d = std::strtod(std::string(tok).c_str(), nullptr);
  if (std::isinf(d)) return fail(error("number out of range"));
  return Value(d);
}

// Values beyond float's range, infinities included, become the largest float of their sign, as
// converting a finite one directly would be undefined. NaN fails both comparisons and stays NaN.
float to_f32(double d) {
  constexpr double largest = std::numeric_limits<float>::max();
  if (d > largest) return std::numeric_limits<float>::max();
  if (d < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

namespace {
// "-0" has neither fraction nor exponent: an integer, though it reads as -0.0.
bool is_negative_zero_integer(std::string_view token) {
  return token.size() == 2 && token[0] == '-' && token[1] == '0';
}
} // namespace

Result<uint64_t> Reader::read_unsigned(std::string_view expected, uint64_t max) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return fail(invalid_type(expected));
  const size_t start = pos_;
  Value v = TRY(parse_number());
  // The token's text decides, because the parsed value is -0.0 for "-0" and "-0.0" alike: the
  // first is accepted as 0, the second fails below as a float.
  if (is_negative_zero_integer(text_.substr(start, pos_ - start))) return uint64_t(0);
  if (v.kind() == Value::Kind::Float)
    return fail(error(fmt::format("invalid type: {}, expected {}", describe_float(v.as_double()), expected)));
  // parse_number gives Int only for a token with a minus sign, so such a value is below the range
  // whatever `max` is.
  if (v.kind() == Value::Kind::Int)
    return fail(
        error(fmt::format("invalid value: {}, expected {}", describe_integer(*v.as_int64()), expected)));
  uint64_t u = *v.as_uint64();
  if (u > max)
    return fail(error(fmt::format("invalid value: {}, expected {}", describe_unsigned(u), expected)));
  return u;
}

Result<int64_t> Reader::read_signed(std::string_view expected, int64_t min, int64_t max) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return fail(invalid_type(expected));
  const size_t start = pos_;
  Value v = TRY(parse_number());
  if (is_negative_zero_integer(text_.substr(start, pos_ - start))) return int64_t(0);
  if (v.kind() == Value::Kind::Float)
    return fail(error(fmt::format("invalid type: {}, expected {}", describe_float(v.as_double()), expected)));
  if (v.kind() == Value::Kind::UInt) {
    uint64_t u = *v.as_uint64();
    // A number without a minus sign is compared with `max` alone, so `min` must be at most 0; a
    // negative `max` would turn into a huge one in this cast.
    if (u > static_cast<uint64_t>(max))
      return fail(error(fmt::format("invalid value: {}, expected {}", describe_unsigned(u), expected)));
    return static_cast<int64_t>(u);
  }
  int64_t i = *v.as_int64();
  if (i < min || i > max)
    return fail(error(fmt::format("invalid value: {}, expected {}", describe_integer(i), expected)));
  return i;
}

Result<double> Reader::read_number(std::string_view expected) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return fail(invalid_type(expected));
  // Integers are accepted too and converted; "-0" keeps its sign here, unlike in the integer
  // reads.
  Value v = TRY(parse_number());
  return v.as_double();
}

Status Reader::begin_array(std::string_view expected) {
  if (peek() != '[') return fail(invalid_type(expected));
  // Comes before the other changes, so that a refused level leaves pos_ and first_ as they were.
  // end_array undoes all three together.
  TRY_STATUS(enter());
  ++pos_;
  first_.push_back(true);
  return {};
}

Result<bool> Reader::next_element() {
  // True leaves the position at an element, which the caller must read before asking again; false
  // leaves it at the "]" for end_array to take.
  char c = peek();
  if (c == ']') return false;
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a list"));
  // first_ tells the first element, which has no comma before it, from the later ones, which need
  // one. In "[,1]" the comma is not taken here but left for the read of the value to refuse.
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = peek();
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return fail(peek_error("expected `,` or `]`"));
  }
  if (c == ']') return fail(peek_error("trailing comma"));
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a value"));
  return true;
}

Status Reader::end_array() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return {};
  }
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a list"));
  // A comma is either a stray one before the bracket or the start of an element more than the
  // caller wanted; looking past it tells which error to give.
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Status Reader::begin_object(std::string_view expected) {
  if (peek() != '{') return fail(invalid_type(expected));
  TRY_STATUS(enter());
  ++pos_;
  first_.push_back(true);
  return {};
}

// Copies the key, for callers that still need it after further reads.
Result<std::optional<std::string>> Reader::next_key() {
  auto key = TRY(next_key_view());
  if (!key) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*key));
}

// The view points into the text or, for a key with escapes or non-ASCII bytes, into key_, which
// the next such key overwrites, even one in a nested object. Use or copy it before reading on.
Result<std::optional<std::string_view>> Reader::next_key_view() {
  char c = peek();
  if (c == '}') return std::optional<std::string_view>();
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing an object"));
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = peek();
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return fail(peek_error("expected `,` or `}`"));
  }
  if (c == '}') return fail(peek_error("trailing comma"));
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a value"));
  if (c != '"') return fail(peek_error("key must be a string"));
  ++pos_;
  // A plain ASCII key is its own text; any other goes through the decoder.
  std::string_view key;
  const size_t start = pos_;
  size_t end = start;
  while (end < text_.size()) {
    const unsigned char b = static_cast<unsigned char>(text_[end]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++end;
  }
  // Only a run that ended at the closing quote is used as it stands. Otherwise pos_ is still at
  // the key's first byte, so parse_string_body decodes it from there and reports its errors.
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    key_ = TRY(parse_string_body());
    key = key_;
  }
  char colon = peek();
  if (colon == ':') {
    ++pos_;
    return std::optional<std::string_view>(key);
  }
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing an object"));
  return fail(peek_error("expected `:`"));
}

Status Reader::end_object() {
  char c = peek();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return {};
  }
  if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing an object"));
  // next_key has already taken the comma before each further member, so one met here has no member
  // read after it.
  if (c == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

Result<Value> Reader::read_value() {
  char c = peek();
  switch (c) {
  case 'n':
    TRY_STATUS(read_null("unit"));
    return Value();
  case 't':
  case 'f':
    return Value(TRY(read_bool()));
  case '"':
    ++pos_;
    return Value(TRY(parse_string_body()));
  case '[': {
    TRY_STATUS(begin_array("a sequence"));
    Array items;
    while (TRY(next_element()))
      items.push_back(TRY(read_value()));
    TRY_STATUS(end_array());
    return Value(std::move(items));
  }
  case '{': {
    TRY_STATUS(begin_object("a map"));
    Object members;
    // The owning next_key is used because reading the value may overwrite key_. Equal keys are all
    // kept in their order, and Value::find then picks the last.
    while (auto key = TRY(next_key()))
      members.emplace_back(std::move(*key), TRY(read_value()));
    TRY_STATUS(end_object());
    return Value(std::move(members));
  }
  default:
    if (c == '-' || is_digit(c)) return parse_number();
    return fail(expected_value_error());
  }
}

Status Reader::skip_value() {
  // As read_value reads, without building the tree: a large value costs
  // no more memory than its longest string.
  switch (peek()) {
  case '[':
    TRY_STATUS(begin_array("a sequence"));
    while (TRY(next_element()))
      TRY_STATUS(skip_value());
    return end_array();
  case '{':
    TRY_STATUS(begin_object("a map"));
    while (TRY(next_key_view()))
      TRY_STATUS(skip_value());
    return end_object();
  default:
    // Strings, numbers and literals are parsed in full and dropped, so a bad escape or number
    // fails in a skipped value too.
    TRY(read_value());
    return {};
  }
}

Status Reader::check_array_length(size_t needed, std::string_view expected) {
  // Lets a short array fail with its length before its elements are read. Something that is no
  // array passes here and is left to the read that follows.
  if (peek() != '[') return {};
  // A look ahead on a copy; a syntax error inside is left for the real read.
  Reader probe = *this;
  if (!probe.begin_array(expected)) return {};
  size_t values = 0;
  for (;;) {
    auto more = probe.next_element();
    if (!more) return {};
    if (!*more) break;
    if (!probe.skip_value()) return {};
    ++values;
  }
  // A longer array passes as well: when the real read takes its fixed number of elements,
  // end_array meets the one left over.
  if (values >= needed) return {};
  *this = std::move(probe);
  // The reader has jumped ahead to the closing bracket, so the error is placed at the array's end
  // and not at its start.
  return fail(detail::invalid_length(*this, values, expected));
}

Error Reader::expected_value_error() {
  // Tells a text that has run out from a character with which no value can start.
  if (at_end()) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

// Reads the unwanted scalar in order to name it, as in "invalid type: integer `5`, expected ...",
// so the column stands after it. If that scalar is malformed, its own syntax error is returned
// instead. Arrays and objects are named without being read.
Error Reader::invalid_type(std::string_view expected) {
  char c = peek();
  std::string found;
  switch (c) {
  case 'n': {
    ++pos_;
    if (auto st = parse_ident(*this, text_, pos_, "ull"); !st) return st.error();
    found = "null";
    break;
  }
  case 't':
  case 'f': {
    // This cannot call back here without end: read_bool turns to invalid_type only when the next
    // character is neither "t" nor "f".
    auto b = read_bool();
    if (!b) return b.error();
    found = *b ? "boolean `true`" : "boolean `false`";
    break;
  }
  case '"': {
    ++pos_;
    auto s = parse_string_body();
    if (!s) return s.error();
    found = describe_string(*s);
    break;
  }
  case '[':
    found = "sequence";
    break;
  case '{':
    found = "map";
    break;
  default:
    if (c == '-' || is_digit(c)) {
      auto v = parse_number();
      if (!v) return v.error();
      if (v->kind() == Value::Kind::Float)
        found = describe_float(v->as_double());
      else if (v->kind() == Value::Kind::Int)
        found = describe_integer(*v->as_int64());
      else
        found = describe_unsigned(*v->as_uint64());
      break;
    }
    return expected_value_error();
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  Value v = TRY(r.read_value());
  // The text must hold a single value: anything but whitespace after it is refused.
  TRY_STATUS(r.finish());
  return v;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces for each container still open. The end calls pop their flag first, so a closing
  // bracket lines up with the line that opened it.
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::null() { out_ += "null"; }
void Writer::boolean(bool b) { out_ += b ? "true" : "false"; }
void Writer::integer(int64_t i) { out_ += std::to_string(i); }
void Writer::unsigned_integer(uint64_t u) { out_ += std::to_string(u); }
void Writer::f32(float f) { out_ += format_f32(f); }
void Writer::f64(double d) { out_ += format_f64(d); }

void Writer::string(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass as they are. Nothing is copied until an escape is needed, and then
    // the whole run since `start` goes out at once.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
    case '"':
      out_ += "\\\"";
      break;
    case '\\':
      out_ += "\\\\";
      break;
    case '\b':
      out_ += "\\b";
      break;
    case '\f':
      out_ += "\\f";
      break;
    case '\n':
      out_ += "\\n";
      break;
    case '\r':
      out_ += "\\r";
      break;
    case '\t':
      out_ += "\\t";
      break;
    default:
      out_ += "\\u00";
      out_ += hex[c >> 4];
      out_ += hex[c & 15];
    }
  }
  out_.append(s.data() + start, s.size() - start);
  out_ += '"';
}

void Writer::begin_object() {
  out_ += '{';
  // One flag for each open container, false until its first member: it keeps a comma from standing
  // before that member.
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (form_ == Form::Pretty) newline_indent();
  string(k);
  out_ += form_ == Form::Pretty ? ": " : ":";
}

void Writer::end_object() {
  // Read before the flag is popped: an empty object stays "{}" with no line break inside, even in
  // the pretty form.
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && form_ == Form::Pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  out_ += '[';
  has_items_.push_back(false);
}

// Must be called before each value of an array, as the calls that write values add no separator.
void Writer::element() {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (form_ == Form::Pretty) newline_indent();
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && form_ == Form::Pretty) newline_indent();
  out_ += ']';
}

namespace {
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    w.null();
    break;
  case Value::Kind::Bool:
    w.boolean(v.as_bool());
    break;
  case Value::Kind::Int:
    // Dereferenced without a check because the kind was just tested; as_int64 is never empty for
    // Int, nor as_uint64 for UInt.
    w.integer(*v.as_int64());
    break;
  case Value::Kind::UInt:
    w.unsigned_integer(*v.as_uint64());
    break;
  case Value::Kind::Float:
    w.f64(v.as_double());
    break;
  case Value::Kind::String:
    w.string(v.as_string());
    break;
  case Value::Kind::Array:
    w.begin_array();
    for (const auto& e : v.as_array()) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
    break;
  case Value::Kind::Object:
    w.begin_object();
    // Members go out in their stored order, equal keys included.
    for (const auto& [k, e] : v.as_object()) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
    break;
  }
}
} // namespace

std::string to_pretty(const Value& v) {
  Writer w(Writer::Form::Pretty);
  write_value(w, v);
  return w.take();
}

std::string to_compact(const Value& v) {
  Writer w(Writer::Form::Compact);
  write_value(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Declared types

Status Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& v) {
  v = std::filesystem::path(TRY(r.read_string("path string")));
  return {};
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  const std::string& s = v.native();
  // A path here may hold any bytes, but JSON text must be UTF-8. write returns nothing, so the
  // error is handed to the Writer, and null keeps the document well formed.
  if (!valid_utf8(s)) {
    w.set_error(Error("path contains invalid UTF-8 characters"));
    w.null();
    return;
  }
  w.string(s);
}

namespace detail {

// Two names give "`a` or `b`"; three or more give "one of `a`, `b`, `c`".
std::string unknown_field_list(const char* const* names, size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view found, const char* const* names, size_t count) {
  return fmt::format("unknown variant `{}`, expected {}", found, unknown_field_list(names, count));
}

Error invalid_length(Reader& r, size_t got, std::string_view expected) {
  // The closing bracket is taken first, so that the column stands after the array; if the array
  // does not end here, that error is returned instead.
  if (auto st = r.end_array(); !st) return st.error();
  return r.error(fmt::format("invalid length {}, expected {}", got, expected));
}

std::string array_expected(size_t n) { return fmt::format("an array of length {}", n); }
std::string tuple_expected(size_t n) { return fmt::format("a tuple of size {}", n); }

// Accepts a variant without data in both its forms, "Name" and {"Name": null}. In the second the
// data must be null, and the closing brace is taken too.
Status read_enum_index(Reader& r, const char* const* names, size_t count, size_t& index) {
  auto start = TRY(begin_choice(r, names, count));
  index = start.index;
  if (start.has_data) {
    TRY_STATUS(r.read_null("unit variant"));
    TRY_STATUS(end_choice(r));
  }
  return {};
}

} // namespace detail

// A bare string names a variant without data; an object names it by its key, with the data as that
// key's value. When has_data is true the reader stands before the data, and the caller must read
// it and then call end_choice.
Result<ChoiceStart> begin_choice(Reader& r, const char* const* names, size_t count) {
  char c = r.peek();
  auto match = [&](const std::string& name) -> Result<size_t> {
    for (size_t i = 0; i < count; ++i)
      if (name == names[i]) return i;
    return fail(r.error(detail::unknown_variant(name, names, count)));
  };
  if (c == '"') {
    std::string name = TRY(r.read_string("variant identifier"));
    return ChoiceStart{TRY(match(name)), false};
  }
  if (c != '{') return fail(r.expected_value_error());
  TRY_STATUS(r.begin_object("variant identifier"));
  // Refuses an empty object and a key that is no string, so next_key below gives either a key or
  // an error, and the key can be dereferenced.
  if (r.peek() != '"') return fail(r.invalid_type("variant identifier"));
  auto key = TRY(r.next_key());
  return ChoiceStart{TRY(match(*key)), true};
}

// The object of a choice holds one member: a comma and a second key after the data fail with
// "expected value".
Status end_choice(Reader& r) {
  char c = r.peek();
  if (c == '}') return r.end_object();
  if (r.at_end()) return fail(r.error("EOF while parsing an object"));
  return fail(r.error("expected value"));
}

} // namespace base::json
