// A tiny Whisper model made by the tests: configuration, a tokenizer with
// the special, language and timestamp tokens, and random weights with the
// real tensor names at small sizes. The decoder can be rigged so that
// chosen tokens win at chosen positions whatever the sound.
#pragma once

#include "tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fixture {

using tavlio_stt::TokenId;

// Ids of the tiny tokenizer: 256 byte tokens, then merges spelling
// "Hello" and " world", then the added tokens, timestamps last.
namespace ids {
constexpr TokenId hello = 259;
constexpr TokenId space_world = 264;
constexpr TokenId eot = 265;
constexpr TokenId sot = 266;
constexpr TokenId en = 267;
constexpr TokenId de = 268;
constexpr TokenId ko = 269;
constexpr TokenId sv = 270;
constexpr TokenId ja = 271;
constexpr TokenId translate = 272;
constexpr TokenId transcribe = 273;
constexpr TokenId startoflm = 274;
constexpr TokenId startofprev = 275;
constexpr TokenId nospeech = 276;
constexpr TokenId notimestamps = 277;
constexpr TokenId ts = 278; // "<|0.00|>"; ts + k is k × 0.02 s
constexpr uint32_t vocab_size = ts + 1501;
} // namespace ids

struct ModelOptions {
  uint32_t d_model = 64;
  uint32_t heads = 2;
  uint32_t encoder_layers = 2;
  uint32_t decoder_layers = 2;
  uint32_t mels = 80;
  uint32_t ffn = 128;
  uint32_t max_target_positions = 128;
  float scale = 0.08f;
  uint32_t seed = 1;
  std::set<std::string> drop_added_tokens;            // added-token texts left out
  std::set<std::string> drop_tensors;                 // tensor names left out
  std::map<std::string, std::vector<size_t>> reshape; // tensors stored with another shape
  std::map<size_t, TokenId> rig;                      // decoder position → the token that wins there
  std::string extra_config;                           // JSON members put into config.json (",\"x\": 1")
};

std::string tokenizer_json(const std::set<std::string>& drop_added_tokens = {});
std::string config_json(const ModelOptions& options);
// Writes config.json, tokenizer.json and model.safetensors into `folder`.
void write_model(const std::filesystem::path& folder, const ModelOptions& options);

struct RawTensor {
  std::string dtype = "F32";
  std::vector<size_t> shape;
  std::string bytes;
};
std::string safetensors_bytes(const std::map<std::string, RawTensor>& tensors);

// A mono 16-bit WAV file of the given samples.
std::string wav_bytes(const std::vector<float>& samples, uint32_t rate = 16000);

// Files of a download still in a folder ("NAME.XXXXXXXX.part").
std::vector<std::filesystem::path> partial_files(const std::filesystem::path& folder);

// The Python interpreter that has NumPy (the system one).
std::string python();

} // namespace fixture
