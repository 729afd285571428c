/*
 * Compares the network's vector routines with plain double-precision formulas, or with the same
 * work done in separate steps. Each test runs over the shared lengths, so code for whole groups
 * and for leftover elements is both exercised. Inputs are fixed or come from a fixed seed, so a
 * failure repeats.
 */
#include "network_math.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace tavlio_stt;

// x times the normal distribution function. erfc yields the small tail directly: at −5 it is about
// 2.87e-7, giving −1.43e-6.
double exact_gelu(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

// Lengths that are whole vector groups, groups with a tail, and a tail alone.
const std::vector<size_t> lengths = {1, 15, 16, 37, 64};

// GELU against erfc in double: relatively exact for negative inputs too,
// where 1 + erf(x) in floats would cancel away (at −5 the plain formula is
// 5 % off).
TEST(NetworkMath, GeluFollowsErfcRelatively) {
  const std::vector<std::pair<float, double>> cases = {
      {0.0f, 0},     {1e-30f, 1e-6}, {-1e-30f, 1e-6}, {0.5f, 1e-6},  {-0.5f, 1e-6}, {3.0f, 1e-6},
      {-3.0f, 2e-6}, {-5.0f, 3e-6},  {-8.0f, 1e-5},   {12.0f, 1e-7}, {40.0f, 0},    {-40.0f, 0},
  };
  for (size_t n : lengths)
    for (const auto& [x, tolerance] : cases) {
      std::vector<float> v(n, x);
      gelu(v.data(), n);
      const double want = exact_gelu(x);
      for (size_t i = 0; i < n; ++i) {
        // Zero tolerance marks inputs whose result is exact in float: 40 stays 40, and at −40 the
        // tail underflows to zero even in double. Elsewhere the tolerance scales with the result,
        // as a fixed one would say nothing about 5e-31.
        if (tolerance == 0)
          EXPECT_EQ(v[i], float(want)) << x << " at " << i << " of " << n;
        else
          EXPECT_NEAR(v[i], want, std::fabs(want) * tolerance) << x << " at " << i << " of " << n;
      }
    }
}

// The fused passes give what the plain steps give, tails included.
TEST(NetworkMath, FusedPassesEqualPlainSteps) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  for (size_t width : lengths) {
    const size_t rows = 3;
    std::vector<float> x(rows * width), bias(width);
    for (auto& v : x)
      v = dist(rng);
    for (auto& v : bias)
      v = dist(rng);
    std::vector<float> fused = x, plain = x;
    add_bias_gelu(fused.data(), rows, width, bias.data());
    for (size_t r = 0; r < rows; ++r)
      add(plain.data() + r * width, bias.data(), width);
    // Runs over all rows as one array, so at width 15 an element can fall in a group here and in a
    // tail in the fused pass; the two must still agree.
    gelu(plain.data(), plain.size());
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_FLOAT_EQ(fused[i], plain[i]) << i;

    // Layer norm in place as into another row, and as in double.
    std::vector<float> weight(width), shift(width), out(rows * width), in_place = x;
    for (size_t i = 0; i < width; ++i) {
      weight[i] = dist(rng);
      shift[i] = dist(rng);
    }
    layer_norm_rows(x.data(), rows, width, weight.data(), shift.data(), out.data());
    // Source and target are the same row, so its mean and variance must be taken before any
    // element is overwritten.
    layer_norm_rows(in_place.data(), rows, width, weight.data(), shift.data(), in_place.data());
    EXPECT_EQ(in_place, out);
    for (size_t r = 0; r < rows; ++r) {
      const float* row = x.data() + r * width;
      const double mean = std::accumulate(row, row + width, 0.0) / double(width);
      double var = 0;
      for (size_t i = 0; i < width; ++i)
        var += (row[i] - mean) * (row[i] - mean);
      // The variance divides by the width, and 1e-5 inside the root keeps a constant row finite.
      // At width 1 the deviation is zero and the result is just the shift.
      const double inv = 1 / std::sqrt(var / double(width) + 1e-5);
      for (size_t i = 0; i < width; ++i) {
        const double want = (row[i] - mean) * inv * weight[i] + shift[i];
        EXPECT_NEAR(out[r * width + i], want, 1e-5 * (1 + std::fabs(want)));
      }
    }
  }
}

TEST(NetworkMath, SoftmaxOfTheVisibleScores) {
  for (size_t n : lengths) {
    for (size_t visible : {size_t(1), n / 2 + 1, n}) {
      if (visible > n) continue;
      std::vector<float> row(n);
      // Scores cycle from −9 to 9 in steps of 3, except element 2 at −203, whose share is too
      // small for a float and has to come out as practically zero. With one visible score the
      // result is 1, though hidden ones are higher.
      for (size_t i = 0; i < n; ++i)
        row[i] = float(i % 7) * 3.0f - 9.0f - (i == 2 ? 200.0f : 0.0f);
      const std::vector<float> scores = row;
      softmax(row.data(), visible, n);
      // Subtracting the largest score leaves the ratios unchanged and makes the largest term
      // exp(0) = 1, so nothing overflows.
      double top = -INFINITY, sum = 0;
      for (size_t i = 0; i < visible; ++i)
        top = std::max(top, double(scores[i]));
      for (size_t i = 0; i < visible; ++i)
        sum += std::exp(scores[i] - top);
      for (size_t i = 0; i < n; ++i) {
        const double want = i < visible ? std::exp(scores[i] - top) / sum : 0.0;
        EXPECT_NEAR(row[i], want, 1e-6 * want + 1e-30) << i << " of " << visible << "/" << n;
      }
    }
  }
}

} // namespace
