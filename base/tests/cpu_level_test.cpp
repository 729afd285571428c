#include "cpu_level.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

// The level the kernel's own list of the first processor's flags gives, or
// none where it lists none (a processor that is not x86).
std::optional<base::CpuLevel> kernel_level() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool avx2 = false, avx512f = false, avx512bw = false;
    for (std::string flag; words >> flag;) {
      avx2 |= flag == "avx2";
      avx512f |= flag == "avx512f";
      avx512bw |= flag == "avx512bw";
    }
    if (avx512f && avx512bw) return base::CpuLevel::Avx512;
    return avx2 ? base::CpuLevel::Avx2 : base::CpuLevel::Plain;
  }
  return std::nullopt;
}

// A level found too low would let every test of the wider loops compare
// the plain ones with themselves.
TEST(CpuLevel, IsTheWidestTheKernelLists) {
  const auto kernel = kernel_level();
  if (!kernel) GTEST_SKIP() << "the kernel lists no x86 flags here";
  EXPECT_EQ(int(base::cpu_level()), int(*kernel));
}

} // namespace
