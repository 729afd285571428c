// Fetching one model file over HTTP(S) into the model folder.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tavlio_stt {

// What one model file must be: no larger than `size_limit`, and read by
// `reads` (a check of the file at a path) without an error.
struct ModelFileCheck {
  uint64_t size_limit = 0;
  std::function<base::Status(const std::filesystem::path& file)> reads;
};

// A file at `destination` that reads is used as it is. Otherwise whatever
// is there is kept as "NAME.bad" (replacing an older one) and the file is
// fetched: the body goes to a new file beside it ("NAME.XXXXXXXX.part", X
// random) that is renamed into place once it is complete and reads. The
// temporary file is removed when the download fails and when a signal ends
// the process meanwhile. Progress lines cover [progress_start,
// progress_end] when the server states the length.
//
// Connecting may take TAVLIO_DOWNLOAD_CONNECT_SECONDS and the server may
// send nothing for TAVLIO_DOWNLOAD_STALL_SECONDS (30 s each unless set);
// every TAVLIO_DOWNLOAD_RATE_SECONDS (60) it must have sent at least
// TAVLIO_DOWNLOAD_LOWEST_RATE (10240) bytes a second. Ten redirects are
// followed at most.
base::Status download_model_file(const std::string& source, const std::filesystem::path& destination,
                                 float progress_start, float progress_end, const ModelFileCheck& check);

// The expected length from a "content-length" value; 0 when unusable.
uint64_t parse_content_length(std::string_view value);

} // namespace tavlio_stt
