// Keeping the shared libraries loaded at a moment loaded until the process
// ends, for leak checking.
#pragma once

namespace base {

// In a build with AddressSanitizer or ThreadSanitizer, marks every shared
// library loaded now as never to be unloaded. A GL driver is unloaded when
// its display closes; what it kept then shows under LeakSanitizer with no
// module to name, which no suppression can match. Pinned, its reports carry
// the driver's file name. Does nothing in other builds.
void keep_loaded_libraries();

} // namespace base
