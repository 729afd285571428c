// The Whisper network at the real "base" sizes with random weights: one
// 30 s window through the encoder and a 100-token decode, each beside its
// matrix-product bound: every product's multiply-adds (attention's included)
// divided by the rate OpenBLAS reaches here at the shapes that dominate.
// The sgemm rate is the better of OpenBLAS's own threading and the split the
// passes use (one single-threaded call per block of rows on each thread),
// measured before each window's passes. A one-token decoder step is
// products with a vector, reading every weight once: its rate is sgemv's
// streaming rate on the embedding matrix, measured after each window, which
// the second decoder bound uses. The one-row steps are also set beside
// their own products at their own shapes, each one OpenBLAS call on its own
// threads (what the steps would cost made the plain way, with none of the
// attention's softmax, the norms or the GELU). Both sides run on the same threads: the
// cores the process may use, as the worker counts them. Each figure is the
// median of three rounds (rates, window, rate), so the sides alternate on a
// machine whose load changes.
#include "fileio.h"
#include "mel.h"
#include "safetensors.h"
#include "threads.h"
#include "whisper.h"

#include <algorithm>
#include <cblas.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <random>
#include <sys/resource.h>
#include <thread>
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

// Runs block(i) for every i below blocks on `threads` threads, each BLAS call
// on its caller's thread.
void split(int threads, size_t blocks, const std::function<void(size_t)>& block) {
  const int pool = openblas_get_num_threads();
  openblas_set_num_threads(1);
  std::vector<std::thread> helpers;
  for (int t = 0; t < threads; ++t)
    helpers.emplace_back([&, t] {
      for (size_t i = size_t(t); i < blocks; i += size_t(threads))
        block(i);
    });
  for (auto& h : helpers)
    h.join();
  openblas_set_num_threads(pool);
}

// The process's processor seconds so far, every thread's.
double cpu_seconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The shortest wall and processor times of `reps` runs of f, in seconds.
struct Best {
  double wall = INFINITY, cpu = INFINITY;
  Best better(const Best& o) const { return {std::min(wall, o.wall), std::min(cpu, o.cpu)}; }
};
Best best_seconds(int reps, const std::function<void()>& f) {
  Best best;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now(), c0 = cpu_seconds();
    f();
    best = best.better({now() - t0, cpu_seconds() - c0});
  }
  return best;
}

// Multiply-adds per second of wall time and per processor second.
struct Rate {
  double wall = 0, cpu = 0;
};

// Multiply-adds per second of sgemm over the encoder's linear shapes
// (1500 rows × 512 or 2048 out × 512 or 2048 in).
Rate sgemm_rate(int pool) {
  const size_t rows = 1500;
  const std::vector<std::pair<size_t, size_t>> shapes = {{512, 512}, {2048, 512}, {512, 2048}};
  std::vector<float> a(rows * 2048, 0.01f), b(2048 * 512, 0.02f), c(rows * 2048);
  double macs = 0;
  for (auto [out, in] : shapes)
    macs += double(rows * out * in);
  auto product = [&](size_t first, size_t n, size_t out, size_t in) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(n), int(out), int(in), 1, a.data() + first * in,
                int(in), b.data(), int(in), 0, c.data() + first * out, int(out));
  };
  auto threaded = [&] {
    for (auto [out, in] : shapes)
      product(0, rows, out, in);
  };
  const size_t block = std::max<size_t>(32, (rows + size_t(pool) * 3 - 1) / (size_t(pool) * 3));
  const size_t blocks = (rows + block - 1) / block;
  auto blocked = [&] {
    for (const auto& shape : shapes)
      split(pool, blocks, [&](size_t i) {
        product(i * block, std::min(rows, (i + 1) * block) - i * block, shape.first, shape.second);
      });
  };
  // The split first: OpenBLAS's own workers spin a while after a threaded
  // call, and their processor time would count against the split.
  blocked();
  const Best split_best = best_seconds(5, blocked);
  const Best best = split_best.better(best_seconds(5, threaded));
  return {macs / best.wall, macs / best.cpu};
}

// Multiply-adds (= floats read) per second of sgemv on a matrix far larger
// than the caches, whole or split into rows over 1, 2, 4 or all threads.
Rate sgemv_rate(const float* matrix, size_t rows, size_t width, int pool) {
  std::vector<float> x(width, 0.5f), y(rows);
  auto rows_of = [&](size_t first, size_t end) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, int(end - first), int(width), 1, matrix + first * width,
                int(width), x.data(), 1, 0, y.data() + first, 1);
  };
  Best best;
  for (int threads : {1, 2, 4, pool}) {
    if (threads > pool) continue;
    const size_t block = (rows + size_t(threads) - 1) / size_t(threads);
    best = best.better(best_seconds(5, [&] {
      split(threads, size_t(threads), [&](size_t i) { rows_of(i * block, std::min(rows, (i + 1) * block)); });
    }));
  }
  // OpenBLAS's own threading last, as in sgemm_rate.
  best = best.better(best_seconds(5, [&] { rows_of(0, rows); }));
  return {double(rows * width) / best.wall, double(rows * width) / best.cpu};
}

// Whisper "base" sizes.
constexpr size_t d = 512, ffn = 2048, layers = 6, vocab = 51865, mels = 80, targets = 448;
constexpr size_t steps = 100, rounds = 3;
constexpr double T = 1500, D = double(d), F = double(ffn);

// The names and shapes of the model's tensors.
std::vector<std::pair<std::string, std::vector<size_t>>> model_tensors() {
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
  return t;
}

// A decoder step's products at their own shapes, each one call of OpenBLAS
// on its own threads, the way a plain implementation makes them: the
// reference for the one-row steps beside the streaming bound. Its weights
// are the model's own (a second mapping of the file), the cross-attention's
// keys and values laid out as ours are.
struct StepShapes {
  struct Layer {
    const float *q, *k, *v, *o, *cross_q, *cross_o, *fc1, *fc2;
    std::vector<float> self_keys, self_values, cross_keys, cross_values;
  };
  std::vector<Layer> layers;
  const float* embedding = nullptr;
  std::vector<float> x, y, hidden, scores, logits;
};

bool load_step_shapes(SafetensorsFile& file, StepShapes& s) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (size_t i = 0; i < layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    auto get = [&](const std::string& name, std::vector<size_t> shape) -> const float* {
      auto t = file.tensor(p + name, shape);
      return t ? *t : nullptr;
    };
    StepShapes::Layer l;
    l.q = get(".self_attn.q_proj.weight", {d, d});
    l.k = get(".self_attn.k_proj.weight", {d, d});
    l.v = get(".self_attn.v_proj.weight", {d, d});
    l.o = get(".self_attn.out_proj.weight", {d, d});
    l.cross_q = get(".encoder_attn.q_proj.weight", {d, d});
    l.cross_o = get(".encoder_attn.out_proj.weight", {d, d});
    l.fc1 = get(".fc1.weight", {ffn, d});
    l.fc2 = get(".fc2.weight", {d, ffn});
    for (const float* w : {l.q, l.k, l.v, l.o, l.cross_q, l.cross_o, l.fc1, l.fc2})
      if (!w) return false;
    l.self_keys.resize(targets * d);
    l.self_values.resize(targets * d);
    for (auto* kv : {&l.cross_keys, &l.cross_values}) {
      kv->resize(d * 1500);
      for (auto& x : *kv)
        x = noise(rng);
    }
    s.layers.push_back(std::move(l));
  }
  auto e = file.tensor("model.decoder.embed_tokens.weight", {vocab, d});
  if (!e) return false;
  s.embedding = *e;
  s.x.assign(d, 0.1f);
  s.y.resize(d);
  s.hidden.resize(ffn);
  s.scores.resize(1500);
  s.logits.resize(vocab);
  return true;
}

// The products of `steps` one-row steps after a first step of three tokens.
void step_shapes(StepShapes& s) {
  auto product = [](const float* a, size_t rows, size_t cols, size_t lda, bool transposed, const float* x,
                    float* y) {
    cblas_sgemv(CblasRowMajor, transposed ? CblasTrans : CblasNoTrans, int(rows), int(cols), 1.0f, a,
                int(lda), x, 1, 0.0f, y, 1);
  };
  const size_t heads = 8, hd = d / heads;
  for (size_t step = 1; step < steps; ++step) {
    const size_t n = 3 + step;
    for (StepShapes::Layer& l : s.layers) {
      for (const float* w : {l.q, l.k, l.v})
        product(w, d, d, d, false, s.x.data(), s.y.data());
      for (size_t h = 0; h < heads; ++h) {
        product(l.self_keys.data() + h * hd, n, hd, d, false, s.y.data() + h * hd, s.scores.data());
        product(l.self_values.data() + h * hd, n, hd, d, true, s.scores.data(), s.y.data() + h * hd);
      }
      product(l.o, d, d, d, false, s.y.data(), s.x.data());
      product(l.cross_q, d, d, d, false, s.x.data(), s.y.data());
      for (size_t h = 0; h < heads; ++h) {
        product(l.cross_keys.data() + h * hd * 1500, hd, 1500, 1500, true, s.y.data() + h * hd,
                s.scores.data());
        product(l.cross_values.data() + h * hd * 1500, hd, 1500, 1500, false, s.scores.data(),
                s.y.data() + h * hd);
      }
      product(l.cross_o, d, d, d, false, s.y.data(), s.x.data());
      product(l.fc1, ffn, d, d, false, s.x.data(), s.hidden.data());
      product(l.fc2, d, ffn, ffn, false, s.hidden.data(), s.x.data());
      // Keep the values small, as a layer norm would.
      for (float& v : s.x)
        v = v > 1 ? 1 : v < -1 ? -1 : v;
    }
    product(s.embedding, vocab, d, d, false, s.x.data(), s.logits.data());
  }
}

// The first window also pays for touching the working memory for the
// first time; the later ones are what every later window of a run costs.
struct Times {
  double mel = 0, encode = 0, decode = 0;
  double decode_first = 0;               // the flush and the first step's three rows, in decode
  double encode_cpu = 0, decode_cpu = 0; // the process's processor seconds
  Rate sgemm, sgemv;                     // the rates measured beside them
  Best shapes;                           // the one-row steps' products at their own shapes
};

struct Windows {
  std::vector<Times> times;
  // Products of many rows (the flush and the first step) and of one row.
  double decoder_matrix_macs = 0, decoder_vector_macs = 0;
  struct rusage usage {};
};

// The first window and `rounds` more, each later one beside the rates it is
// bound by; false when a pass fails.
bool measure_windows(WhisperModel& model, SafetensorsFile& second_map, const float* embedding, int pool,
                     Windows& out) {
  // Loaded after the first window, whose peak memory is the worker's own.
  StepShapes shapes;
  const auto filters = mel_filters(mels);
  std::vector<Times>& windows = out.times;
  windows.assign(1 + rounds, Times{});
  double& decoder_matrix_macs = out.decoder_matrix_macs;
  double& decoder_vector_macs = out.decoder_vector_macs;
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  struct rusage& usage = out.usage;
  for (size_t w = 0; w < windows.size(); ++w) {
    Times* times = &windows[w];
    if (w > 0) {
      // After the last round's threaded sgemv, OpenBLAS's workers go idle first.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      times->sgemm = sgemm_rate(pool);
      // OpenBLAS's own workers spin for a while after the measurement; let
      // them go idle so that they do not compete with the passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::vector<float> samples(window_samples);
    for (auto& x : samples)
      x = noise(rng);
    double t0 = now();
    const auto features = log_mel(samples, filters, mels);
    times->mel = now() - t0;

    t0 = now();
    double c0 = cpu_seconds();
    auto audio = model.encode(features);
    times->encode = now() - t0;
    times->encode_cpu = cpu_seconds() - c0;
    if (!audio) return false;

    std::vector<TokenId> tokens = {50258, 50259, 50359};
    decoder_matrix_macs = layers * 2 * T * D * D; // cross keys and values at the flush
    decoder_vector_macs = 0;
    t0 = now();
    c0 = cpu_seconds();
    for (size_t s = 0; s < steps; ++s) {
      auto logits = decode_step(model, tokens, *audio, s == 0);
      if (!logits) return false;
      if (s == 0) times->decode_first = now() - t0;
      const double n = double(tokens.size());
      const double rows = s == 0 ? n : 1;
      const double macs =
          layers * rows * (6 * D * D + 2 * F * D) + layers * rows * 2 * (n + T) * D + vocab * D;
      (s == 0 ? decoder_matrix_macs : decoder_vector_macs) += macs;
      tokens.push_back(TokenId(s + 1000));
    }
    times->decode = now() - t0;
    times->decode_cpu = cpu_seconds() - c0;
    // The worker's own peak, before the bench maps the embedding a second time.
    if (w == 0) getrusage(RUSAGE_SELF, &usage);
    if (w == 1 && !load_step_shapes(second_map, shapes)) return false;
    if (w > 0) {
      times->shapes = best_seconds(1, [&] { step_shapes(shapes); });
      times->sgemv = sgemv_rate(embedding, vocab, d, pool);
    }
  }
  return true;
}

// The figures: medians of the later windows, each bound from its own round's rates.
void print_report(const Windows& measured, int pool, double file_mb) {
  const std::vector<Times>& windows = measured.times;
  const double decoder_matrix_macs = measured.decoder_matrix_macs;
  const double decoder_vector_macs = measured.decoder_vector_macs;
  const struct rusage& usage = measured.usage;
  const double encoder_macs =
      3000 * D * mels * 3 + T * D * D * 3 + layers * (4 * T * D * D + 2 * T * T * D + 2 * T * D * F);
  auto median = [&](const std::function<double(const Times&)>& of) {
    std::vector<double> v;
    for (size_t w = 1; w < windows.size(); ++w)
      v.push_back(of(windows[w]));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto ratios = [&](const std::function<double(const Times&)>& ratio) {
    std::string text;
    for (size_t w = 1; w < windows.size(); ++w)
      text += fmt::format("{}{:.2f}", text.empty() ? "" : "/", ratio(windows[w]));
    return text;
  };
  auto encoder_bound = [&](const Times& t) { return encoder_macs / t.sgemm.wall; };
  auto decoder_bound = [&](const Times& t) {
    return (decoder_matrix_macs + decoder_vector_macs) / t.sgemm.wall;
  };
  auto decoder_stream_bound = [&](const Times& t) {
    return decoder_matrix_macs / t.sgemm.wall + decoder_vector_macs / t.sgemv.wall;
  };
  // The same bounds in processor seconds: on a machine whose other work
  // takes the cores by turns, what each side's work costs in itself.
  auto encoder_cpu_bound = [&](const Times& t) { return encoder_macs / t.sgemm.cpu; };
  auto decoder_cpu_bound = [&](const Times& t) {
    return decoder_matrix_macs / t.sgemm.cpu + decoder_vector_macs / t.sgemv.cpu;
  };
  const double sgemm = median([](const Times& t) { return t.sgemm.wall; });
  const double sgemv = median([](const Times& t) { return t.sgemv.wall; });
  const double mel_seconds = median([](const Times& t) { return t.mel; });
  const double encode_seconds = median([](const Times& t) { return t.encode; });
  const double decode_seconds = median([](const Times& t) { return t.decode; });
  const double window_seconds = mel_seconds + encode_seconds + decode_seconds;
  std::printf("usable cores %u, BLAS threads %d; medians of %zu rounds: sgemm at the encoder's shapes %.1f "
              "GFLOP/s, sgemv on the embedding %.1f GFLOP/s (%.1f GB/s)\n",
              base::usable_cores(), pool, rounds, 2 * sgemm / 1e9, 2 * sgemv / 1e9, 4 * sgemv / 1e9);
  std::printf("first window: log-mel %.1f ms, encoder %.1f ms, decoder %.1f ms; later windows:\n",
              windows[0].mel * 1e3, windows[0].encode * 1e3, windows[0].decode * 1e3);
  std::printf("log-mel, one 30 s window:   %8.1f ms\n", mel_seconds * 1e3);
  std::printf("encoder, one 30 s window:   %8.1f ms   bound %8.1f ms   ratio %.2fx   (rounds %s)\n",
              encode_seconds * 1e3, median(encoder_bound) * 1e3,
              median([&](const Times& t) { return t.encode / encoder_bound(t); }),
              ratios([&](const Times& t) { return t.encode / encoder_bound(t); }).c_str());
  std::printf(
      "decoder, 100 tokens:        %8.1f ms   bound %8.1f ms   ratio %.2fx   (sgemm rate throughout)\n",
      decode_seconds * 1e3, median(decoder_bound) * 1e3,
      median([&](const Times& t) { return t.decode / decoder_bound(t); }));
  std::printf(
      "decoder, 100 tokens:        %8.1f ms   bound %8.1f ms   ratio %.2fx   (one-row steps at the sgemv "
      "rate; rounds %s)\n",
      decode_seconds * 1e3, median(decoder_stream_bound) * 1e3,
      median([&](const Times& t) { return t.decode / decoder_stream_bound(t); }),
      ratios([&](const Times& t) { return t.decode / decoder_stream_bound(t); }).c_str());
  // The first step's three rows are products of a matrix: the one-row steps
  // alone beside the same steps' products at their own shapes.
  auto one_row_steps = [](const Times& t) { return t.decode - t.decode_first; };
  std::printf("decoder, the 99 one-row steps: %5.1f ms   OpenBLAS sgemv at the steps' own shapes %6.1f ms   "
              "ratio %.2fx   (rounds %s)\n",
              median(one_row_steps) * 1e3, median([](const Times& t) { return t.shapes.wall; }) * 1e3,
              median([&](const Times& t) { return one_row_steps(t) / t.shapes.wall; }),
              ratios([&](const Times& t) { return one_row_steps(t) / t.shapes.wall; }).c_str());
  // Below the thread count where the machine's other work takes the cores.
  std::printf("cores busy with our passes: encoder %.2f, decoder %.2f of %d\n",
              median([](const Times& t) { return t.encode_cpu / t.encode; }),
              median([](const Times& t) { return t.decode_cpu / t.decode; }), pool);
  std::printf("processor time: encoder %.1f ms, bound %.1f ms, ratio %.2fx (rounds %s); decoder %.1f ms, "
              "bound %.1f ms, ratio %.2fx (rounds %s)\n",
              median([](const Times& t) { return t.encode_cpu; }) * 1e3, median(encoder_cpu_bound) * 1e3,
              median([&](const Times& t) { return t.encode_cpu / encoder_cpu_bound(t); }),
              ratios([&](const Times& t) { return t.encode_cpu / encoder_cpu_bound(t); }).c_str(),
              median([](const Times& t) { return t.decode_cpu; }) * 1e3, median(decoder_cpu_bound) * 1e3,
              median([&](const Times& t) { return t.decode_cpu / decoder_cpu_bound(t); }),
              ratios([&](const Times& t) { return t.decode_cpu / decoder_cpu_bound(t); }).c_str());
  std::printf(
      "real-time factor, 10 min (20 windows of mel + encoder + 100 tokens): %.3f (%.1f s for 600 s)\n",
      20 * window_seconds / 600, 20 * window_seconds);
  std::printf("peak memory %.0f MB with %.0f MB of weights mapped\n", double(usage.ru_maxrss) / 1024,
              file_mb);
}

} // namespace

int main() {
  WhisperConfig config{uint32_t(mels),    1500, uint32_t(d),      8, uint32_t(layers), uint32_t(vocab),
                       uint32_t(targets), 8,    uint32_t(layers), {}};
  const fs::path dir = fs::temp_directory_path() / fmt::format("tavlio-bench-stt-{}", getpid());
  fs::create_directories(dir);
  write_weights(dir / "model.safetensors", model_tensors());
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

  // The worker's passes use at most the cores the process may use; so
  // does OpenBLAS here.
  const int pool = std::min(openblas_get_num_threads(), int(base::usable_cores()));
  openblas_set_num_threads(pool);

  auto embedding_file = SafetensorsFile::open(dir / "model.safetensors");
  if (!embedding_file) return 1;
  auto embedding = embedding_file->tensor("model.decoder.embed_tokens.weight", {vocab, d});
  if (!embedding) return 1;
  Windows windows;
  if (!measure_windows(*model, *embedding_file, *embedding, pool, windows)) return 1;
  print_report(windows, pool, file_mb);
  fs::remove_all(dir);
  return 0;
}
