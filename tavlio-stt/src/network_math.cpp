#include "network_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace tavlio_stt {

namespace {

// The loops below go over fixed groups of `lanes` values, which the
// compiler turns into vector instructions (sums and maxima in lanes, as it
// may not reorder them itself); the few values past the last whole group
// take the same steps one by one. This file is built with
// -fno-trapping-math so that the clamps become vector instructions too.
constexpr size_t lanes = 16;

// Under a sanitizer only the plain loops: the clones' resolver runs before
// the sanitizer's runtime has started.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VECTOR_CLONES
#else
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// e^x for x ≤ 0, within a few units in the last place of std::exp; values
// below about −87 give 0.
inline float exp_nonpositive(float x) {
  x = std::max(x, -100.0f);
  // x = k·ln 2 + r with |r| ≤ ln 2 / 2; adding and taking away 1.5·2^23
  // rounds to the nearest integer. ln 2 is split so that k·ln2_high is exact.
  const float k = (x * 1.44269504f + 12582912.0f) - 12582912.0f;
  const float r = (x - k * 0.693359375f) + k * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // 2^k built in the exponent field; from −127 down that is 0.
  const int32_t e = std::max(int32_t(k), -127);
  return p * std::bit_cast<float>((e + 127) << 23);
}

// erfc(|z|) with a relative error below about 1.2e-7 (a Chebyshev fit of
// its ratio to e^(−z²)), so 1 + erf(z) is as exact for z < 0 as for z ≥ 0.
inline float gelu_one(float x) {
  const float z = std::fabs(x) * float(M_SQRT1_2);
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  // The exponent is at most about 3e-8 (at z = 0), where the polynomial's
  // rounding lands: the kernel's range.
  const float erfc = t * exp_nonpositive(std::min(p - z * z, 0.0f));
  const float one_plus_erf = x < 0 ? erfc : 2.0f - erfc;
  return 0.5f * x * one_plus_erf;
}

} // namespace

VECTOR_CLONES void layer_norm_rows(const float* x, size_t rows, size_t d, const float* weight,
                                   const float* bias, float* y) {
  const size_t whole = d - d % lanes;
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* out = y + r * d;
    // Sums in double, in lanes.
    double sums[lanes] = {};
    for (size_t i = 0; i < whole; i += lanes)
      for (size_t l = 0; l < lanes; ++l)
        sums[l] += in[i + l];
    double mean = 0;
    for (size_t l = 0; l < lanes; ++l)
      mean += sums[l];
    for (size_t i = whole; i < d; ++i)
      mean += in[i];
    mean /= double(d);
    double squares[lanes] = {};
    for (size_t i = 0; i < whole; i += lanes)
      for (size_t l = 0; l < lanes; ++l)
        squares[l] += (in[i + l] - mean) * (in[i + l] - mean);
    double var = 0;
    for (size_t l = 0; l < lanes; ++l)
      var += squares[l];
    for (size_t i = whole; i < d; ++i)
      var += (in[i] - mean) * (in[i] - mean);
    var /= double(d);
    const float inv = float(1.0 / std::sqrt(var + 1e-5));
    const float m = float(mean);
    // Through a group of its own, as out may be in.
    for (size_t i = 0; i < whole; i += lanes) {
      float group[lanes];
      for (size_t l = 0; l < lanes; ++l)
        group[l] = (in[i + l] - m) * inv * weight[i + l] + bias[i + l];
      for (size_t l = 0; l < lanes; ++l)
        out[i + l] = group[l];
    }
    for (size_t i = whole; i < d; ++i)
      out[i] = (in[i] - m) * inv * weight[i] + bias[i];
  }
}

VECTOR_CLONES void add(float* x, const float* __restrict y, size_t n) {
  const size_t whole = n - n % lanes;
  for (size_t i = 0; i < whole; i += lanes)
    for (size_t l = 0; l < lanes; ++l)
      x[i + l] += y[i + l];
  for (size_t i = whole; i < n; ++i)
    x[i] += y[i];
}

VECTOR_CLONES void gelu(float* x, size_t n) {
  const size_t whole = n - n % lanes;
  for (size_t i = 0; i < whole; i += lanes)
    for (size_t l = 0; l < lanes; ++l)
      x[i + l] = gelu_one(x[i + l]);
  for (size_t i = whole; i < n; ++i)
    x[i] = gelu_one(x[i]);
}

VECTOR_CLONES void add_bias_gelu(float* x, size_t rows, size_t width, const float* __restrict bias) {
  const size_t whole = width - width % lanes;
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    for (size_t i = 0; i < whole; i += lanes)
      for (size_t l = 0; l < lanes; ++l)
        row[i + l] = gelu_one(row[i + l] + bias[i + l]);
    for (size_t i = whole; i < width; ++i)
      row[i] = gelu_one(row[i] + bias[i]);
  }
}

VECTOR_CLONES void softmax(float* row, size_t visible, size_t n) {
  const size_t whole = visible - visible % lanes;
  float greatest[lanes];
  std::fill(greatest, greatest + lanes, -INFINITY);
  for (size_t j = 0; j < whole; j += lanes)
    for (size_t l = 0; l < lanes; ++l)
      greatest[l] = row[j + l] > greatest[l] ? row[j + l] : greatest[l];
  float top = greatest[0];
  for (size_t l = 1; l < lanes; ++l)
    top = std::max(top, greatest[l]);
  for (size_t j = whole; j < visible; ++j)
    top = std::max(top, row[j]);

  float sums[lanes] = {};
  for (size_t j = 0; j < whole; j += lanes)
    for (size_t l = 0; l < lanes; ++l) {
      row[j + l] = exp_nonpositive(row[j + l] - top);
      sums[l] += row[j + l];
    }
  float sum = 0;
  for (size_t l = 0; l < lanes; ++l)
    sum += sums[l];
  for (size_t j = whole; j < visible; ++j) {
    row[j] = exp_nonpositive(row[j] - top);
    sum += row[j];
  }
  const float inv = 1.0f / sum;
  for (size_t j = 0; j < whole; j += lanes)
    for (size_t l = 0; l < lanes; ++l)
      row[j + l] *= inv;
  for (size_t j = whole; j < visible; ++j)
    row[j] *= inv;
  std::fill(row + visible, row + n, 0.0f);
}

} // namespace tavlio_stt
