// Integers that tools print and test files hold, read by the programs' own
// rule (base/src/numbers.h).
#pragma once

#include "numbers.h"

#include <concepts>
#include <string_view>

namespace testenv {

// The integer in `text`, white space around it ignored; `otherwise` when the
// text is not one integer.
template <std::integral T> T integer_in(std::string_view text, T otherwise = 0) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return otherwise;
  text = text.substr(first, text.find_last_not_of(kSpace) + 1 - first);
  return base::parse_decimal<T>(text).value_or(otherwise);
}

} // namespace testenv
