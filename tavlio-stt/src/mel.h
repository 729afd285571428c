// Log-mel features of one 30-second window, as the Whisper encoder takes them.
#pragma once

#include <cstddef>
#include <vector>

namespace tavlio_stt {

constexpr size_t mel_bins_of_transform = 201; // 400-point transform, 0 to 8 kHz
constexpr size_t feature_frames = 3000;       // 30 s at a 10 ms hop
constexpr size_t window_samples = 480000;     // 30 s at 16 kHz

// Slaney-scale triangles with area normalisation: n_mels rows of 201 weights.
std::vector<float> mel_filters(size_t n_mels);

// n_mels rows of 3000 columns (row-major).
std::vector<float> log_mel(const std::vector<float>& samples, const std::vector<float>& filters,
                           size_t n_mels);

// Threads for one window: the BLAS pool's size, even, within 2 to 12.
int mel_thread_count();

} // namespace tavlio_stt
