// The analysis jobs in the real program under a test script: "job:scan"
// reads the screen through the SORVEL_QA_OCR hook and the hidden areas it
// finds are saved in "edit.json"; "job:faces" without a camera video and
// "job:captions" with a worker that fails change nothing.
#include "compose/edit_loading.h"
#include "fileio.h"
#include "model/edit.h"
#include "model/recording.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

TEST(AnalysisJobsQa, ScanHidesWhatTheHookShowsAndTheOthersLeaveTheEditAlone) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 2.0));

  env.env["SORVEL_QA_OCR"] = "100,200,400,20=api_key: Zr8sLq0cV1nTq|100,300,400,20=mail ann@example.org";
  const testenv::QaRun scan =
      env.run("until:editor; job:scan; until:editor; tab:8; wait:10; shot:scan.png", {folder.string()});
  ASSERT_EQ(scan.status, 0) << scan.err;
  // The Privacy tab with the areas found, to look at.
  ASSERT_EQ(scan.shots.size(), 1u) << scan.err;
  fs::copy_file(scan.shots[0], testenv::binary_dir() / "tavlio" / "qa-scan-privacy.png",
                fs::copy_options::overwrite_existing);
  auto recording = load_recording(folder);
  ASSERT_TRUE(recording);
  const Edit edit = load_edit(*recording);
  std::vector<std::string> found;
  for (const Redaction& r : edit.redactions)
    if (r.found) found.push_back(*r.found);
  EXPECT_EQ(found, (std::vector<std::string>{"Key or password", "E-mail"})) << scan.err;
  for (const Redaction& r : edit.redactions) {
    EXPECT_EQ(r.span.start, 0);
    EXPECT_EQ(r.span.end, 2'000'000);
  }

  // No camera video, and a speech worker beside the program that cannot
  // fetch its model: the saved edit stays as the scan left it, and no file
  // appears.
  env.env["TAVLIO_MODELS"] = (env.work() / "models").string();
  env.env["TAVLIO_MODEL_HUB"] = "http://127.0.0.1:9";
  EXPECT_TRUE(fs::is_regular_file(testenv::program("tavlio").parent_path() / "tavlio-stt"));
  const std::string saved = *base::read_file(folder / "edit.json");
  const testenv::QaRun others =
      env.run("wait:20; job:faces; wait:60; job:captions; wait:60", {folder.string()});
  ASSERT_EQ(others.status, 0) << others.err;
  EXPECT_EQ(*base::read_file(folder / "edit.json"), saved);
  EXPECT_FALSE(fs::exists(folder / "faces.json"));
  EXPECT_FALSE(fs::exists(folder / "captions.json"));
}

} // namespace
} // namespace tavlio
