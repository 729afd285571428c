// The face job: the camera video sampled five times a second, the largest
// face of each sample written to "faces.json".
#pragma once

#include "analysis/outcome.h"
#include "model/recording.h"
#include "threads.h"

#include <cstdint>
#include <filesystem>

namespace tavlio::analysis {

inline constexpr int64_t kFaceSampleStep = 200'000;

// Samples the camera video five times a second, keeps the largest face of
// each sample and writes "faces.json" (through a temporary file). `cascade`
// is the detector's model; empty: the system's. A cancelled `control` (the
// program's end) stops the sampling without writing.
JobOutcome run_face_job(const Recording& recording, JobProgress& progress,
                        const std::filesystem::path& cascade = {},
                        const base::TaskControl* control = nullptr);

} // namespace tavlio::analysis
