#include "analysis/face_job.h"
#include "gui/editor/logic/job_runs.h"

#include "codec.h" // brennik_core
#include "fileio.h"
#include "fixtures.h"
#include "gui/editor/logic/job_words.h"
#include "i18n/i18n.h"
#include "model/faces.h"
#include "platform/media/face.h"
#include "testenv.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tavlio::analysis {
namespace {

using namespace std::chrono_literals;
using analysis_test::make_recording;
using analysis_test::screen_only;
using analysis_test::video;
namespace fs = std::filesystem;

// The failure as the editor words it.
std::string failure(const JobOutcome& outcome) {
  if (auto* f = std::get_if<job_outcome::Failed>(&outcome)) return gui::job_failure_text(*f);
  return "(no failure)";
}

std::vector<uint8_t> astronaut_bgra() {
  auto image = brennik_core::read_image_file(testenv::source_dir() / "tavlio/tests/data/astronaut_256.jpg");
  EXPECT_TRUE(image);
  if (!image) return {};
  std::vector<uint8_t> bgra = image->rgba;
  for (size_t i = 0; i < bgra.size(); i += 4)
    std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

TEST(FaceJob, FollowsTheFaceFiveTimesASecondEvenPastTheCameraVideosEnd) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  const auto face = astronaut_bgra();
  ASSERT_EQ(face.size(), 256u * 256 * 4);
  // Half a second of camera video in a recording of one second: the last
  // picture goes on being shown.
  auto spec = screen_only(10);
  spec.camera = video(256, 256, 5, [&](uint32_t) { return face; });
  spec.duration_us = 1'000'000;
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  JobProgress progress;
  const JobOutcome outcome = run_face_job(*recording, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Faces>(outcome)) << failure(outcome);
  EXPECT_EQ(std::get<job_outcome::Faces>(outcome).count, 5u);
  EXPECT_FLOAT_EQ(progress.load(), 0.8f);

  auto file = load_faces(recording->dir);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->width, 256u);
  EXPECT_EQ(file->height, 256u);
  ASSERT_EQ(file->faces.size(), 5u);
  for (size_t i = 0; i < file->faces.size(); ++i) {
    const Face& f = file->faces[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.t, int64_t(i) * 200'000);
    // The face's centre is about (112, 55) of 256 x 256.
    EXPECT_GT(f.x, 90 / 256.0f);
    EXPECT_LT(f.x, 135 / 256.0f);
    EXPECT_GT(f.y, 30 / 256.0f);
    EXPECT_LT(f.y, 85 / 256.0f);
    EXPECT_GT(f.h, 30 / 256.0f);
    EXPECT_LT(f.h, 110 / 256.0f);
  }
  EXPECT_FALSE(fs::exists(recording->dir / "faces.json.tmp"));
}

TEST(FaceJob, NoFaceWritesAnEmptyListAndTheErrorsHaveTheirTexts) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  auto grey_spec = screen_only(3);
  grey_spec.camera = video(320, 180, 3);
  auto grey = make_recording(dir / "grey.tavlio", grey_spec);
  ASSERT_TRUE(grey);
  JobProgress progress;
  JobOutcome none = run_face_job(*grey, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Faces>(none)) << failure(none);
  EXPECT_EQ(std::get<job_outcome::Faces>(none).count, 0u);
  auto text = base::read_file(grey->dir / "faces.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"width":320,"height":180,"faces":[]})");

  EXPECT_EQ(failure(run_face_job(*grey, progress, dir / "missing-cascade.xml")),
            "face detection is not supported on this PC");

  auto no_camera = make_recording(dir / "screen-only.tavlio", screen_only(3));
  ASSERT_TRUE(no_camera);
  EXPECT_EQ(failure(run_face_job(*no_camera, progress)),
            "This recording has no camera video. Turn the camera on before recording.");
  EXPECT_FALSE(fs::exists(no_camera->dir / "faces.json"));

  // A folder that cannot be written: the write's error, and no file.
  fs::permissions(grey->dir, fs::perms::owner_read | fs::perms::owner_exec);
  fs::remove(grey->dir / "faces.json");
  if (::access(grey->dir.c_str(), W_OK) != 0) { // (root writes anyway)
    EXPECT_NE(failure(run_face_job(*grey, progress)).find("faces.json"), std::string::npos);
  }
  fs::permissions(grey->dir, fs::perms::owner_all);
}

TEST(FaceJob, StartedJobIsPolledUntilItsOutcome) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", screen_only(2));
  ASSERT_TRUE(recording);
  gui::Job job = gui::start_face_job(recording);
  EXPECT_EQ(job.label, "Finding your face…");
  std::optional<JobOutcome> outcome;
  for (int i = 0; i < 1000 && !outcome; ++i) {
    outcome = job.receiver.try_receive();
    if (!outcome) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(outcome);
  EXPECT_EQ(failure(*outcome), "This recording has no camera video. Turn the camera on before recording.");
}

} // namespace
} // namespace tavlio::analysis
