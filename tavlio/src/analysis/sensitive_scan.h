// The sensitive scan: every half-second sample of the screen video, only
// what changed in it read by several recognisers at once, the sensitive
// text found followed into proposed hidden areas.
#pragma once

#include "analysis/ocr.h"
#include "analysis/outcome.h"
#include "analysis/scan_regions.h"
#include "analysis/scan_tracker.h"
#include "model/recording.h"
#include "threads.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavlio::analysis {

// Text recognition of one RGBA picture, stopping when `cancel` says so. The
// scan calls it from several threads at once.
using Recognizer =
    std::function<base::Result<std::vector<OcrLine>>(const brennik_core::Image&, const OcrCancel& cancel)>;

enum class ScanReading {
  ChangedRegions, // only what changed since the last sample, as a user's scan does
  WholePictures,  // every changed sample whole, for comparison
};
// What the scan handed to the recogniser, the warm-up aside.
struct ScanStats {
  uint64_t pictures = 0, pixels = 0;
  uint64_t moved = 0; // regions moved instead of read
  // Wall seconds: decoding the samples, finding what changed, and the
  // readers' reading added up.
  double decoding = 0, finding = 0, reading = 0;
};
struct ScanOptions {
  ScanReading reading = ScanReading::ChangedRegions;
  ScanStats* stats = nullptr;
  // The interface's language: the engines read its text first.
  Lang language = Lang::En;
};

// The scan of `duration` microseconds of pictures of one size, sampled every
// half second: `sample` gives the packed BGRA picture at a time, or none past
// the video's end.
struct ScanPictures {
  uint32_t width = 0, height = 0;
  int64_t duration = 0;
  std::function<base::Result<std::optional<std::vector<uint8_t>>>(int64_t t)> sample;
};
JobOutcome scan_pictures(const ScanPictures& pictures, JobProgress& progress, const Recognizer& recognize,
                         const ScanOptions& options = {});

// Warms the recogniser up on a drawn line, then reads what changed in every
// half-second sample of the screen video, several pieces at a time on the
// shared pool, each worker with an engine of its own (one thread each). A
// cancelled `control` (the program's end) stops the reading inside the
// engine's call.
JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress,
                              const Recognizer& recognize = {}, const base::TaskControl* control = nullptr,
                              const ScanOptions& options = {});

} // namespace tavlio::analysis
