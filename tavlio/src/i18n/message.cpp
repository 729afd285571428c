/*
 * Builds a message's words from the inside out: values that are messages are said first, then
 * filled into the translated text.
 */
#include "i18n/message.h"

#include <fmt/args.h>

namespace tavlio {

std::string Message::said() const {
  switch (kind_) {
  case Kind::Plain:
    return body_;
  case Kind::Error:
    return error_in_language(body_);
  case Kind::Text:
    break;
  }
  fmt::dynamic_format_arg_store<fmt::format_context> values;
  for (const Message& value : values_)
    values.push_back(value.said());
  return trf_args(body_, values_.size(), values);
}

} // namespace tavlio
