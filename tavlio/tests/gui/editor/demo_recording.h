// A 3-second synthetic recording, made once for a test suite and copied
// into each test's library: the suites that run the real program on one.
#pragma once

#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tavlio::gui {

struct DemoRecordingTest : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "demo.tavlio", 3.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  // The recording's copy in `dir`, "demo.tavlio".
  static std::filesystem::path copy_into(const std::filesystem::path& dir) {
    std::filesystem::copy(made->path() / "demo.tavlio", dir / "demo.tavlio",
                          std::filesystem::copy_options::recursive);
    return dir / "demo.tavlio";
  }
  static inline std::unique_ptr<testenv::TempDir> made;
};

} // namespace tavlio::gui
