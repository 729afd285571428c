// Fetching one model file over HTTP(S) into the model folder.
#pragma once

#include "error.h"

#include <filesystem>
#include <string>

namespace tavlio_stt {

// Nothing happens when something exists at `destination`. Otherwise the
// body goes to a new file beside it ("NAME.XXXXXXXX.part", X random) that is
// renamed into place once it is complete and removed when the download
// fails; progress lines cover
// [progress_start, progress_end] when the server states the length.
base::Status download_model_file(const std::string& source, const std::filesystem::path& destination,
                                 float progress_start, float progress_end);

// The expected length from a "content-length" value; 0 when unusable.
uint64_t parse_content_length(std::string_view value);

} // namespace tavlio_stt
