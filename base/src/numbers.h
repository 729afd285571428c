// Reading integers from text: one rule for every number a program takes from
// an argument, a document, a header or a variable.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>

namespace base {

enum class NumberFault {
  Empty,        // no text at all
  InvalidDigit, // a character that is not a digit, or a sign alone
  TooLarge,     // above the type's range
  TooSmall,     // below it (signed types only)
};

// The whole text as a decimal integer: digits after an optional "+" (or "-"
// for a signed type); no spaces, no second sign. An overflow counts before a
// bad character further on ("99999999999x" is too large).
template <std::integral T> tl::expected<T, NumberFault> parse_decimal(std::string_view text) {
  if (text.empty()) return tl::unexpected(NumberFault::Empty);
  const bool negative = std::is_signed_v<T> && text.front() == '-';
  // from_chars takes a "-" itself but never a "+".
  const std::string_view digits = text.front() == '+' || negative ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9')
    return tl::unexpected(NumberFault::InvalidDigit);
  const char* first = text.front() == '+' ? digits.data() : text.data();
  T value{};
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return tl::unexpected(negative ? NumberFault::TooSmall : NumberFault::TooLarge);
  if (error != std::errc() || end != text.data() + text.size())
    return tl::unexpected(NumberFault::InvalidDigit);
  return value;
}

} // namespace base
