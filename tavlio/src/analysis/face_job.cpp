#include "analysis/face_job.h"

#include "fileio.h"
#include "media/frames.h"
#include "model/faces.h"
#include "platform/media/face.h"

#include <vector>

namespace tavlio::analysis {

using job_outcome::Failure;

namespace fs = std::filesystem;

JobOutcome run_face_job(const Recording& recording, JobProgress& progress, const fs::path& cascade,
                        const base::TaskControl* control) {
  auto sources = open_video_sources(recording);
  if (!sources) return job_outcome::Failed{sources.error().line()};
  if (!sources->camera) return job_outcome::Failed{.kind = Failure::NoCamera};
  FrameSource camera = std::move(*sources->camera);
  sources->screen = FrameSource{}; // only the camera is read
  auto detector = cascade.empty() ? open_face_detector() : open_face_detector(cascade);
  if (!detector) return job_outcome::Failed{detector.error().line()};

  const int64_t duration = recording.meta.duration_us;
  FaceFile file;
  file.width = camera.width;
  file.height = camera.height;
  for (int64_t t = 0; t < duration; t += kFaceSampleStep) {
    if (control && control->cancelled()) return job_outcome::Failed{.kind = Failure::Stopped};
    progress.store(float(t) / float(duration));
    auto at = camera.frame_at(t);
    if (!at) return job_outcome::Failed{at.error().line()};
    if (!at->frame) break;
    const uint32_t w = camera.width, h = camera.height;
    if (w == 0 || h == 0 || at->frame->bytes.size() < size_t(w) * h * 4) continue;
    auto faces = detect_faces(*detector, at->frame->bytes.data(), w, h);
    if (!faces) return job_outcome::Failed{faces.error().line()};
    // The model's boxes are whole pixels, as the detector finds them.
    std::vector<FaceBox> boxes;
    for (const DetectedFace& f : *faces)
      boxes.push_back(FaceBox{int32_t(f.x), int32_t(f.y), int32_t(f.width), int32_t(f.height)});
    if (auto sample = face_sample(t, w, h, boxes)) file.faces.push_back(*sample);
  }
  // Another program may read the file at any moment: never half of it.
  auto written = base::replace_by_rename(recording.dir / "faces.json", serialize_faces(file));
  if (!written) return job_outcome::Failed{written.error().line()};
  const uint64_t count = file.faces.size();
  // Handed back as written, so the editor never reads the file again.
  return job_outcome::Faces{count, std::move(file)};
}

} // namespace tavlio::analysis
