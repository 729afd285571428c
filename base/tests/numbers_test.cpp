/*
 * Parses one table of texts both as int64_t and as size_t through a helper that turns a value or a
 * fault into a short string, so each row shows where the signed and the unsigned type differ.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

template <typename T> std::string outcome(std::string_view text) {
  const auto r = base::parse_decimal<T>(text);
  if (r) return std::to_string(*r);
  switch (r.error()) {
  case base::NumberFault::Empty:
    return "empty";
  case base::NumberFault::InvalidDigit:
    return "digit";
  case base::NumberFault::TooLarge:
    return "large";
  case base::NumberFault::TooSmall:
    return "small";
  }
  return "?";
}

TEST(ParseDecimal, TheWholeTextWithOneOptionalSign) {
  struct Case {
    const char* text;
    std::string as_int64, as_size;
  };
  // A minus is a sign only for the signed type: for size_t `-42` is a bad digit, not a value too
  // small. 9223372036854775808 is 2^63, one past the int64_t range and well within a 64-bit
  // size_t.
  const Case cases[] = {
      {"0", "0", "0"},
      {"+42", "42", "42"},
      {"-42", "-42", "digit"},
      {"-9223372036854775808", "-9223372036854775808", "digit"},
      {"9223372036854775808", "large", "9223372036854775808"},
      {"-9223372036854775809", "small", "digit"},
      {"18446744073709551616", "large", "large"},
      {"99999999999999999999x", "large", "large"}, // the overflow is told first
      {"", "empty", "empty"},
      {"+", "digit", "digit"},
      {"-", "digit", "digit"},
      {"+-1", "digit", "digit"},
      {"--1", "digit", "digit"},
      {" 1", "digit", "digit"},
      {"1 ", "digit", "digit"},
      {"0x10", "digit", "digit"},
      {"1e3", "digit", "digit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<int64_t>(c.text), c.as_int64) << '"' << c.text << '"';
    EXPECT_EQ(outcome<size_t>(c.text), c.as_size) << '"' << c.text << '"';
  }
}

} // namespace
