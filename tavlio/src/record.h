// The recorder: one recording run from its request to the finished folder.
#pragma once

#include "error.h"
#include "record_state.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tavlio {

struct Meta;

// Pure steps of a run, exposed for tests.
uint32_t clamp_fps(uint32_t fps);
uint64_t frame_duration(uint32_t fps);
int64_t time_limit(double seconds); // 100 ns, saturating, NaN gives 0
// TAVLIO_SEGMENT_SECONDS as given (unset: nullptr) → piece length in 100 ns.
int64_t piece_length(const char* segment_seconds);
std::string segment_file_name(uint64_t n); // "screen-000.mp4"

// Runs one recording on the calling thread until `state.stop` is set or the
// time limit is reached, and gives its metadata.
base::Result<Meta> run_recording(const RecordRequest& request, std::shared_ptr<RecorderState> state);

} // namespace tavlio
