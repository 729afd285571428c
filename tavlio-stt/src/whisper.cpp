#include "whisper.h"

#include "json.h"
#include "mel.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>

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

constexpr size_t encoder_positions = feature_frames / 2; // conv2 halves the 3000 frames
constexpr float norm_epsilon = 1e-5f;

void linear(const float* x, size_t rows, const Linear& l, float* y) {
  if (rows == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(l.out), int(l.in), 1.0f, l.weight, int(l.in), x, 1, 0.0f, y,
                1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(l.out), int(l.in), 1.0f, x, int(l.in),
                l.weight, int(l.in), 0.0f, y, int(l.out));
  }
  if (!l.bias) return;
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * l.out;
    for (size_t i = 0; i < l.out; ++i)
      row[i] += l.bias[i];
  }
}

void layer_norm(const float* x, size_t rows, size_t d, const Norm& n, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* out = y + r * d;
    double mean = 0;
    for (size_t i = 0; i < d; ++i)
      mean += in[i];
    mean /= double(d);
    double var = 0;
    for (size_t i = 0; i < d; ++i)
      var += (in[i] - mean) * (in[i] - mean);
    var /= double(d);
    const float inv = float(1.0 / std::sqrt(var + norm_epsilon));
    for (size_t i = 0; i < d; ++i)
      out[i] = (in[i] - float(mean)) * inv * n.weight[i] + n.bias[i];
  }
}

void gelu(float* x, size_t n) {
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
}

void add(float* x, const float* y, size_t n) {
  for (size_t i = 0; i < n; ++i)
    x[i] += y[i];
}

// Multi-head attention of nq query rows over nk key rows (all of width d).
// With `causal`, query i stands at position first + i and sees keys up to it.
void attend(const float* q, size_t nq, const float* k, const float* v, size_t nk, size_t d, size_t heads,
            bool causal, size_t first, float* out) {
  const size_t hd = d / heads;
  const float scale = 1.0f / std::sqrt(float(hd));
  std::vector<float> scores(nq * nk);
  for (size_t h = 0; h < heads; ++h) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nq), int(nk), int(hd), scale, q + h * hd, int(d),
                k + h * hd, int(d), 0.0f, scores.data(), int(nk));
    for (size_t i = 0; i < nq; ++i) {
      float* row = scores.data() + i * nk;
      const size_t visible = causal ? std::min(nk, first + i + 1) : nk;
      float greatest = -INFINITY;
      for (size_t j = 0; j < visible; ++j)
        greatest = std::max(greatest, row[j]);
      float sum = 0;
      for (size_t j = 0; j < visible; ++j) {
        row[j] = std::exp(row[j] - greatest);
        sum += row[j];
      }
      const float inv = 1.0f / sum;
      for (size_t j = 0; j < visible; ++j)
        row[j] *= inv;
      for (size_t j = visible; j < nk; ++j)
        row[j] = 0.0f;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(nq), int(hd), int(nk), 1.0f, scores.data(),
                int(nk), v + h * hd, int(d), 0.0f, out + h * hd, int(d));
  }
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
  Loader l{m.weights_, d};
  const size_t mels = c.num_mel_bins;
  m.conv1_w = TRY(l.get("model.encoder.conv1.weight", {d, mels, 3}));
  m.conv1_b = TRY(l.get("model.encoder.conv1.bias", {d}));
  m.conv2_w = TRY(l.get("model.encoder.conv2.weight", {d, d, 3}));
  m.conv2_b = TRY(l.get("model.encoder.conv2.bias", {d}));
  if (m.weights_.contains("model.encoder.embed_positions.weight")) {
    m.encoder_positions_ = TRY(l.get("model.encoder.embed_positions.weight", {c.max_source_positions, d}));
  } else {
    m.own_encoder_positions_ = sinusoids(c.max_source_positions, d);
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
    m.decoder_.push_back(b);
  }
  m.decoder_norm_ = TRY(l.norm("model.decoder.layer_norm"));
  m.cross_keys_.resize(c.decoder_layers);
  m.cross_values_.resize(c.decoder_layers);
  m.self_keys_.resize(c.decoder_layers);
  m.self_values_.resize(c.decoder_layers);
  return m;
}

base::Result<EncoderOutput> WhisperModel::encode(const std::vector<float>& features) const {
  const size_t mels = config_.num_mel_bins, d = config_.d_model;
  if (features.size() != mels * feature_frames)
    return base::failf("encoder input of {} values, expected {} mel bins × {} frames", features.size(), mels,
                       feature_frames);
  // Both convolutions as one matrix product each over unrolled columns.
  const size_t t1 = feature_frames, k1 = mels * 3;
  std::vector<float> columns(t1 * k1);
  for (size_t t = 0; t < t1; ++t)
    for (size_t c = 0; c < mels; ++c)
      for (size_t k = 0; k < 3; ++k) {
        const ptrdiff_t src = ptrdiff_t(t + k) - 1;
        columns[t * k1 + c * 3 + k] = (src >= 0 && size_t(src) < t1) ? features[c * t1 + size_t(src)] : 0.0f;
      }
  std::vector<float> h1(t1 * d);
  linear(columns.data(), t1, Linear{conv1_w, conv1_b, d, k1}, h1.data());
  gelu(h1.data(), h1.size());

  const size_t t2 = encoder_positions, k2 = d * 3;
  columns.assign(t2 * k2, 0.0f);
  for (size_t t = 0; t < t2; ++t)
    for (size_t k = 0; k < 3; ++k) {
      const ptrdiff_t src = ptrdiff_t(2 * t + k) - 1;
      if (src < 0 || size_t(src) >= t1) continue;
      const float* row = h1.data() + size_t(src) * d;
      float* out = columns.data() + t * k2 + k;
      for (size_t c = 0; c < d; ++c)
        out[c * 3] = row[c];
    }
  EncoderOutput e;
  e.positions = t2;
  e.width = d;
  e.data.resize(t2 * d);
  float* x = e.data.data();
  linear(columns.data(), t2, Linear{conv2_w, conv2_b, d, k2}, x);
  gelu(x, e.data.size());
  add(x, encoder_positions_, t2 * d);
  columns = {};
  h1 = {};

  const size_t heads = config_.encoder_attention_heads;
  std::vector<float> h(t2 * d), q(t2 * d), k(t2 * d), v(t2 * d), a(t2 * d), f(t2 * ffn_encoder_);
  for (const EncoderBlock& b : encoder_) {
    layer_norm(x, t2, d, b.attention_norm, h.data());
    linear(h.data(), t2, b.attention.q, q.data());
    linear(h.data(), t2, b.attention.k, k.data());
    linear(h.data(), t2, b.attention.v, v.data());
    attend(q.data(), t2, k.data(), v.data(), t2, d, heads, false, 0, a.data());
    linear(a.data(), t2, b.attention.o, h.data());
    add(x, h.data(), t2 * d);
    layer_norm(x, t2, d, b.ffn_norm, h.data());
    linear(h.data(), t2, b.fc1, f.data());
    gelu(f.data(), f.size());
    linear(f.data(), t2, b.fc2, h.data());
    add(x, h.data(), t2 * d);
  }
  layer_norm(x, t2, d, encoder_norm_, x);
  return e;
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

  if (flush || cross_positions_ == 0) {
    if (audio.width != d || audio.positions == 0 || audio.data.size() != audio.positions * d)
      return base::failf("encoder output of width {}, expected {}", audio.width, d);
    cross_positions_ = audio.positions;
    for (size_t l = 0; l < decoder_.size(); ++l) {
      cross_keys_[l].resize(audio.positions * d);
      cross_values_[l].resize(audio.positions * d);
      linear(audio.data.data(), audio.positions, decoder_[l].cross_attention.k, cross_keys_[l].data());
      linear(audio.data.data(), audio.positions, decoder_[l].cross_attention.v, cross_values_[l].data());
    }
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
  std::vector<float> h(m * d), q(m * d), k(m * d), v(m * d), a(m * d), f(m * ffn_decoder_);
  for (size_t l = 0; l < decoder_.size(); ++l) {
    const DecoderBlock& b = decoder_[l];
    layer_norm(x.data(), m, d, b.self_norm, h.data());
    linear(h.data(), m, b.self_attention.q, q.data());
    linear(h.data(), m, b.self_attention.k, k.data());
    linear(h.data(), m, b.self_attention.v, v.data());
    self_keys_[l].insert(self_keys_[l].end(), k.begin(), k.end());
    self_values_[l].insert(self_values_[l].end(), v.begin(), v.end());
    attend(q.data(), m, self_keys_[l].data(), self_values_[l].data(), n, d, config_.decoder_attention_heads,
           true, first, a.data());
    linear(a.data(), m, b.self_attention.o, h.data());
    add(x.data(), h.data(), m * d);

    layer_norm(x.data(), m, d, b.cross_norm, h.data());
    linear(h.data(), m, b.cross_attention.q, q.data());
    attend(q.data(), m, cross_keys_[l].data(), cross_values_[l].data(), cross_positions_, d,
           config_.decoder_attention_heads, false, 0, a.data());
    linear(a.data(), m, b.cross_attention.o, h.data());
    add(x.data(), h.data(), m * d);

    layer_norm(x.data(), m, d, b.ffn_norm, h.data());
    linear(h.data(), m, b.fc1, f.data());
    gelu(f.data(), f.size());
    linear(f.data(), m, b.fc2, h.data());
    add(x.data(), h.data(), m * d);
  }
  cached_tokens_ = tokens;
  std::vector<float> last(d);
  layer_norm(x.data() + (m - 1) * d, 1, d, decoder_norm_, last.data());
  std::vector<float> logits(config_.vocab_size);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, int(config_.vocab_size), int(d), 1.0f, token_embedding_, int(d),
              last.data(), 1, 0.0f, logits.data(), 1);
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
