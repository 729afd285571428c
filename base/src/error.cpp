/*
 * Turns a chain of error texts into the forms shown to people; an Error without texts gives an
 * empty string in each of them.
 */
#include "error.h"

#include <cstring>

namespace base {

namespace {
const std::string empty_text;
}

const std::string& Error::message() const { return texts_.empty() ? empty_text : texts_.front(); }
const std::string& Error::root() const { return texts_.empty() ? empty_text : texts_.back(); }

std::string Error::line() const {
  std::string out;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i) out += ": ";
    out += texts_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = message();
  if (texts_.size() <= 1) return out;
  out += "\n\nCaused by:";
  // With texts A, B and C the causes read "0: B" and "1: C"; a single cause stands without a
  // number.
  const bool numbered = texts_.size() > 2;
  for (size_t i = 1; i < texts_.size(); ++i) {
    out += numbered ? fmt::format("\n    {}: {}", i - 1, texts_[i]) : "\n    " + texts_[i];
  }
  return out;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

} // namespace base
