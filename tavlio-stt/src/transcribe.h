// The window loop: silence test, encoder, language, greedy decoding with
// timestamps, and the rules that keep or drop each segment.
#pragma once

#include "captions.h"
#include "error.h"
#include "model.h"
#include "tokenizer.h"
#include "whisper.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavlio_stt {

struct DecodedSegment {
  float start = 0; // seconds from the window's start
  float end = 0;
  std::string text;
};

struct WindowResult {
  std::vector<DecodedSegment> segments;
  float seek = 0; // seconds from the window's start
};

struct LanguageState {
  TokenId token = 0;
  bool fixed = false;
};

enum class PromptMode { FillerWords, Plain };

// One decoder call: the scores after `tokens`, flushing the cross-attention
// cache when asked.
using StepFunction =
    std::function<base::Result<std::vector<float>>(const std::vector<TokenId>& tokens, bool flush)>;

std::optional<std::string> filler_prompt(std::string_view language_code);

base::Result<WindowResult> decode_window(const StepFunction& step, const BpeTokenizer& tokenizer,
                                         const std::vector<TokenId>& initial_tokens,
                                         const SpecialTokens& special, const WhisperConfig& config,
                                         float window_seconds);

// The initial tokens of every window: prev and the prompt (when both exist),
// then sot, the language and transcribe.
std::vector<TokenId> initial_tokens(const SpecialTokens& special, const std::vector<TokenId>& prompt,
                                    TokenId language);

// The prompt of the run for a language token; empty when there is none.
std::vector<TokenId> settle_prompt(const BpeTokenizer& tokenizer, TokenId language, PromptMode mode);

base::Result<std::vector<Caption>> transcribe(const std::vector<float>& signal, WhisperModel& model,
                                              const BpeTokenizer& tokenizer, const WhisperConfig& config,
                                              const SpecialTokens& special, LanguageState language,
                                              PromptMode mode, const std::vector<float>& mel_filterbank);

} // namespace tavlio_stt
