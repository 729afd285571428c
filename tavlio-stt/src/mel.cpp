#include "mel.h"

#include "threads.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>

namespace tavlio_stt {

namespace {

constexpr size_t transform_size = 400;
constexpr size_t hop = 160;
constexpr size_t padding_unit = 1500;

// Rows of cos and sin for bins 0 to 200, made once per call, so that the
// inner loops are plain dot products.
struct Dft {
  std::vector<float> cos_rows, sin_rows;
  Dft() : cos_rows(mel_bins_of_transform * transform_size), sin_rows(mel_bins_of_transform * transform_size) {
    for (size_t k = 0; k < mel_bins_of_transform; ++k)
      for (size_t j = 0; j < transform_size; ++j) {
        const double a = 2.0 * M_PI * double((k * j) % transform_size) / double(transform_size);
        cos_rows[k * transform_size + j] = float(std::cos(a));
        sin_rows[k * transform_size + j] = float(-std::sin(a));
      }
  }
};

// The dot products add in `lanes` running sums, which the compiler turns
// into vector instructions (it may not reorder a single sum itself).
constexpr size_t lanes = 16;
static_assert(transform_size % lanes == 0);

// Bins 0 to 200 of |X|² with the mirrored half folded in; the input is real.
void power_spectrum(const Dft& dft, const float* frame, float* power) {
  for (size_t k = 0; k < mel_bins_of_transform; ++k) {
    const float* c = dft.cos_rows.data() + k * transform_size;
    const float* s = dft.sin_rows.data() + k * transform_size;
    float re_lanes[lanes] = {}, im_lanes[lanes] = {};
    for (size_t j = 0; j < transform_size; j += lanes)
      for (size_t l = 0; l < lanes; ++l) {
        re_lanes[l] += frame[j + l] * c[j + l];
        im_lanes[l] += frame[j + l] * s[j + l];
      }
    float re = 0, im = 0;
    for (size_t l = 0; l < lanes; ++l) {
      re += re_lanes[l];
      im += im_lanes[l];
    }
    power[k] = re * re + im * im;
  }
  // A real frame's spectrum is symmetric: bin 400 − k equals bin k.
  for (size_t k = 1; k < 200; ++k)
    power[k] += power[k];
}

} // namespace

std::vector<float> mel_filters(size_t n_mels) {
  constexpr double top_mel = 45.245640471924965;
  constexpr double linear_end = 14.999999999999998;
  constexpr double log_step = 0.06875177742094912;
  constexpr double hz_per_mel = 66.66666666666667;
  std::vector<double> hz(n_mels + 2);
  for (size_t i = 0; i < n_mels + 2; ++i) {
    const double mel = double(i) * top_mel / double(n_mels + 1);
    hz[i] = mel >= linear_end ? 1000.0 * std::exp((mel - linear_end) * log_step) : mel * hz_per_mel;
  }
  std::vector<float> w(n_mels * mel_bins_of_transform);
  for (size_t m = 0; m < n_mels; ++m) {
    for (size_t k = 0; k < mel_bins_of_transform; ++k) {
      const double f = double(k) * 16000.0 / double(transform_size);
      const double lower = (f - hz[m]) / (hz[m + 1] - hz[m]);
      const double upper = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
      const double weight = std::max(0.0, std::min(lower, upper)) * 2.0 / (hz[m + 2] - hz[m]);
      w[m * mel_bins_of_transform + k] = float(weight);
    }
  }
  return w;
}

int mel_thread_count() {
  int t = openblas_get_num_threads();
  t -= t % 2;
  return std::clamp(t, 2, 12);
}

std::vector<float> log_mel(const std::vector<float>& samples, const std::vector<float>& filters,
                           size_t n_mels) {
  size_t frames = samples.size() / hop;
  if (frames % padding_unit != 0) frames += padding_unit - frames % padding_unit;
  frames += padding_unit;
  std::vector<float> padded(samples);
  padded.resize(frames * hop, 0.0f);
  const size_t computed = std::min(padded.size() / hop + 1, frames);

  std::vector<float> hann(transform_size);
  for (size_t j = 0; j < transform_size; ++j)
    hann[j] = 0.5f * (1.0f - std::cos(2.0f * float(M_PI) * float(j) / float(transform_size)));
  const Dft dft;

  const int threads = mel_thread_count();
  // Frame-major per thread: [frame][band], summed into one matrix afterwards.
  std::vector<std::vector<float>> parts(threads, std::vector<float>(frames * n_mels, 0.0f));
  auto work = [&](int j) {
    std::vector<float> frame(transform_size), power(mel_bins_of_transform);
    std::vector<float>& out = parts[j];
    for (size_t i = size_t(j); i < computed; i += size_t(threads)) {
      const size_t start = i * hop;
      for (size_t s = 0; s < transform_size; ++s) {
        const size_t at = start + s;
        frame[s] = (at < padded.size() ? padded[at] : 0.0f) * hann[s];
      }
      power_spectrum(dft, frame.data(), power.data());
      for (size_t m = 0; m < n_mels; ++m) {
        const float* row = filters.data() + m * mel_bins_of_transform;
        float sum = 0;
        for (size_t k = 0; k < mel_bins_of_transform; ++k)
          sum += power[k] * row[k];
        out[i * n_mels + m] = std::log10(std::max(sum, 1e-10f));
      }
    }
  };
  // Each part is computed whole by one worker, so the sum does not depend
  // on how many workers there are.
  base::parallel_for(size_t(threads), [&](size_t j, unsigned) { work(int(j)); });

  std::vector<float>& sum = parts[0];
  for (int j = 1; j < threads; ++j)
    for (size_t i = 0; i < sum.size(); ++i)
      sum[i] += parts[j][i];
  // Frames never computed stay 0, as the sum of zeroed matrices gives.
  float greatest = -INFINITY;
  for (float v : sum)
    greatest = std::max(greatest, v);
  const size_t kept = std::min(frames, feature_frames);
  std::vector<float> features(n_mels * feature_frames, 0.0f);
  for (size_t i = 0; i < kept; ++i)
    for (size_t m = 0; m < n_mels; ++m)
      features[m * feature_frames + i] = std::max(sum[i * n_mels + m], greatest - 8.0f) * 0.25f + 1.0f;
  return features;
}

} // namespace tavlio_stt
