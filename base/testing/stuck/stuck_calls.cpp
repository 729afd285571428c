// Loaded into a program under test (LD_PRELOAD) to stand for the two things a
// program cannot prevent: a file whose open never returns (a hung network
// mount, a file system that stopped answering) and a thread that cannot be
// started (no memory or no processes left). Driven by the environment:
//   TAVLIO_STUCK_OPEN=TEXT[|TEXT…]  an open of a path holding a TEXT never returns
//   TAVLIO_NO_THREADS_AFTER=FILE    once FILE exists, every thread start fails
//                                   with EAGAIN
//   TAVLIO_FAIL_MEMALIGN_ABOVE=N    memalign (x264's allocator) of more than N
//                                   bytes fails, as when memory ran out
//   TAVLIO_FAIL_NEW_ON=NAME:N       operator new of more than N bytes on a
//                                   thread named NAME throws std::bad_alloc
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// TEXT may be several texts separated by "|".
bool names_stuck_file(const char* path) {
  const char* texts = getenv("TAVLIO_STUCK_OPEN");
  if (!path || !texts) return false;
  while (*texts) {
    const char* end = strchr(texts, '|');
    const size_t n = end ? size_t(end - texts) : strlen(texts);
    for (const char* p = path; n > 0 && *p; ++p)
      if (strncmp(p, texts, n) == 0) return true;
    if (!end) break;
    texts = end + 1;
  }
  return false;
}

void hang_if_stuck(const char* path) {
  if (!names_stuck_file(path)) return;
  for (;;)
    pause();
}

template <typename F> F next(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hang_if_stuck(path);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hang_if_stuck(path);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hang_if_stuck(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  hang_if_stuck(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, mode);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const char* file = getenv("TAVLIO_NO_THREADS_AFTER");
  struct stat st;
  if (file && *file && stat(file, &st) == 0) return EAGAIN;
  static auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return real(thread, attr, start, arg);
}

void* memalign(size_t alignment, size_t size) {
  const char* above = getenv("TAVLIO_FAIL_MEMALIGN_ABOVE");
  if (above && *above && size > size_t(strtoull(above, nullptr, 10))) {
    errno = ENOMEM;
    return nullptr;
  }
  static auto real = next<void* (*)(size_t, size_t)>("memalign");
  return real(alignment, size);
}

} // extern "C"

// Outside extern "C": the C++ allocation function itself. Any other
// allocation goes to the one this library stands before (the sanitizer's,
// when there is one, so that its delete matches).
void* operator new(size_t size) {
  if (const char* rule = getenv("TAVLIO_FAIL_NEW_ON"); rule && *rule) {
    const char* colon = strchr(rule, ':');
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    if (colon && size > size_t(strtoull(colon + 1, nullptr, 10)) && size_t(colon - rule) == strlen(name) &&
        strncmp(rule, name, size_t(colon - rule)) == 0)
      throw std::bad_alloc();
  }
  static auto real = next<void* (*)(size_t)>("_Znwm");
  return real(size);
}
