// What an analysis job gives back: its progress cell, written by the job's
// thread and read by whoever shows it, and the one outcome it ends with.
#pragma once

#include "model/edit.h"
#include "model/faces.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavlio::analysis {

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
// Why a job ended without its result: the facts, which the interface words.
enum class Failure : uint8_t {
  Error,           // `detail` says what went wrong: an error chain on one line
  Stopped,         // the program is ending
  NoSpeechModule,  // captions need the speech worker, which is not installed
  NoMicrophone,    // no microphone track to make captions of
  CaptionsNotMade, // the worker failed without a word of why
  ModelDownload,   // `detail`: why the speech model could not be fetched
  NoCamera,        // no camera video to find the face in
};
struct Failed {
  std::string detail = {}; // in English, as the error chain or the worker gave it
  Failure kind = Failure::Error;
  // Where the speech model's files go, for a user who has them (a failed
  // download whose worker said so).
  std::optional<std::string> model_folder = {};
  bool try_again = false; // the same job may well work later (a download that failed)
  bool operator==(const Failed&) const = default;
};
// The long quiet stretches of the microphone, to become cuts.
struct Silences {
  std::vector<Span> cuts;
  bool speech = false; // a usable microphone track with speech in it
};
} // namespace job_outcome
using JobOutcome = std::variant<job_outcome::Captions, job_outcome::Hidden, job_outcome::Denoised,
                                job_outcome::Faces, job_outcome::Failed, job_outcome::Silences>;

} // namespace tavlio::analysis
