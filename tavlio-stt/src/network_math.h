// The network's element-wise steps: layer norm, GELU and softmax, each
// built for the processor's widest vector instructions and chosen when the
// program starts.
#pragma once

#include <cstddef>

namespace tavlio_stt {

// Each row of width d normalised to mean 0 and variance 1, then scaled by
// weight and shifted by bias (epsilon 1e-5). x and y may be the same.
void layer_norm_rows(const float* x, size_t rows, size_t d, const float* weight, const float* bias, float* y);

// y added to x; y lies outside x.
void add(float* x, const float* y, size_t n);

// GELU (x/2 · (1 + erf(x/√2))) in place, erf within about a unit in the
// last place: the complement is taken where it is small, so the result
// stays as exact relatively for negative x as for positive.
void gelu(float* x, size_t n);
// Bias added to each row of width `width`, then GELU: one pass instead of
// two. The bias lies outside x.
void add_bias_gelu(float* x, size_t rows, size_t width, const float* bias);

// Softmax of the first `visible` values of a row; the rest become 0.
void softmax(float* row, size_t visible, size_t n);

} // namespace tavlio_stt
