#include "worker.h"

#include "captions.h"
#include "fileio.h"
#include "mel.h"
#include "model.h"
#include "progress.h"
#include "transcribe.h"
#include "wav_input.h"

#include <cstdio>
#include <cstdlib>

namespace tavlio_stt {

WorkerArgs parse_args(const std::vector<std::string>& arguments) {
  WorkerArgs a;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    const bool has_next = i + 1 < arguments.size();
    if (arg == "--out") {
      a.out = has_next ? std::optional<std::filesystem::path>(arguments[++i]) : std::nullopt;
    } else if (arg == "--lang") {
      a.lang = has_next ? arguments[++i] : std::string();
    } else if (arg == "--model") {
      a.model = has_next ? arguments[++i] : std::string();
    } else {
      a.audio = arg;
    }
  }
  return a;
}

base::Status run_transcription(const std::vector<std::string>& arguments) {
  const WorkerArgs args = parse_args(arguments);
  if (!args.audio)
    return base::fail("usage: tavlio-stt AUDIO.wav --out captions.json [--lang ko|auto] [--model base]");
  if (!args.out) return base::fail("--out is required");
  write_progress(0.0f);
  // Refused before minutes of work rather than after them.
  TRY(base::output_target(*args.out));

  // Read in blocks: only the 16 kHz signal is held whole.
  const std::vector<float> signal = TRY(read_wav_16k(*args.audio));

  const std::filesystem::path folder = TRY(prepare_model(args.model));
  LoadedModel loaded = TRY(load_model(folder));
  const std::vector<float> filters = mel_filters(loaded.config.num_mel_bins);
  const SpecialTokens special = TRY(special_tokens(loaded.tokenizer));
  write_progress(0.3f);

  LanguageState language;
  if (args.lang != "auto") {
    if (auto id = token_id(loaded.tokenizer, "<|" + args.lang + "|>")) {
      language.token = *id;
      language.fixed = true;
    }
  }
  const PromptMode mode = std::getenv("TAVLIO_STT_PLAIN") ? PromptMode::Plain : PromptMode::FillerWords;
  const std::vector<Caption> captions = TRY(
      transcribe(signal, loaded.model, loaded.tokenizer, loaded.config, special, language, mode, filters));
  const std::string document = TRY(write_captions(captions));
  // Through a temporary file, so a failed write never leaves a damaged
  // captions file where an older one stood.
  // A link is written through (the temporary file goes beside its target);
  // a device or FIFO at the out path is refused, never replaced.
  const std::filesystem::path target = TRY(base::output_target(*args.out));
  TRY_STATUS(base::replace_by_rename(target, document));
  write_progress(1.0f);
  return {};
}

int worker_main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto status = run_transcription(arguments);
  if (status) return 0;
  const std::string line = status.error().line() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

} // namespace tavlio_stt
