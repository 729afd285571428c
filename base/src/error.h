// Errors as values: a message with a chain of context texts, outermost first.
#pragma once

#include <fmt/format.h>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace base {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) { texts_.push_back(std::move(message)); }

  template <typename... Args> static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer context text ("open camera"): it becomes the first text.
  Error& context(std::string text) & {
    texts_.insert(texts_.begin(), std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    texts_.insert(texts_.begin(), std::move(text));
    return std::move(*this);
  }

  // The outermost text alone (what a status line shows).
  const std::string& message() const;
  // The innermost text: the root cause.
  const std::string& root() const;
  const std::vector<std::string>& chain() const { return texts_; }

  // All texts on one line, outermost first, joined by ": ".
  std::string line() const;
  // The command-line report: the message, then "Caused by:" and each cause
  // indented on its own line (numbered when there are several).
  std::string report() const;

private:
  std::vector<std::string> texts_;
};

template <typename T> using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected(std::move(e)); }
template <typename... Args> tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds context to a failed result on the way up.
template <typename T> tl::expected<T, Error> with_context(tl::expected<T, Error> r, std::string text) {
  if (!r) r.error().context(std::move(text));
  return r;
}

} // namespace base

// Error text of a failed errno-style call: "No such file or directory (os error 2)".
namespace base {
std::string os_error(int err);
}

// Unwraps a Result or returns its error from the enclosing function
// (a GNU statement expression, available in g++ and clang).
#define TRY(...)                                                                                             \
  ({                                                                                                         \
    auto try_result_ = (__VA_ARGS__);                                                                        \
    if (!try_result_) return ::tl::unexpected(std::move(try_result_).error());                               \
    std::move(try_result_).value();                                                                          \
  })

// Like TRY, adding a context text to the error on the way up.
#define TRY_CTX(expr, ctx)                                                                                   \
  ({                                                                                                         \
    auto try_result_ = (expr);                                                                               \
    if (!try_result_) return ::tl::unexpected(std::move(try_result_).error().context(ctx));                  \
    std::move(try_result_).value();                                                                          \
  })

// For Status results (no value).
#define TRY_STATUS(...)                                                                                      \
  do {                                                                                                       \
    auto try_result_ = (__VA_ARGS__);                                                                        \
    if (!try_result_) return ::tl::unexpected(std::move(try_result_).error());                               \
  } while (0)

#define TRY_STATUS_CTX(expr, ctx)                                                                            \
  do {                                                                                                       \
    auto try_result_ = (expr);                                                                               \
    if (!try_result_) return ::tl::unexpected(std::move(try_result_).error().context(ctx));                  \
  } while (0)
