// The worker's only output besides its file: "progress {:.3}" lines on
// standard error, read by the editor's captions job.
#pragma once

namespace tavlio_stt {

void write_progress(float value);

} // namespace tavlio_stt
