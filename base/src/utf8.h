// UTF-8 encoding of single code points, shared by every module that builds
// text from code points.
#pragma once

#include <string>

namespace base {

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

} // namespace base
