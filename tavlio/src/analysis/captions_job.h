// The captions job: the speech worker run on the microphone sound, its
// standard error read for progress and its last words, and "captions.json"
// read back with filler words flagged.
#pragma once

#include "analysis/outcome.h"
#include "model/recording.h"
#include "threads.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio::analysis {

// "tavlio-stt" in the folder of the running program; none when that
// program's path cannot be had.
std::optional<std::filesystem::path> speech_worker_path();

// What the worker's standard error told: progress lines go to the cell, the
// last other line is kept for the error. Lines end at a line feed (a CR
// before it goes too); bytes that are not UTF-8 are read as U+FFFD.
struct WorkerLines {
  std::string last_line;
  std::string pending; // the unfinished line
  void feed(std::string_view bytes, JobProgress& progress);
  void finish(JobProgress& progress); // the last line without a line feed

private:
  void take(JobProgress& progress);
};

// The first microphone track's WAV, or its cleaned copy when `denoise` is
// on and that copy exists; none without a microphone track.
std::optional<std::filesystem::path> captions_input(const Recording& recording, bool denoise);

// Runs the worker on the microphone sound and reads "captions.json", with
// filler words flagged. `worker` is where the worker is looked for.
// `control` is cancelled only when the program ends: the job then stops
// the worker (its whole process group) and waits for it to end.
JobOutcome run_captions_job(const Recording& recording, bool denoise, JobProgress& progress,
                            const std::optional<std::filesystem::path>& worker = speech_worker_path(),
                            const base::TaskControl* control = nullptr);

} // namespace tavlio::analysis
