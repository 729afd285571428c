// What an analysis job gives back: its progress cell, written by the job's
// thread and read by whoever shows it, and the one outcome it ends with.
#pragma once

#include "model/edit.h"
#include "model/faces.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavlio::gui {

// The fraction of a job's work done; written by the job thread, read by the
// card each frame, both relaxed. Not clamped: the job decides the values.
struct JobProgress {
  std::atomic<float> fraction{0.0f};
  void store(float value) { fraction.store(value, std::memory_order_relaxed); }
  float load() const { return fraction.load(std::memory_order_relaxed); }
};

namespace job_outcome {
struct Captions {
  std::vector<Caption> captions; // with their words, filler flags set
};
struct Hidden {
  std::vector<Redaction> redactions;
};
struct Denoised {};
struct Faces {
  uint64_t count = 0;           // face samples written
  std::optional<FaceFile> file; // what was written
};
struct Failed {
  std::string message;    // in English (an error chain), said in the language when shown
  bool try_again = false; // the same job may well work later (a download that failed)
};
// The long quiet stretches of the microphone, to become cuts.
struct Silences {
  std::vector<Span> cuts;
  bool speech = false; // a usable microphone track with speech in it
};
} // namespace job_outcome
using JobOutcome = std::variant<job_outcome::Captions, job_outcome::Hidden, job_outcome::Denoised,
                                job_outcome::Faces, job_outcome::Failed, job_outcome::Silences>;

} // namespace tavlio::gui
