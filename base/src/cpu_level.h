// Which vector instructions this processor runs, found once: the one answer
// by which the loops written for several widths (the pictures drawn on the
// processor, BGRA to NV12) choose the widest they may run.
#pragma once

namespace base {

// In rising order: each level runs everything the ones below it run.
enum class CpuLevel { Plain, Avx2, Avx512 };

// This processor's widest level: AVX-512 with its byte and word
// instructions (F and BW), AVX2, or neither (also every processor that is
// not x86-64).
CpuLevel cpu_level();

} // namespace base
