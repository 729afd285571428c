/*
 * Asks the processor on the first call and keeps the answer; the widest level is tested first, so
 * the first match wins.
 */
#include "cpu_level.h"

namespace base {

CpuLevel cpu_level() {
#if defined(__x86_64__)
  static const CpuLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return CpuLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return CpuLevel::Avx2;
    return CpuLevel::Plain;
  }();
  return level;
#else
  return CpuLevel::Plain;
#endif
}

} // namespace base
