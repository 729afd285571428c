/*
 * Ties each FreeType library to its thread's lifetime through a thread-local holder.
 */
#include "freetype_library.h"

namespace brennik_core::detail {
namespace {

struct ThreadLibrary {
  FT_Library library = nullptr;
  ThreadLibrary() {
    if (FT_Init_FreeType(&library)) library = nullptr;
  }
  ~ThreadLibrary() {
    if (library) FT_Done_FreeType(library);
  }
};

} // namespace

FT_Library thread_freetype() {
  // Constructed once per thread, so a failed start stays null and is not retried.
  thread_local ThreadLibrary library;
  return library.library;
}

} // namespace brennik_core::detail
