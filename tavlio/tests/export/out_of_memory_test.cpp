// An export whose encoder runs out of memory fails with that said in the
// user's words, the library's own text kept behind it, and leaves no file.
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

TEST(ExportOutOfMemory, TheEncodersFailedAllocationSaysNotEnoughMemory) {
  testenv::TempDir dir;
  ASSERT_TRUE(tavlio::write_synth_recording(dir / "demo.tavlio", 1.0));
  testenv::ProcessOptions options;
  options.timeout_seconds = 120;
  options.env["DISPLAY"] = std::nullopt;
  // x264 allocates its pictures through memalign; past a few kilobytes every
  // such allocation fails, as under a tight address-space limit.
  const fs::path failing = testenv::binary_dir() / "libtavlio_stuck_calls.so";
  ASSERT_TRUE(fs::exists(failing)) << failing << " is not built (target tavlio_stuck_calls)";
  options.env["LD_PRELOAD"] = failing.string();
  options.env["TAVLIO_FAIL_MEMALIGN_ABOVE"] = "65536";
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  const auto run =
      testenv::run({testenv::program("tavlio").string(), "export", (dir / "demo.tavlio").string(), "--out",
                    (dir / "out.mp4").string(), "--height", "360"},
                   options);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Error: not enough memory"), std::string::npos) << run.err;
  // The library's own words stay in the chain.
  EXPECT_NE(run.err.find("Generic error in an external library"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

} // namespace
