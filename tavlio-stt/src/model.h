// The model cache: where the model folder is, fetching its three files,
// and loading configuration, tokenizer and weights.
#pragma once

#include "download.h"
#include "error.h"
#include "tokenizer.h"
#include "whisper.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tavlio_stt {

struct SpecialTokens {
  TokenId start_of_transcript = 0;
  std::optional<TokenId> start_of_previous;
  TokenId end_of_text = 0;
  TokenId transcribe = 0;
  TokenId no_timestamps = 0;
  TokenId timestamp_base = 0;
  std::optional<TokenId> no_speech;
};

struct LoadedModel {
  WhisperConfig config;
  BpeTokenizer tokenizer;
  WhisperModel model;
};

// TAVLIO_MODELS as given when set; else the user's cache folder, else the
// temporary folder, each followed by Tavlio/models.
std::filesystem::path models_dir();
// The hub's origin: TAVLIO_MODEL_HUB when set, else the public hub.
std::string model_hub();
// What "config.json", "tokenizer.json" or "model.safetensors" must be to
// be used: its size bound, and that it reads as the model's loader reads it
// (the tokenizer's lists bound by the configuration's vocab_size).
ModelFileCheck model_file_check(std::string_view file_name, uint32_t vocab_size);
// Creates the model folder and fetches its missing files; returns the folder.
base::Result<std::filesystem::path> prepare_model(const std::string& model_name);
base::Result<LoadedModel> load_model(const std::filesystem::path& folder);
base::Result<SpecialTokens> special_tokens(const BpeTokenizer& tokenizer);

} // namespace tavlio_stt
