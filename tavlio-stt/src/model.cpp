#include "model.h"

#include "download.h"
#include "fileio.h"

#include <cstdlib>

namespace tavlio_stt {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Far above the largest published Whisper weights (the 1.55 billion
// parameters of "large" and "large-v2" as 32-bit floats, about 6.2 GB) and
// far below what a server claiming tens of gigabytes would fill the disk
// with.
constexpr uint64_t weights_size_limit = uint64_t(8) << 30;

// The error without its outermost text, the one naming the file.
base::Error cause_of(const base::Error& e) {
  const auto& chain = e.chain();
  base::Error cause(chain.back());
  for (size_t i = chain.size() - 1; i-- > 1;)
    cause.context(chain[i]);
  return cause;
}

base::Result<WhisperConfig> read_config(const std::filesystem::path& file) {
  const std::string text = TRY(base::read_regular_file(file));
  return parse_config(text);
}

base::Status config_reads(const std::filesystem::path& file) {
  TRY(read_config(file));
  return {};
}

base::Status weights_read(const std::filesystem::path& file) {
  auto weights = SafetensorsFile::open(file);
  if (!weights) return base::fail(cause_of(weights.error()));
  return {};
}

} // namespace

ModelFileCheck model_file_check(std::string_view file_name, uint32_t vocab_size) {
  // The documents are bound as their reader bounds them.
  if (file_name == "config.json") return {base::kDocumentSizeLimit, config_reads};
  if (file_name == "tokenizer.json")
    return {base::kDocumentSizeLimit, [vocab_size](const std::filesystem::path& file) -> base::Status {
              const std::string text = TRY(base::read_regular_file(file));
              TRY(tokenizer_from_file_text(text, vocab_size));
              return {};
            }};
  return {weights_size_limit, weights_read};
}

std::filesystem::path models_dir() {
  if (auto v = env("TAVLIO_MODELS")) return std::filesystem::path(*v);
  auto cache = env("XDG_CACHE_HOME");
  if (cache && !cache->empty() && std::filesystem::path(*cache).is_absolute())
    return std::filesystem::path(*cache) / "Tavlio" / "models";
  auto home = env("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home) / ".cache" / "Tavlio" / "models";
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "Tavlio" / "models";
}

std::string model_hub() {
  auto v = env("TAVLIO_MODEL_HUB");
  if (v && !v->empty()) return *v;
  return "https://huggingface.co";
}

base::Result<std::filesystem::path> prepare_model(const std::string& model_name) {
  // The name becomes a folder under the models folder: nothing in it may
  // lead anywhere else.
  if (!base::is_plain_file_name(model_name))
    return base::failf("--model \"{}\" is not a plain model name (such as base or small)", model_name);
  const std::filesystem::path folder = models_dir() / ("whisper-" + model_name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  const std::string address = model_hub() + "/openai/whisper-" + model_name + "/resolve/main";
  auto fetch = [&](const char* name, float start, float end, uint32_t vocab_size) -> base::Status {
    auto fetched = download_model_file(address + "/" + name, folder / name, start, end,
                                       model_file_check(name, vocab_size));
    // Where a user who has the files can put them by hand. The editor's
    // captions job reads the folder back from this text.
    if (!fetched) {
      const std::filesystem::path shown = std::filesystem::absolute(folder, ec);
      return base::failf(
          "{} · without a connection, copy config.json, tokenizer.json and model.safetensors into {}/",
          fetched.error().line(), (ec ? folder : shown).string());
    }
    return {};
  };
  TRY_STATUS(fetch("config.json", 0.0f, 0.0f, 0));
  // The configuration bounds what the tokenizer may list.
  const uint32_t vocab_size = TRY(read_config(folder / "config.json")).vocab_size;
  TRY_STATUS(fetch("tokenizer.json", 0.0f, 0.01f, vocab_size));
  TRY_STATUS(fetch("model.safetensors", 0.01f, 0.3f, vocab_size));
  return folder;
}

base::Result<LoadedModel> load_model(const std::filesystem::path& folder) {
  WhisperConfig config = TRY(read_config(folder / "config.json"));
  BpeTokenizer tokenizer = TRY(load_tokenizer(folder / "tokenizer.json", config.vocab_size));
  SafetensorsFile weights = TRY(SafetensorsFile::open(folder / "model.safetensors"));
  WhisperModel model = TRY(WhisperModel::load(std::move(weights), config));
  return LoadedModel{std::move(config), std::move(tokenizer), std::move(model)};
}

base::Result<SpecialTokens> special_tokens(const BpeTokenizer& t) {
  SpecialTokens s;
  s.start_of_transcript = TRY(token_id(t, "<|startoftranscript|>"));
  s.start_of_previous = first_present_token(t, {"<|startofprev|>"});
  s.end_of_text = TRY(token_id(t, "<|endoftext|>"));
  s.transcribe = TRY(token_id(t, "<|transcribe|>"));
  s.no_timestamps = TRY(token_id(t, "<|notimestamps|>"));
  s.timestamp_base = TRY(token_id(t, "<|0.00|>"));
  s.no_speech = first_present_token(t, {"<|nocaptions|>", "<|nospeech|>"});
  return s;
}

} // namespace tavlio_stt
