// The Whisper network at the real "base" sizes with random weights: one
// 30 s window through the encoder and a 100-token decode, each beside its
// matrix-product bound (multiply-adds ÷ the sgemm rate measured here).
#include "fileio.h"
#include "mel.h"
#include "safetensors.h"
#include "whisper.h"

#include <cblas.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

using namespace tavlio_stt;
namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes a safetensors file of random tensors without holding it in memory twice.
void write_weights(const fs::path& path,
                   const std::vector<std::pair<std::string, std::vector<size_t>>>& tensors) {
  std::string header = "{";
  size_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    size_t n = 1;
    std::string dims;
    for (size_t s : shape) {
      n *= s;
      dims += (dims.empty() ? "" : ",") + std::to_string(s);
    }
    header += fmt::format("{}\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                          header.size() > 1 ? "," : "", name, dims, offset, offset + n * 4);
    offset += n * 4;
  }
  header += "}";
  while (header.size() % 8)
    header += ' ';
  FILE* f = std::fopen(path.c_str(), "wb");
  uint64_t length = header.size();
  std::fwrite(&length, 8, 1, f);
  std::fwrite(header.data(), 1, header.size(), f);
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  for (const auto& [name, shape] : tensors) {
    size_t n = 1;
    for (size_t s : shape)
      n *= s;
    std::vector<float> v(n);
    const bool norm_weight = name.find("layer_norm.weight") != std::string::npos;
    for (auto& x : v)
      x = norm_weight ? 1.0f : dist(rng);
    std::fwrite(v.data(), 4, n, f);
  }
  std::fclose(f);
}

} // namespace

int main() {
  const size_t d = 512, ffn = 2048, layers = 6, vocab = 51865, mels = 80, targets = 448;
  WhisperConfig config{uint32_t(mels),    1500, uint32_t(d),      8, uint32_t(layers), uint32_t(vocab),
                       uint32_t(targets), 8,    uint32_t(layers), {}};
  std::vector<std::pair<std::string, std::vector<size_t>>> t = {
      {"model.encoder.conv1.weight", {d, mels, 3}},
      {"model.encoder.conv1.bias", {d}},
      {"model.encoder.conv2.weight", {d, d, 3}},
      {"model.encoder.conv2.bias", {d}},
      {"model.encoder.embed_positions.weight", {1500, d}}};
  auto attention = [&](const std::string& p) {
    for (const char* x : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      t.push_back({p + "." + x + ".weight", {d, d}});
      if (std::string(x) != "k_proj") t.push_back({p + "." + x + ".bias", {d}});
    }
  };
  auto norm = [&](const std::string& p) {
    t.push_back({p + ".weight", {d}});
    t.push_back({p + ".bias", {d}});
  };
  auto mlp = [&](const std::string& p) {
    t.push_back({p + ".fc1.weight", {ffn, d}});
    t.push_back({p + ".fc1.bias", {ffn}});
    t.push_back({p + ".fc2.weight", {d, ffn}});
    t.push_back({p + ".fc2.bias", {d}});
  };
  for (size_t i = 0; i < layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
    norm(p + ".final_layer_norm");
    mlp(p);
  }
  norm("model.encoder.layer_norm");
  t.push_back({"model.decoder.embed_tokens.weight", {vocab, d}});
  t.push_back({"model.decoder.embed_positions.weight", {targets, d}});
  for (size_t i = 0; i < layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
    norm(p + ".encoder_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".final_layer_norm");
    mlp(p);
  }
  norm("model.decoder.layer_norm");

  const fs::path dir = fs::temp_directory_path() / fmt::format("tavlio-bench-stt-{}", getpid());
  fs::create_directories(dir);
  write_weights(dir / "model.safetensors", t);
  const double file_mb = double(fs::file_size(dir / "model.safetensors")) / 1e6;

  auto weights = SafetensorsFile::open(dir / "model.safetensors");
  if (!weights) {
    std::fprintf(stderr, "%s\n", weights.error().line().c_str());
    return 1;
  }
  auto model = WhisperModel::load(std::move(*weights), config);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().line().c_str());
    return 1;
  }

  // The sgemm rate on the encoder's typical shape.
  std::vector<float> a(1500 * 512, 0.01f), b(512 * 512, 0.02f), c(1500 * 512);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1500, 512, 512, 1, a.data(), 512, b.data(), 512, 0,
              c.data(), 512);
  double t0 = now();
  const int reps = 50;
  for (int i = 0; i < reps; ++i)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1500, 512, 512, 1, a.data(), 512, b.data(), 512, 0,
                c.data(), 512);
  const double sgemm_rate = reps * 2.0 * 1500 * 512 * 512 / (now() - t0); // FLOP/s

  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(window_samples);
  for (auto& x : samples)
    x = noise(rng);
  const auto filters = mel_filters(mels);
  t0 = now();
  const auto features = log_mel(samples, filters, mels);
  const double mel_seconds = now() - t0;

  t0 = now();
  auto audio = model->encode(features);
  const double encode_seconds = now() - t0;
  if (!audio) return 1;
  const double T = 1500, D = double(d), F = double(ffn);
  const double encoder_macs =
      3000 * D * mels * 3 + T * D * D * 3 + layers * (4 * T * D * D + 2 * T * T * D + 2 * T * D * F);

  const size_t steps = 100;
  std::vector<TokenId> tokens = {50258, 50259, 50359};
  t0 = now();
  double decoder_macs = layers * 2 * T * D * D; // cross keys and values at the flush
  for (size_t s = 0; s < steps; ++s) {
    auto logits = decode_step(*model, tokens, *audio, s == 0);
    if (!logits) return 1;
    const double n = double(tokens.size());
    const double rows = s == 0 ? n : 1;
    decoder_macs += layers * rows * (6 * D * D + 2 * F * D) + layers * rows * 2 * (n + T) * D + vocab * D;
    tokens.push_back(TokenId(s + 1000));
  }
  const double decode_seconds = now() - t0;

  const double encoder_bound = encoder_macs * 2 / sgemm_rate;
  const double decoder_bound = decoder_macs * 2 / sgemm_rate;
  const double window_seconds = mel_seconds + encode_seconds + decode_seconds;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("BLAS threads %d, sgemm 1500x512x512: %.1f GFLOP/s\n", openblas_get_num_threads(),
              sgemm_rate / 1e9);
  std::printf("log-mel, one 30 s window:   %8.1f ms\n", mel_seconds * 1e3);
  std::printf("encoder, one 30 s window:   %8.1f ms   bound %8.1f ms   ratio %.2fx\n", encode_seconds * 1e3,
              encoder_bound * 1e3, encode_seconds / encoder_bound);
  std::printf("decoder, 100 tokens:        %8.1f ms   bound %8.1f ms   ratio %.2fx\n", decode_seconds * 1e3,
              decoder_bound * 1e3, decode_seconds / decoder_bound);
  std::printf(
      "real-time factor, 10 min (20 windows of mel + encoder + 100 tokens): %.3f (%.1f s for 600 s)\n",
      20 * window_seconds / 600, 20 * window_seconds);
  std::printf("peak memory %.0f MB with %.0f MB of weights mapped\n", double(usage.ru_maxrss) / 1024,
              file_mb);
  fs::remove_all(dir);
  return 0;
}
