#include "whisper.h"

#include "json.h"
#include "mel.h"
#include "network_math.h"
#include "threads.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/mman.h>

template <> struct base::json::Record<tavlio_stt::WhisperConfig> {
  using C = tavlio_stt::WhisperConfig;
  static constexpr const char* name = "WhisperConfig";
  static constexpr auto fields =
      std::make_tuple(base::json::required("num_mel_bins", &C::num_mel_bins),
                      base::json::required("max_source_positions", &C::max_source_positions),
                      base::json::required("d_model", &C::d_model),
                      base::json::required("encoder_attention_heads", &C::encoder_attention_heads),
                      base::json::required("encoder_layers", &C::encoder_layers),
                      base::json::required("vocab_size", &C::vocab_size),
                      base::json::required("max_target_positions", &C::max_target_positions),
                      base::json::required("decoder_attention_heads", &C::decoder_attention_heads),
                      base::json::required("decoder_layers", &C::decoder_layers),
                      base::json::optional_field("suppress_tokens", &C::suppress_tokens));
};

namespace tavlio_stt {

namespace {
constexpr size_t large_page = size_t(2) << 20;
}

void* allocate_large(size_t bytes) {
  if (bytes < large_page) return ::operator new(bytes);
  const size_t whole = (bytes + large_page - 1) / large_page * large_page;
  void* p = std::aligned_alloc(large_page, whole);
  if (!p) throw std::bad_alloc();
  // Before the first touch, which is when the pages are chosen.
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void free_large(void* p, size_t bytes) {
  if (bytes < large_page)
    ::operator delete(p);
  else
    std::free(p);
}

namespace {

constexpr size_t encoder_positions = feature_frames / 2; // conv2 halves the 3000 frames

// OpenBLAS's pool size, and a scope in which every BLAS call runs on the
// thread that makes it. The passes split their work over threads of their
// own, in pieces that each make whole BLAS calls: one wake-up per piece of
// work instead of one per product, and no idle BLAS workers spinning beside
// ours (which on a busy machine cost more than the products of a step).
class SingleThreadedBlas {
public:
  SingleThreadedBlas() : blas_pool_(openblas_get_num_threads()) { openblas_set_num_threads(1); }
  ~SingleThreadedBlas() { openblas_set_num_threads(blas_pool_); }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
  // OpenBLAS counts the cores of its affinity; a CPU quota may allow fewer,
  // which the shared pool's size respects.
  int pool() const { return std::max(1, std::min(blas_pool_, int(base::parallel_workers()))); }

private:
  int blas_pool_;
};

// Runs work(item, worker) for every item below count on up to `threads`
// threads of the shared pool, the caller's among them; worker (below
// threads) names the thread for its scratch memory.
void parallel_for(size_t count, int threads, const std::function<void(size_t, size_t)>& work) {
  base::parallel_for(
      count, [&](size_t item, unsigned worker) { work(item, worker); }, unsigned(std::max(threads, 1)));
}

// Runs work(first, end, worker) over blocks of consecutive rows, two per
// thread: enough for uneven progress to even out, and few enough that
// repacking the weights in each block's product stays cheap.
void for_row_blocks(size_t rows, int threads, const std::function<void(size_t, size_t, size_t)>& work) {
  const size_t block = std::max<size_t>(32, (rows + size_t(threads) * 2 - 1) / (size_t(threads) * 2));
  const size_t blocks = (rows + block - 1) / block;
  parallel_for(blocks, threads,
               [&](size_t i, size_t worker) { work(i * block, std::min(rows, (i + 1) * block), worker); });
}

void linear(const float* x, size_t rows, const Linear& l, float* y) {
  const int out = int(l.out), in = int(l.in);
  if (rows == 1)
    cblas_sgemv(CblasRowMajor, l.transposed ? CblasTrans : CblasNoTrans, l.transposed ? in : out,
                l.transposed ? out : in, 1.0f, l.weight, l.transposed ? out : in, x, 1, 0.0f, y, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, l.transposed ? CblasNoTrans : CblasTrans, int(rows), out, in,
                1.0f, x, in, l.weight, l.transposed ? out : in, 0.0f, y, out);
  if (!l.bias) return;
  for (size_t r = 0; r < rows; ++r)
    add(y + r * l.out, l.bias, l.out);
}

void layer_norm(const float* x, size_t rows, size_t d, const Norm& n, float* y) {
  layer_norm_rows(x, rows, d, n.weight, n.bias, y);
}

// A linear layer whose bias is added in the GELU's pass.
void linear_gelu(const float* x, size_t rows, const Linear& l, float* y) {
  linear(x, rows, Linear{l.weight, nullptr, l.out, l.in, l.transposed}, y);
  if (l.bias)
    add_bias_gelu(y, rows, l.out, l.bias);
  else
    gelu(y, rows * l.out);
}

// Where the keys and values of each head are: in rows of width d, the head
// owning columns h·hd to (h+1)·hd, or transposed, a row of all positions
// per feature, the head owning rows h·hd to (h+1)·hd (a one-row step then
// streams long rows, which the products with a vector read fastest).
struct KeyValues {
  const float* keys;
  const float* values;
  bool transposed;
  size_t stride; // between rows
};

// Head h of multi-head attention for nq query rows over nk key rows; q and
// out are rows of width d, of which the head owns columns h·hd to (h+1)·hd.
// With `causal`, query i stands at position first + i and sees keys up to
// it. scores has room for nq·nk values.
void attend_head(const float* q, size_t nq, const KeyValues& kv, size_t nk, size_t d, size_t hd, size_t h,
                 bool causal, size_t first, float* scores, float* out) {
  const float scale = 1.0f / std::sqrt(float(hd));
  const size_t column = h * hd;
  const size_t offset = kv.transposed ? column * kv.stride : column;
  const float* k = kv.keys + offset;
  const float* v = kv.values + offset;
  const int stride = int(kv.stride);
  // Keys and values in rows: the product runs over the rows (NoTrans);
  // transposed, over the columns.
  const CBLAS_TRANSPOSE over_keys = kv.transposed ? CblasTrans : CblasNoTrans;
  const CBLAS_TRANSPOSE over_values = kv.transposed ? CblasNoTrans : CblasTrans;
  // One query row is a product with a vector: sgemv reads the keys once
  // without the packing sgemm would do.
  if (nq == 1)
    cblas_sgemv(CblasRowMajor, over_keys, kv.transposed ? int(hd) : int(nk),
                kv.transposed ? int(nk) : int(hd), scale, k, stride, q + column, 1, 0.0f, scores, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, kv.transposed ? CblasNoTrans : CblasTrans, int(nq), int(nk),
                int(hd), scale, q + column, int(d), k, stride, 0.0f, scores, int(nk));
  for (size_t i = 0; i < nq; ++i)
    softmax(scores + i * nk, causal ? std::min(nk, first + i + 1) : nk, nk);
  if (nq == 1)
    cblas_sgemv(CblasRowMajor, over_values, kv.transposed ? int(hd) : int(nk),
                kv.transposed ? int(nk) : int(hd), 1.0f, v, stride, scores, 1, 0.0f, out + column, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, kv.transposed ? CblasTrans : CblasNoTrans, int(nq), int(hd),
                int(nk), 1.0f, scores, int(nk), v, stride, 0.0f, out + column, int(d));
}

// All heads, on the calling thread (the decoder's few query rows).
void attend(const float* q, size_t nq, const KeyValues& kv, size_t nk, size_t d, size_t heads, bool causal,
            size_t first, float* out) {
  std::vector<float> scores(nq * nk);
  for (size_t h = 0; h < heads; ++h)
    attend_head(q, nq, kv, nk, d, d / heads, h, causal, first, scores.data(), out);
}

// Keys and values in rows of width d.
KeyValues in_rows(const float* keys, const float* values, size_t d) { return {keys, values, false, d}; }
// Keys and values of nk positions, transposed.
KeyValues transposed(const float* keys, const float* values, size_t nk) { return {keys, values, true, nk}; }

// Positions first to first + n of a linear layer's output over `positions`
// rows, stored transposed: output j of position p at y[j · positions + p].
// The weights times the inputs' transpose writes them there directly.
void linear_transposed(const float* x, size_t n, const Linear& l, size_t positions, size_t first, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(l.out), int(n), int(l.in), 1.0f, l.weight,
              int(l.in), x, int(l.in), 0.0f, y + first, int(positions));
  if (!l.bias) return;
  for (size_t j = 0; j < l.out; ++j) {
    float* row = y + j * positions + first;
    const float b = l.bias[j];
    for (size_t p = 0; p < n; ++p)
      row[p] += b;
  }
}

// Rows first to first + n of a linear layer applied to one vector.
void linear_rows(const Linear& l, size_t first, size_t n, const float* x, float* y) {
  cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n), int(l.in), 1.0f, l.weight + first * l.in, int(l.in), x, 1,
              0.0f, y, 1);
  if (l.bias) add(y, l.bias + first, n);
}

// Columns first to first + n of a linear layer (no bias) times x's values
// there: a part of the product that the other parts add to.
void linear_columns(const Linear& l, size_t first, size_t n, const float* x, float* y) {
  if (l.transposed)
    cblas_sgemv(CblasRowMajor, CblasTrans, int(n), int(l.out), 1.0f, l.weight + first * l.out, int(l.out),
                x + first, 1, 0.0f, y, 1);
  else
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(l.out), int(n), 1.0f, l.weight + first, int(l.in), x + first,
                1, 0.0f, y, 1);
}

// The decoder's one-row steps read every weight once, which is bound by
// memory: they are spread over heads and over slices of the feed-forward
// layer so that several threads stream at once. Each part's contribution to
// the output is kept apart and summed in a fixed order, so the result does
// not depend on the number of threads.

// The scratch of one row's step, shared by its phases one after another.
struct RowScratch {
  std::vector<float> normed, q, qkv, out, parts, scores, hidden;
};

// The feed-forward layer's slices in a one-row step: a fixed number, so that
// the sum of their parts does not depend on the threads.
constexpr size_t feed_forward_slices = 8;

// One row's attention (after its layer norm) as a phase of one item per
// head, each adding its share of the output projection to parts. For
// self-attention, key_row and value_row receive the row's own key and value
// (they are the last of the nk rows attended to).
void add_attention_phase(base::Phases& phases, const Attention& at, const float* qkv_by_head,
                         const KeyValues& kv, size_t nk, float* key_row, float* value_row, size_t heads,
                         RowScratch& s) {
  phases.add(heads, [&at, qkv_by_head, kv, nk, key_row, value_row, heads, &s](size_t h) {
    const size_t d = at.o.out, hd = d / heads, column = h * hd;
    if (key_row) {
      // The head's three products as one stretch of memory.
      float* qkv = s.qkv.data() + h * 3 * hd;
      cblas_sgemv(CblasRowMajor, CblasNoTrans, int(3 * hd), int(d), 1.0f, qkv_by_head + h * 3 * hd * d,
                  int(d), s.normed.data(), 1, 0.0f, qkv, 1);
      for (size_t j = 0; j < hd; ++j) {
        s.q[column + j] = qkv[j] + (at.q.bias ? at.q.bias[column + j] : 0.0f);
        key_row[column + j] = qkv[hd + j] + (at.k.bias ? at.k.bias[column + j] : 0.0f);
        value_row[column + j] = qkv[2 * hd + j] + (at.v.bias ? at.v.bias[column + j] : 0.0f);
      }
    } else {
      linear_rows(at.q, column, hd, s.normed.data(), s.q.data() + column);
    }
    attend_head(s.q.data(), 1, kv, nk, d, hd, h, false, 0, s.scores.data() + h * nk, s.out.data());
    // This head's columns of the output projection.
    linear_columns(at.o, column, hd, s.out.data(), s.parts.data() + h * d);
  });
}

// One row's feed-forward layer (after its layer norm) as a phase of one item
// per slice of its width, each adding its share to parts.
void add_feed_forward_phase(base::Phases& phases, const Linear& fc1, const Linear& fc2, RowScratch& s) {
  phases.add(feed_forward_slices, [&fc1, &fc2, &s](size_t i) {
    const size_t width = fc1.out, slice = (width + feed_forward_slices - 1) / feed_forward_slices;
    const size_t first = i * slice, end = std::min(width, first + slice);
    if (first >= end) {
      std::fill_n(s.parts.data() + i * fc2.out, fc2.out, 0.0f);
      return;
    }
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(end - first), int(fc1.in), 1.0f, fc1.weight + first * fc1.in,
                int(fc1.in), s.normed.data(), 1, 0.0f, s.hidden.data() + first, 1);
    add_bias_gelu(s.hidden.data() + first, 1, end - first, fc1.bias + first);
    // This slice's columns of the second product.
    linear_columns(fc2, first, end - first, s.hidden.data(), s.parts.data() + i * fc2.out);
  });
}

// The parts summed into x in a fixed order, then the bias; then x's next
// layer norm, when there is one, into the scratch.
void add_gather_phase(base::Phases& phases, float* x, size_t d, size_t count, const float* bias,
                      const Norm* next, RowScratch& s) {
  phases.add(1, [x, d, count, bias, next, &s](size_t) {
    for (size_t i = 0; i < count; ++i)
      add(x, s.parts.data() + i * d, d);
    if (bias) add(x, bias, d);
    if (next) layer_norm(x, 1, d, *next, s.normed.data());
  });
}

// A linear layer's weights transposed into `storage`, which keeps them.
void transpose(Linear& l, std::vector<LargeArray>& storage) {
  LargeArray t(l.out * l.in);
  for (size_t i = 0; i < l.in; ++i)
    for (size_t o = 0; o < l.out; ++o)
      t[i * l.out + o] = l.weight[o * l.in + i];
  l.weight = t.data();
  l.transposed = true;
  storage.push_back(std::move(t));
}

// An attention's query, key and value rows regrouped by head into
// `storage`, which keeps them: head h's hd query rows, then its key rows,
// then its value rows.
const float* by_head(const Attention& at, size_t heads, std::vector<LargeArray>& storage) {
  const size_t d = at.q.in, hd = d / heads;
  LargeArray grouped(3 * d * d);
  float* to = grouped.data();
  for (size_t h = 0; h < heads; ++h)
    for (const Linear* l : {&at.q, &at.k, &at.v}) {
      std::copy_n(l->weight + h * hd * d, hd * d, to);
      to += hd * d;
    }
  storage.push_back(std::move(grouped));
  return storage.back().data();
}

// A [out, in, 3] convolution kernel as three [out, in] matrices, one per tap.
std::vector<float> by_tap(const float* kernel, size_t out, size_t in) {
  std::vector<float> taps(3 * out * in);
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i)
      for (size_t k = 0; k < 3; ++k)
        taps[(k * out + o) * in + i] = kernel[(o * in + i) * 3 + k];
  return taps;
}

// Whisper's sinusoidal table: sines of all channels' timescales, then cosines.
std::vector<float> sinusoids(size_t length, size_t channels) {
  std::vector<float> t(length * channels);
  const size_t half = channels / 2;
  const double increment = std::log(10000.0) / double(half > 1 ? half - 1 : 1);
  for (size_t p = 0; p < length; ++p)
    for (size_t i = 0; i < half; ++i) {
      const double a = double(p) * std::exp(-increment * double(i));
      t[p * channels + i] = float(std::sin(a));
      t[p * channels + half + i] = float(std::cos(a));
    }
  return t;
}

struct Loader {
  SafetensorsFile& file;
  size_t d;
  base::Result<const float*> get(const std::string& name, std::vector<size_t> shape) {
    return file.tensor(name, shape);
  }
  base::Result<Linear> linear(const std::string& prefix, size_t out, size_t in, bool bias = true) {
    Linear l;
    l.out = out;
    l.in = in;
    l.weight = TRY(get(prefix + ".weight", {out, in}));
    if (bias) l.bias = TRY(get(prefix + ".bias", {out}));
    return l;
  }
  base::Result<Norm> norm(const std::string& prefix) {
    Norm n;
    n.weight = TRY(get(prefix + ".weight", {d}));
    n.bias = TRY(get(prefix + ".bias", {d}));
    return n;
  }
  base::Result<Attention> attention(const std::string& prefix) {
    Attention a;
    a.q = TRY(linear(prefix + ".q_proj", d, d));
    a.k = TRY(linear(prefix + ".k_proj", d, d, false));
    a.v = TRY(linear(prefix + ".v_proj", d, d));
    a.o = TRY(linear(prefix + ".out_proj", d, d));
    return a;
  }
  // The feed-forward width, read from the first block's shape.
  base::Result<size_t> ffn_width(const std::string& name) {
    auto it = file.entries().find(name);
    if (it == file.entries().end()) return base::failf("tensor {} missing", name);
    if (it->second.shape.size() != 2 || it->second.shape[1] != d)
      return base::failf("tensor {} has shape {}, expected [*, {}]", name, shape_text(it->second.shape), d);
    return it->second.shape[0];
  }
};

} // namespace

base::Result<WhisperConfig> parse_config(std::string_view text) {
  return base::json::from_text<WhisperConfig>(text);
}

bool total_order_less(float a, float b) {
  int32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  // Flipping the magnitude bits of negatives makes the integers order like
  // the total order.
  x ^= int32_t(uint32_t(x >> 31) >> 1);
  y ^= int32_t(uint32_t(y >> 31) >> 1);
  return x < y;
}

base::Result<WhisperModel> WhisperModel::load(SafetensorsFile weights, const WhisperConfig& c) {
  WhisperModel m;
  m.config_ = c;
  m.weights_ = std::move(weights);
  const size_t d = c.d_model;
  if (d == 0 || c.encoder_attention_heads == 0 || c.decoder_attention_heads == 0 ||
      d % c.encoder_attention_heads != 0 || d % c.decoder_attention_heads != 0)
    return base::failf("d_model {} cannot be split into {} encoder and {} decoder heads", d,
                       c.encoder_attention_heads, c.decoder_attention_heads);
  if (c.max_source_positions < encoder_positions)
    return base::failf("max_source_positions {} is below the {} positions of a 30-second window",
                       c.max_source_positions, encoder_positions);
  if (c.max_target_positions == 0) return base::fail("max_target_positions is 0");
  // More bands than the transform has frequencies is no filterbank; the
  // features of a window grow with the bands.
  if (c.num_mel_bins == 0 || c.num_mel_bins > mel_bins_of_transform)
    return base::failf("num_mel_bins {} is outside 1 to the {} frequencies of the transform", c.num_mel_bins,
                       mel_bins_of_transform);
  Loader l{m.weights_, d};
  const size_t mels = c.num_mel_bins;
  m.conv1_taps_ = by_tap(TRY(l.get("model.encoder.conv1.weight", {d, mels, 3})), d, mels);
  m.conv1_b = TRY(l.get("model.encoder.conv1.bias", {d}));
  m.conv2_taps_ = by_tap(TRY(l.get("model.encoder.conv2.weight", {d, d, 3})), d, d);
  m.conv2_b = TRY(l.get("model.encoder.conv2.bias", {d}));
  if (m.weights_.contains("model.encoder.embed_positions.weight")) {
    m.encoder_positions_ = TRY(l.get("model.encoder.embed_positions.weight", {c.max_source_positions, d}));
  } else {
    // Only a window's positions are ever read: the configured count sizes
    // nothing that the weights do not hold.
    m.own_encoder_positions_ = sinusoids(encoder_positions, d);
    m.encoder_positions_ = m.own_encoder_positions_.data();
  }
  if (c.encoder_layers > 0) m.ffn_encoder_ = TRY(l.ffn_width("model.encoder.layers.0.fc1.weight"));
  for (uint32_t i = 0; i < c.encoder_layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    EncoderBlock b;
    b.attention_norm = TRY(l.norm(p + ".self_attn_layer_norm"));
    b.attention = TRY(l.attention(p + ".self_attn"));
    b.ffn_norm = TRY(l.norm(p + ".final_layer_norm"));
    b.fc1 = TRY(l.linear(p + ".fc1", m.ffn_encoder_, d));
    b.fc2 = TRY(l.linear(p + ".fc2", d, m.ffn_encoder_));
    m.encoder_.push_back(b);
  }
  m.encoder_norm_ = TRY(l.norm("model.encoder.layer_norm"));
  m.token_embedding_ = TRY(l.get("model.decoder.embed_tokens.weight", {c.vocab_size, d}));
  m.decoder_positions_ = TRY(l.get("model.decoder.embed_positions.weight", {c.max_target_positions, d}));
  if (c.decoder_layers > 0) m.ffn_decoder_ = TRY(l.ffn_width("model.decoder.layers.0.fc1.weight"));
  for (uint32_t i = 0; i < c.decoder_layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    DecoderBlock b;
    b.self_norm = TRY(l.norm(p + ".self_attn_layer_norm"));
    b.self_attention = TRY(l.attention(p + ".self_attn"));
    b.cross_norm = TRY(l.norm(p + ".encoder_attn_layer_norm"));
    b.cross_attention = TRY(l.attention(p + ".encoder_attn"));
    b.ffn_norm = TRY(l.norm(p + ".final_layer_norm"));
    b.fc1 = TRY(l.linear(p + ".fc1", m.ffn_decoder_, d));
    b.fc2 = TRY(l.linear(p + ".fc2", d, m.ffn_decoder_));
    for (Linear* split_by_input : {&b.self_attention.o, &b.cross_attention.o, &b.fc2})
      transpose(*split_by_input, m.transposed_weights_);
    b.self_qkv_by_head = by_head(b.self_attention, c.decoder_attention_heads, m.transposed_weights_);
    m.decoder_.push_back(b);
  }
  m.decoder_norm_ = TRY(l.norm("model.decoder.layer_norm"));
  m.cross_keys_.resize(c.decoder_layers);
  m.cross_values_.resize(c.decoder_layers);
  m.self_keys_.resize(c.decoder_layers);
  m.self_values_.resize(c.decoder_layers);
  return m;
}

base::Result<EncoderOutput> WhisperModel::encode(const std::vector<float>& features) {
  const size_t mels = config_.num_mel_bins, d = config_.d_model;
  if (features.size() != mels * feature_frames)
    return base::failf("encoder input of {} values, expected {} mel bins × {} frames", features.size(), mels,
                       feature_frames);
  SingleThreadedBlas blas;
  const int threads = blas.pool();
  const size_t t1 = feature_frames, t2 = encoder_positions, ffn = ffn_encoder_;
  // Queries, keys, values and attention output; the first convolution's
  // output (t1 = 2·t2 rows) lives in the first two until the layers start.
  encoder_work_.resize(4 * t2 * d);
  float* q = encoder_work_.data();
  float* k = q + t2 * d;
  float* v = k + t2 * d;
  float* a = v + t2 * d;
  float* h1 = q;
  thread_scratch_.resize(size_t(threads));

  // Each convolution is a sum over its three taps of a product over the
  // input rows the tap sees (padding rows left out).
  for_row_blocks(t1, threads, [&](size_t first, size_t end, size_t) {
    for (size_t t = first; t < end; ++t)
      std::copy(conv1_b, conv1_b + d, h1 + t * d);
    for (size_t tap = 0; tap < 3; ++tap) {
      // Output row t reads input frame t + tap − 1 (the features are stored
      // band-major, so they enter transposed).
      const size_t lo = std::max(first, tap == 0 ? size_t(1) : size_t(0));
      const size_t hi = std::min(end, t1 + 1 - tap);
      if (lo >= hi) continue;
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasTrans, int(hi - lo), int(d), int(mels), 1.0f,
                  features.data() + lo + tap - 1, int(t1), conv1_taps_.data() + tap * d * mels, int(mels),
                  1.0f, h1 + lo * d, int(d));
    }
    gelu(h1 + first * d, (end - first) * d);
  });
  EncoderOutput e;
  e.positions = t2;
  e.width = d;
  e.data.resize(t2 * d);
  float* x = e.data.data();
  for_row_blocks(t2, threads, [&](size_t first, size_t end, size_t) {
    for (size_t t = first; t < end; ++t)
      std::copy(conv2_b, conv2_b + d, x + t * d);
    for (size_t tap = 0; tap < 3; ++tap) {
      // Output row t reads row 2t + tap − 1: rows two apart.
      const size_t lo = std::max(first, tap == 0 ? size_t(1) : size_t(0));
      if (lo >= end) continue;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(end - lo), int(d), int(d), 1.0f,
                  h1 + (2 * lo + tap - 1) * d, int(2 * d), conv2_taps_.data() + tap * d * d, int(d), 1.0f,
                  x + lo * d, int(d));
    }
    const size_t n = end - first;
    gelu(x + first * d, n * d);
    add(x + first * d, encoder_positions_ + first * d, n * d);
  });

  const size_t heads = config_.encoder_attention_heads, hd = d / heads;
  // Attention goes by head and block of query rows, each with its own scores.
  const size_t query_block = 128, query_blocks = (t2 + query_block - 1) / query_block;
  // Rows of the layer norms' output and of the feed-forward's hidden layer,
  // a block at a time in each thread's scratch.
  auto block_scratch = [&](size_t worker, size_t rows) {
    std::vector<float>& s = thread_scratch_[worker];
    if (s.size() < rows * (d + ffn)) s.resize(rows * (d + ffn));
    return s.data();
  };
  for (const EncoderBlock& b : encoder_) {
    for_row_blocks(t2, threads, [&](size_t first, size_t end, size_t worker) {
      const size_t n = end - first, at = first * d;
      float* h = block_scratch(worker, n);
      layer_norm(x + at, n, d, b.attention_norm, h);
      linear(h, n, b.attention.q, q + at);
      linear(h, n, b.attention.k, k + at);
      linear(h, n, b.attention.v, v + at);
    });
    parallel_for(heads * query_blocks, threads, [&](size_t item, size_t worker) {
      const size_t head = item % heads, first = (item / heads) * query_block;
      const size_t n = std::min(t2, first + query_block) - first;
      std::vector<float>& scores = thread_scratch_[worker];
      if (scores.size() < query_block * t2) scores.resize(query_block * t2);
      attend_head(q + first * d, n, in_rows(k, v, d), t2, d, hd, head, false, 0, scores.data(),
                  a + first * d);
    });
    for_row_blocks(t2, threads, [&](size_t first, size_t end, size_t worker) {
      const size_t n = end - first, at = first * d;
      float* h = block_scratch(worker, n);
      float* hidden = h + n * d;
      linear(a + at, n, b.attention.o, h);
      add(x + at, h, n * d);
      layer_norm(x + at, n, d, b.ffn_norm, h);
      linear_gelu(h, n, b.fc1, hidden);
      linear(hidden, n, b.fc2, h);
      add(x + at, h, n * d);
    });
  }
  for_row_blocks(t2, threads, [&](size_t first, size_t end, size_t) {
    layer_norm(x + first * d, end - first, d, encoder_norm_, x + first * d);
  });
  return e;
}

void WhisperModel::decode_one_row(float* x, size_t position, int threads, float* logits) {
  const size_t d = config_.d_model, heads = config_.decoder_attention_heads, n = position + 1;
  const size_t layers = decoder_.size();
  RowScratch s;
  s.normed.resize(d);
  s.q.resize(d);
  s.qkv.resize(3 * d);
  s.out.resize(d);
  s.parts.resize(std::max(heads, feed_forward_slices) * d);
  s.scores.resize(heads * std::max(n, cross_positions_));
  s.hidden.resize(ffn_decoder_);
  for (size_t l = 0; l < layers; ++l) {
    self_keys_[l].resize(n * d);
    self_values_[l].resize(n * d);
  }
  // Every block's phases in one start of the pool.
  base::Phases phases;
  if (layers > 0) phases.add(1, [&](size_t) { layer_norm(x, 1, d, decoder_[0].self_norm, s.normed.data()); });
  for (size_t l = 0; l < layers; ++l) {
    const DecoderBlock& b = decoder_[l];
    float* keys = self_keys_[l].data();
    float* values = self_values_[l].data();
    add_attention_phase(phases, b.self_attention, b.self_qkv_by_head, in_rows(keys, values, d), n,
                        keys + position * d, values + position * d, heads, s);
    add_gather_phase(phases, x, d, heads, b.self_attention.o.bias, &b.cross_norm, s);
    add_attention_phase(phases, b.cross_attention, nullptr,
                        transposed(cross_keys_[l].data(), cross_values_[l].data(), cross_positions_),
                        cross_positions_, nullptr, nullptr, heads, s);
    add_gather_phase(phases, x, d, heads, b.cross_attention.o.bias, &b.ffn_norm, s);
    add_feed_forward_phase(phases, b.fc1, b.fc2, s);
    const Norm* next = l + 1 < layers ? &decoder_[l + 1].self_norm : logits ? &decoder_norm_ : nullptr;
    add_gather_phase(phases, x, d, feed_forward_slices, b.fc2.bias, next, s);
  }
  if (logits) {
    if (layers == 0) phases.add(1, [&](size_t) { layer_norm(x, 1, d, decoder_norm_, s.normed.data()); });
    // Blocks small enough for threads that fall behind to even out.
    const size_t vocabulary = config_.vocab_size;
    const size_t block =
        std::max<size_t>(256, (vocabulary + size_t(threads) * 4 - 1) / (size_t(threads) * 4));
    phases.add((vocabulary + block - 1) / block, [&, block, vocabulary](size_t i) {
      const size_t first = i * block;
      scores_of_rows(first, std::min(vocabulary, first + block), s.normed.data(), logits);
    });
  }
  phases.run(unsigned(std::max(threads, 1)));
}

void WhisperModel::scores_of_rows(size_t first, size_t end, const float* normed, float* logits) const {
  const size_t d = config_.d_model;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, int(end - first), int(d), 1.0f, token_embedding_ + first * d,
              int(d), normed, 1, 0.0f, logits + first, 1);
}

base::Result<std::vector<float>> WhisperModel::next_token_logits(const std::vector<TokenId>& tokens,
                                                                 const EncoderOutput& audio, bool flush) {
  const size_t d = config_.d_model, n = tokens.size();
  if (n == 0) return base::fail("decoder called without tokens");
  if (n > config_.max_target_positions)
    return base::failf("token sequence of {} exceeds the {} decoder positions", n,
                       config_.max_target_positions);
  for (TokenId t : tokens)
    if (t >= config_.vocab_size)
      return base::failf("token {} is outside the vocabulary of {}", t, config_.vocab_size);

  // The flush and the one-row steps are spread over the pool; the products
  // of many rows run on this thread.
  SingleThreadedBlas blas;
  const int threads = blas.pool();
  const size_t heads = config_.decoder_attention_heads;
  if (flush || cross_positions_ == 0) {
    if (audio.width != d || audio.positions == 0 || audio.data.size() != audio.positions * d)
      return base::failf("encoder output of width {}, expected {}", audio.width, d);
    cross_positions_ = audio.positions;
    for (size_t l = 0; l < decoder_.size(); ++l) {
      cross_keys_[l].resize(audio.positions * d);
      cross_values_[l].resize(audio.positions * d);
    }
    // Every block's keys and values in one spread of the work.
    const size_t layers = decoder_.size();
    for_row_blocks(audio.positions * layers, threads, [&](size_t first, size_t end, size_t) {
      while (first < end) {
        const size_t l = first / audio.positions, row = first % audio.positions;
        const size_t n = std::min(end - first, audio.positions - row);
        const float* in = audio.data.data() + row * d;
        linear_transposed(in, n, decoder_[l].cross_attention.k, audio.positions, row, cross_keys_[l].data());
        linear_transposed(in, n, decoder_[l].cross_attention.v, audio.positions, row,
                          cross_values_[l].data());
        first += n;
      }
    });
    // Later positions saw the old audio through cross-attention.
    cached_tokens_.clear();
  }
  size_t first = 0;
  if (cache_mode_ == SelfAttentionCache::Reuse) {
    const size_t limit = std::min(cached_tokens_.size(), n - 1);
    while (first < limit && cached_tokens_[first] == tokens[first])
      ++first;
  }
  for (size_t l = 0; l < decoder_.size(); ++l) {
    self_keys_[l].resize(first * d);
    self_values_[l].resize(first * d);
  }
  const size_t m = n - first;
  std::vector<float> x(m * d);
  for (size_t i = 0; i < m; ++i) {
    const float* e = token_embedding_ + size_t(tokens[first + i]) * d;
    const float* p = decoder_positions_ + (first + i) * d;
    for (size_t j = 0; j < d; ++j)
      x[i * d + j] = e[j] + p[j];
  }
  // A few rows (a window's first step) go one by one through the one-row
  // steps: a product of a few rows would pack every weight for little work.
  const bool by_rows = m <= rows_one_by_one;
  const size_t vocabulary = config_.vocab_size;
  std::vector<float> logits(vocabulary);
  // The last row's step gives the scores too.
  for (size_t i = 0; i < m && by_rows; ++i)
    decode_one_row(x.data() + i * d, first + i, threads, i + 1 == m ? logits.data() : nullptr);
  std::vector<float> h(m * d), q(m * d), k(m * d), v(m * d), a(m * d), f(m * ffn_decoder_);
  for (size_t l = 0; l < decoder_.size() && !by_rows; ++l) {
    const DecoderBlock& b = decoder_[l];
    layer_norm(x.data(), m, d, b.self_norm, h.data());
    linear(h.data(), m, b.self_attention.q, q.data());
    linear(h.data(), m, b.self_attention.k, k.data());
    linear(h.data(), m, b.self_attention.v, v.data());
    self_keys_[l].insert(self_keys_[l].end(), k.begin(), k.end());
    self_values_[l].insert(self_values_[l].end(), v.begin(), v.end());
    attend(q.data(), m, in_rows(self_keys_[l].data(), self_values_[l].data(), d), n, d, heads, true, first,
           a.data());
    linear(a.data(), m, b.self_attention.o, h.data());
    add(x.data(), h.data(), m * d);

    layer_norm(x.data(), m, d, b.cross_norm, h.data());
    linear(h.data(), m, b.cross_attention.q, q.data());
    attend(q.data(), m, transposed(cross_keys_[l].data(), cross_values_[l].data(), cross_positions_),
           cross_positions_, d, heads, false, 0, a.data());
    linear(a.data(), m, b.cross_attention.o, h.data());
    add(x.data(), h.data(), m * d);

    layer_norm(x.data(), m, d, b.ffn_norm, h.data());
    linear_gelu(h.data(), m, b.fc1, f.data());
    linear(f.data(), m, b.fc2, h.data());
    add(x.data(), h.data(), m * d);
  }
  cached_tokens_ = tokens;
  if (by_rows) return logits;
  std::vector<float> last(d);
  layer_norm(x.data() + (m - 1) * d, 1, d, decoder_norm_, last.data());
  for_row_blocks(vocabulary, threads, [&](size_t first, size_t end, size_t) {
    scores_of_rows(first, end, last.data(), logits.data());
  });
  return logits;
}

base::Result<std::vector<float>> decode_step(WhisperModel& model, const std::vector<TokenId>& tokens,
                                             const EncoderOutput& audio, bool flush) {
  return model.next_token_logits(tokens, audio, flush);
}

base::Result<TokenId> detect_language(WhisperModel& model, const EncoderOutput& audio,
                                      const BpeTokenizer& tokenizer, TokenId sot) {
  const std::vector<float> logits = TRY(decode_step(model, {sot}, audio, true));
  std::vector<TokenId> candidates;
  // A language token beyond the model's rows cannot be scored; it is left out.
  for (TokenId id : language_tokens(tokenizer))
    if (id < logits.size()) candidates.push_back(id);
  if (candidates.empty()) return base::fail("no language tokens");
  TokenId best = candidates[0];
  for (size_t i = 1; i < candidates.size(); ++i)
    if (!total_order_less(logits[candidates[i]], logits[best])) best = candidates[i];
  return best;
}

} // namespace tavlio_stt
