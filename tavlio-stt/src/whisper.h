// The Whisper network on the processor: encoder, decoder with key/value
// caches, and logits through the token embedding. Matrix products go
// through BLAS; the weights stay in the file's memory map.
#pragma once

#include "error.h"
#include "safetensors.h"
#include "tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tavlio_stt {

// Memory for the large arrays the passes stream, in 2 MiB pages where the
// system gives them (transparent huge pages on request): a one-row decoder
// step reads every weight once, and with small pages every 4 KiB of it
// would cost a page-table walk.
void* allocate_large(size_t bytes);
void free_large(void* p, size_t bytes);
template <typename T> struct LargePages {
  using value_type = T;
  LargePages() = default;
  template <typename U> LargePages(const LargePages<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { free_large(p, n * sizeof(T)); }
  template <typename U> bool operator==(const LargePages<U>&) const { return true; }
};
using LargeArray = std::vector<float, LargePages<float>>;

struct WhisperConfig {
  uint32_t num_mel_bins = 0;
  uint32_t max_source_positions = 0;
  uint32_t d_model = 0;
  uint32_t encoder_attention_heads = 0;
  uint32_t encoder_layers = 0;
  uint32_t vocab_size = 0;
  uint32_t max_target_positions = 0;
  uint32_t decoder_attention_heads = 0;
  uint32_t decoder_layers = 0;
  std::vector<uint32_t> suppress_tokens;
};

base::Result<WhisperConfig> parse_config(std::string_view text);

// Rows of width d_model, one per encoder position (1500 for 30 s).
struct EncoderOutput {
  std::vector<float> data;
  size_t positions = 0;
  size_t width = 0;
};

struct Linear {
  const float* weight = nullptr; // [out, in], or [in, out] when transposed
  const float* bias = nullptr;   // [out] or none
  size_t out = 0, in = 0;
  bool transposed = false;
};
struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
};
struct Attention {
  Linear q, k, v, o;
};
struct EncoderBlock {
  Norm attention_norm, ffn_norm;
  Attention attention;
  Linear fc1, fc2;
};
struct DecoderBlock {
  Norm self_norm, cross_norm, ffn_norm;
  Attention self_attention, cross_attention;
  Linear fc1, fc2;
  // The self-attention's query, key and value rows of each head in one
  // block, head after head, for one-row steps.
  const float* self_qkv_by_head = nullptr;
};

// Whether a decoder call may reuse the self-attention keys and values of
// the positions it has already seen.
enum class SelfAttentionCache { Reuse, Recompute };

class WhisperModel {
public:
  static base::Result<WhisperModel> load(SafetensorsFile weights, const WhisperConfig& config);

  const WhisperConfig& config() const { return config_; }
  size_t vocabulary_rows() const { return config_.vocab_size; }

  // features: num_mel_bins rows of 3000 columns.
  base::Result<EncoderOutput> encode(const std::vector<float>& features);
  // Scores of the token after the sequence (one per token-embedding row).
  base::Result<std::vector<float>> next_token_logits(const std::vector<TokenId>& tokens,
                                                     const EncoderOutput& audio, bool flush);
  void set_self_attention_cache(SelfAttentionCache mode) { cache_mode_ = mode; }

private:
  // Rows of a decoder call that go one by one rather than as one product.
  static constexpr size_t rows_one_by_one = 8;
  // Token row x at `position` through every decoder block, its keys and
  // values added to the self-attention cache; with `logits`, the scores of
  // the token after it too.
  void decode_one_row(float* x, size_t position, int threads, float* logits);
  // Scores of token-embedding rows first to end for the last row, normed.
  void scores_of_rows(size_t first, size_t end, const float* normed, float* logits) const;

  WhisperConfig config_;
  SafetensorsFile weights_;
  size_t ffn_encoder_ = 0, ffn_decoder_ = 0;
  // The convolution kernels regrouped by tap: taps[k] is a [d_model, in]
  // matrix, so that each tap is one product over shifted input rows.
  std::vector<float> conv1_taps_, conv2_taps_;
  // The decoder's weights as one-row steps read them: the products split by
  // input columns transposed, and the self-attention's by head, so that
  // each part is one stretch of memory.
  std::vector<LargeArray> transposed_weights_;
  const float* conv1_b = nullptr;
  const float* conv2_b = nullptr;
  std::vector<float> own_encoder_positions_;
  const float* encoder_positions_ = nullptr;
  std::vector<EncoderBlock> encoder_;
  Norm encoder_norm_;
  const float* token_embedding_ = nullptr;
  const float* decoder_positions_ = nullptr;
  std::vector<DecoderBlock> decoder_;
  Norm decoder_norm_;

  // Cross-attention keys and values per block, made on flush; transposed,
  // a row of all positions per feature.
  std::vector<LargeArray> cross_keys_, cross_values_;
  size_t cross_positions_ = 0;
  // Self-attention keys and values of the tokens seen so far.
  std::vector<std::vector<float>> self_keys_, self_values_;
  std::vector<TokenId> cached_tokens_;
  SelfAttentionCache cache_mode_ = SelfAttentionCache::Reuse;

  // Working memory kept from window to window: fresh pages cost more than
  // the arithmetic on some systems.
  std::vector<float> encoder_work_;
  std::vector<std::vector<float>> thread_scratch_;
};

// The decoder's scores for the token after `tokens`, indexed by token id.
base::Result<std::vector<float>> decode_step(WhisperModel& model, const std::vector<TokenId>& tokens,
                                             const EncoderOutput& audio, bool flush);
// The language token the decoder scores highest right after sot.
base::Result<TokenId> detect_language(WhisperModel& model, const EncoderOutput& audio,
                                      const BpeTokenizer& tokenizer, TokenId sot);

// a < b in the IEEE 754 total order (NaNs ranked by their sign).
bool total_order_less(float a, float b);

} // namespace tavlio_stt
