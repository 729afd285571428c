// An interface message kept as what it is, its English text and its values,
// and said in the current language each time it is drawn: a notice or a
// failure shown before a switch of language reads in the new one after it.
#pragma once

#include "i18n/i18n.h"

#include <string>
#include <type_traits>
#include <vector>

namespace tavlio {

class Message {
public:
  Message() = default;
  // A text of the table with its placeholders filled, as `trf` fills them;
  // a value that is a Message is said in turn, any other is shown as written.
  template <typename... V> static Message text(std::string_view english, const V&... values) {
    Message m(Kind::Text, std::string(english));
    (m.values_.push_back(value(values)), ...);
    return m;
  }
  // An error chain on one line, said as `error_in_language` says it.
  static Message error(std::string line) { return Message(Kind::Error, std::move(line)); }
  // Words shown as they are: a name, a number, a reason from elsewhere.
  static Message plain(std::string words) { return Message(Kind::Plain, std::move(words)); }

  // The message in the current language.
  std::string said() const;
  bool operator==(const Message&) const = default;

private:
  enum class Kind : uint8_t { Plain, Text, Error };
  Message(Kind kind, std::string body) : kind_(kind), body_(std::move(body)) {}
  template <typename V> static Message value(const V& v) {
    if constexpr (std::is_same_v<V, Message>)
      return v;
    else
      return plain(fmt::format("{}", i18n_detail::printable(v)));
  }

  Kind kind_ = Kind::Plain;
  std::string body_;
  std::vector<Message> values_;
};

} // namespace tavlio
