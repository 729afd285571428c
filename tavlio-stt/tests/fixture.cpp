/*
 * Generates a small Whisper model folder, and WAV bytes, for tests to use. write_model draws
 * weights from a seeded generator through Weights, which collects them by tensor name, then
 * serialises configuration, tokenizer and tensors into one file each. The three agree through the
 * ids namespace and the sizes in ModelOptions, so a change to the merges, the added tokens or a
 * dimension has to be made in step. The options that drop or reshape parts act on this same path.
 */
#include "fixture.h"

#include "fileio.h"
#include "json.h"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <stdexcept>

namespace fixture {

namespace {

namespace json = base::json;

// Printable bytes stand for themselves; the others take code points from 256 up in order, so n
// counts those passed before b. The space, byte 32, follows 32 unprintable ones and becomes 256 +
// 32 = U+0120. A value outside 0 to 255 gives an empty string.
std::string byte_char(int b) {
  // The byte alphabet of byte-level BPE, as the tokenizer builds it.
  int n = 0;
  for (int x = 0; x < 256; ++x) {
    const bool printable = (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174 && x <= 255);
    if (x == b) {
      std::string s;
      tavlio_stt::append_utf8(s, char32_t(printable ? x : 256 + n));
      return s;
    }
    if (!printable) ++n;
  }
  return {};
}

std::vector<std::pair<std::string, TokenId>> added_list() {
  std::vector<std::pair<std::string, TokenId>> list = {{"<|endoftext|>", ids::eot},
                                                       {"<|startoftranscript|>", ids::sot},
                                                       {"<|en|>", ids::en},
                                                       {"<|de|>", ids::de},
                                                       {"<|ko|>", ids::ko},
                                                       {"<|sv|>", ids::sv},
                                                       {"<|ja|>", ids::ja},
                                                       {"<|translate|>", ids::translate},
                                                       {"<|transcribe|>", ids::transcribe},
                                                       {"<|startoflm|>", ids::startoflm},
                                                       {"<|startofprev|>", ids::startofprev},
                                                       {"<|nospeech|>", ids::nospeech},
                                                       {"<|notimestamps|>", ids::notimestamps}};
  // Both ends are included, 0.00 to 30.00, which makes 1501 tokens. The last has id 278 + 1500 =
  // 1778, one below vocab_size.
  for (int k = 0; k <= 1500; ++k)
    list.push_back({fmt::format("<|{:.2f}|>", k * 0.02), TokenId(ids::ts + k)});
  return list;
}

// All values come from one generator, so adding or reordering a draw changes the tensors drawn
// after it for the same seed. The options are held by reference and must outlive this object.
struct Weights {
  std::map<std::string, RawTensor> tensors;
  std::mt19937 rng;
  const ModelOptions& o;
  Weights(const ModelOptions& options) : rng(options.seed), o(options) {}

  // The caller has drawn the values before this runs, so dropping or reshaping one tensor leaves
  // the values of the others as they were.
  void put(const std::string& name, std::vector<size_t> shape, const std::vector<float>& values) {
    if (o.drop_tensors.count(name)) return;
    auto r = o.reshape.find(name);
    RawTensor t;
    t.shape = r != o.reshape.end() ? r->second : shape;
    size_t n = 1;
    for (size_t s : t.shape)
      n *= s;
    // The byte count follows the stored shape: surplus values are cut off, missing ones become
    // zero. A {64} bias reshaped to {32} keeps its first 32 values, 128 bytes, so header and data
    // still agree.
    std::vector<float> v(values);
    v.resize(n, 0.0f);
    t.bytes.assign(reinterpret_cast<const char*>(v.data()), n * 4);
    tensors[name] = std::move(t);
  }
  std::vector<float> random(size_t n, float scale) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
      x = dist(rng) * scale;
    return v;
  }
  std::vector<float> around_one(size_t n) {
    auto v = random(n, 0.1f);
    for (auto& x : v)
      x += 1.0f;
    return v;
  }
  // Dividing by the root of the input width keeps the output's spread from growing with it: at
  // scale 0.08 and in = 64 the deviation is 0.08 × 4 / 8 = 0.04. With zero set nothing is drawn
  // and the generator stays where it was.
  void linear(const std::string& name, size_t out, size_t in, bool bias = true, bool zero = false) {
    put(name + ".weight", {out, in},
        zero ? std::vector<float>(out * in) : random(out * in, o.scale * 4 / std::sqrt(float(in))));
    if (bias) put(name + ".bias", {out}, zero ? std::vector<float>(out) : random(out, o.scale));
  }
  void norm(const std::string& name, size_t d) {
    put(name + ".weight", {d}, around_one(d));
    put(name + ".bias", {d}, random(d, o.scale));
  }
  // Whisper's key projection has no bias. With zero_out the output projection is zero, bias
  // included, so the block adds nothing to the residual sum whatever it attends to.
  void attention(const std::string& name, size_t d, bool zero_out) {
    linear(name + ".q_proj", d, d);
    linear(name + ".k_proj", d, d, false);
    linear(name + ".v_proj", d, d);
    linear(name + ".out_proj", d, d, true, zero_out);
  }
};

} // namespace

std::string tokenizer_json(const std::set<std::string>& drop) {
  json::Writer w(json::Writer::Form::Compact);
  const std::string G = byte_char(' ');
  // A merge can only join pieces that exist by then, so "ll" comes before "llo". The order also
  // sets the ids that ids::hello and ids::space_world name.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"H", "e"}, {"l", "l"},      {"ll", "o"}, {"He", "llo"},    {G, "w"},
      {"o", "r"}, {G + "w", "or"}, {"l", "d"},  {G + "wor", "ld"}};
  w.begin_object();
  w.key("version");
  w.string("1.0");
  w.key("added_tokens");
  w.begin_array();
  for (const auto& [text, id] : added_list()) {
    // A dropped token leaves a gap; the ids of the others do not move up.
    if (drop.count(text)) continue;
    w.element();
    w.begin_object();
    w.key("id");
    w.unsigned_integer(id);
    w.key("content");
    w.string(text);
    w.key("special");
    w.boolean(true);
    w.end_object();
  }
  w.end_array();
  w.key("model");
  w.begin_object();
  w.key("type");
  w.string("BPE");
  w.key("vocab");
  w.begin_object();
  for (int b = 0; b < 256; ++b) {
    w.key(byte_char(b));
    w.unsigned_integer(uint64_t(b));
  }
  // Merged pieces take the ids after the bytes: "He" is 256, "ll" 257, "llo" 258, "Hello" 259, and
  // so on to " world" at 264, just before ids::eot.
  TokenId next = 256;
  for (const auto& [l, r] : merges) {
    w.key(l + r);
    w.unsigned_integer(next++);
  }
  w.end_object();
  w.key("merges");
  w.begin_array();
  for (const auto& [l, r] : merges) {
    w.element();
    // A plain space can separate the halves because a space inside a token is spelled U+0120.
    w.string(l + " " + r);
  }
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// Doubled braces are fmt's escape for literal ones. extra_config lands right after the
// suppress_tokens array, so it must be empty or begin with a comma. The ffn width is not written;
// it shows only in the shapes of fc1 and fc2.
std::string config_json(const ModelOptions& o) {
  return fmt::format("{{\"num_mel_bins\": {}, \"max_source_positions\": 1500, \"d_model\": {}, "
                     "\"encoder_attention_heads\": {}, "
                     "\"encoder_layers\": {}, \"vocab_size\": {}, \"max_target_positions\": {}, "
                     "\"decoder_attention_heads\": {}, "
                     "\"decoder_layers\": {}, \"suppress_tokens\": [1, 2]{}}}",
                     o.mels, o.d_model, o.heads, o.encoder_layers, ids::vocab_size, o.max_target_positions,
                     o.heads, o.decoder_layers, o.extra_config);
}

// Offsets count from the start of the data, not of the file: two tensors of 8 and 12 bytes get [0,
// 8] and [8, 20]. Both loops walk the same sorted map, which is what makes the offsets match the
// bytes.
std::string safetensors_bytes(const std::map<std::string, RawTensor>& tensors) {
  json::Writer w(json::Writer::Form::Compact);
  w.begin_object();
  size_t offset = 0;
  for (const auto& [name, t] : tensors) {
    w.key(name);
    w.begin_object();
    w.key("dtype");
    w.string(t.dtype);
    w.key("shape");
    w.begin_array();
    for (size_t s : t.shape) {
      w.element();
      w.unsigned_integer(s);
    }
    w.end_array();
    w.key("data_offsets");
    w.begin_array();
    w.element();
    w.unsigned_integer(offset);
    w.element();
    w.unsigned_integer(offset + t.bytes.size());
    w.end_array();
    w.end_object();
    offset += t.bytes.size();
  }
  w.end_object();
  std::string text = w.take();
  // JSON allows trailing spaces, so they pad the header to a multiple of 8; the length stored in
  // front includes them.
  while (text.size() % 8)
    text += ' ';
  std::string out(8, '\0');
  uint64_t n = text.size();
  std::memcpy(out.data(), &n, 8);
  out += text;
  for (const auto& [name, t] : tensors)
    out += t.bytes;
  return out;
}

// The encoder is drawn first, so a rig does not change its values for equal seed and sizes. Throws
// at the first file that cannot be written; those written before it stay.
void write_model(const std::filesystem::path& folder, const ModelOptions& o) {
  std::filesystem::create_directories(folder);
  Weights w(o);
  const size_t d = o.d_model, f = o.ffn;
  const bool rigged = !o.rig.empty();
  w.put("model.encoder.conv1.weight", {d, o.mels, 3}, w.random(d * o.mels * 3, o.scale));
  w.put("model.encoder.conv1.bias", {d}, w.random(d, o.scale));
  w.put("model.encoder.conv2.weight", {d, d, 3}, w.random(d * d * 3, o.scale));
  w.put("model.encoder.conv2.bias", {d}, w.random(d, o.scale));
  w.put("model.encoder.embed_positions.weight", {1500, d}, w.random(1500 * d, o.scale));
  for (uint32_t i = 0; i < o.encoder_layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    w.norm(p + ".self_attn_layer_norm", d);
    w.attention(p + ".self_attn", d, false);
    w.norm(p + ".final_layer_norm", d);
    w.linear(p + ".fc1", f, d);
    w.linear(p + ".fc2", d, f);
  }
  w.norm("model.encoder.layer_norm", d);

  // Rigged: every decoder block adds nothing, so the last hidden row is the
  // normed sum of its token's embedding and a large one-hot position.
  std::vector<float> embedding = w.random(size_t(ids::vocab_size) * d, rigged ? 0.01f : o.scale);
  std::vector<float> positions = w.random(size_t(o.max_target_positions) * d, rigged ? 0.01f : o.scale);
  // For d = 64 the layer norm turns the 50 at dimension p into about 7.9 and the rest into about
  // −0.13. Whisper scores tokens against this same embedding matrix, so the extra 2 gives the
  // rigged token about 16, while noise of 0.01 gives others around 0.1.
  if (rigged) {
    for (size_t p = 0; p < std::min<size_t>(d, o.max_target_positions); ++p)
      positions[p * d + p] += 50.0f;
    // The position serves as a column of the token's row, so it must be below d_model. One token
    // may be rigged at several positions.
    for (const auto& [position, token] : o.rig)
      embedding[size_t(token) * d + position] += 2.0f;
  }
  w.put("model.decoder.embed_tokens.weight", {ids::vocab_size, d}, embedding);
  w.put("model.decoder.embed_positions.weight", {o.max_target_positions, d}, positions);
  for (uint32_t i = 0; i < o.decoder_layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    w.norm(p + ".self_attn_layer_norm", d);
    w.attention(p + ".self_attn", d, rigged);
    w.norm(p + ".encoder_attn_layer_norm", d);
    w.attention(p + ".encoder_attn", d, rigged);
    w.norm(p + ".final_layer_norm", d);
    w.linear(p + ".fc1", f, d);
    w.linear(p + ".fc2", d, f, true, rigged);
  }
  if (rigged) {
    w.put("model.decoder.layer_norm.weight", {d}, std::vector<float>(d, 1.0f));
    w.put("model.decoder.layer_norm.bias", {d}, std::vector<float>(d, 0.0f));
  } else {
    w.norm("model.decoder.layer_norm", d);
  }
  auto ok = base::write_file(folder / "config.json", config_json(o));
  ok = ok ? base::write_file(folder / "tokenizer.json", tokenizer_json(o.drop_added_tokens)) : ok;
  ok = ok ? base::write_file(folder / "model.safetensors", safetensors_bytes(w.tensors)) : ok;
  if (!ok) throw std::runtime_error(ok.error().line());
}

std::string wav_bytes(const std::vector<float>& samples, uint32_t rate) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data;
  for (float s : samples) {
    // Clamped first, since a larger value would not fit int16_t. 1.0 becomes 32767 and −1.0
    // becomes −32767; 0.5 gives 16383.5, rounded to 16384.
    const float c = std::max(-1.0f, std::min(1.0f, s));
    data += u16(uint16_t(int16_t(std::lround(c * 32767.0f))));
  }
  // The 36 bytes besides the samples are "WAVE" (4), the fmt chunk (24) and the data chunk's
  // header (8).
  std::string out = "RIFF" + u32(uint32_t(36 + data.size())) + "WAVE";
  out += "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16);
  out += "data" + u32(uint32_t(data.size())) + data;
  return out;
}

std::string python() { return "/usr/bin/python3"; }

// A folder that cannot be opened gives an empty list instead of an exception. The order is
// whatever the file system returns.
std::vector<std::filesystem::path> partial_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".part") found.push_back(e.path());
  return found;
}

} // namespace fixture
