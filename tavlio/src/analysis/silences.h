// The long silences of the microphone, proposed as cuts.
#pragma once

#include "analysis/outcome.h"
#include "model/recording.h"

namespace tavlio::analysis {

// The quiet stretches of at least one second in the first microphone track
// (its cleaned copy when `denoise` is on and it exists), each 0.25 s inside
// its ends and kept when more than 0.5 s is left. No speech: no usable
// microphone track, or its loud parts too quiet to tell.
job_outcome::Silences find_long_silences(const Recording& recording, bool denoise);

} // namespace tavlio::analysis
