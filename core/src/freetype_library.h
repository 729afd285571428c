// One FreeType library per thread: FreeType objects made from a library may
// only be used by one thread at a time, and the renderer runs on many.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

namespace brennik_core::detail {

// The calling thread's library, made on first use; null if FreeType fails to start.
FT_Library thread_freetype();

} // namespace brennik_core::detail
