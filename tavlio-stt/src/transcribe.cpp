/*
 * Turns a 16 kHz signal into timed captions, one window at a time. Each window that is loud enough
 * is encoded, decoded greedily into text and timestamp tokens, and cut into segments; segments
 * that are too quiet or repeat the prompt are dropped, and the others are split into captions. The
 * decoder also returns how far it got, which sets where the next window starts. Language and
 * prompt are settled at the first window decoded and kept for the rest.
 */
#include "transcribe.h"

#include "mel.h"
#include "progress.h"
#include "words.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlio_stt {

namespace {

// Whole windows below this level skip the model; the higher level that follows is applied to
// single segments after decoding.
constexpr float silence_rms = 0.004f;
constexpr float quiet_segment_rms = 0.01f;
constexpr float no_speech_threshold = 0.6f;
constexpr float timestamp_step = 0.02f;
constexpr size_t sample_rate = 16000;

// Pieces of the English and Korean texts in filler_prompt, matched exactly. If those prompts are
// reworded, these must follow, or a repeated prompt would no longer be recognised.
const char* const prompt_leaks[] = {"let me think like", "제가 음, 생각하기에는"};

// Gives 0 for an empty range, which then counts as silent.
float rms(const float* x, size_t n) {
  float sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += x[i] * x[i];
  return std::sqrt(sum / float(std::max<size_t>(n, 1)));
}

size_t seconds_to_index(float seconds) {
  const float v = seconds * float(sample_rate);
  // Written so that NaN also gives 0. Converting a float outside the range of size_t is undefined,
  // hence this test and the next. 1.5 seconds gives 24000.
  if (!(v > 0)) return 0;
  if (v >= float(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return size_t(v);
}

std::string trim(std::string s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b]))
    ++b;
  while (e > b && space(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

// Covers from up to but not including to, and does nothing when from is not below to.
void ban(std::vector<float>& logits, size_t from, size_t to) {
  to = std::min(to, logits.size());
  for (size_t i = from; i < to; ++i)
    logits[i] = -INFINITY;
}

// Highest logit in the IEEE total order; the highest id wins a tie.
TokenId arg_max(const std::vector<float>& logits) {
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (!total_order_less(logits[i], logits[best])) best = i;
  return TokenId(best);
}

} // namespace

std::optional<std::string> filler_prompt(std::string_view code) {
  static const std::pair<const char*, const char*> prompts[] = {
      {"en", "Umm, let me think like, hmm... Okay, here's what I'm, uh, thinking."},
      {"ko", "음, 그러니까, 어... 제가 음, 생각하기에는, 어, 이거예요."},
      {"ja", "えーと、あのー、うーん、そうですね、えっと、これです。"},
      {"zh", "嗯，那个，呃……我觉得，嗯，就是这样。"},
      {"de", "Ähm, also, äh... ich denke, ähm, das ist es."},
      {"es", "Eh, bueno, em... creo que, este, es así."},
      {"fr", "Euh, alors, heu... je pense que, euh, c'est ça."},
      {"it", "Ehm, allora, eh... penso che, ehm, sia così."},
      {"pt", "Hum, então, é... eu acho que, hum, é isso."},
  };
  for (const auto& [c, text] : prompts)
    if (code == c) return std::string(text);
  return std::nullopt;
}

// An empty result means no prompt: the language id is unknown, its code is not two letters long,
// no text exists for it, or the mode is Plain.
std::vector<TokenId> settle_prompt(const BpeTokenizer& tokenizer, TokenId language, PromptMode mode) {
  auto text = added_token_text(tokenizer, language);
  if (!text) return {};
  std::string_view code = *text;
  // Takes the marks off both ends, so that "<|en|>" becomes "en".
  while (code.substr(0, 2) == "<|")
    code.remove_prefix(2);
  while (code.size() >= 2 && code.substr(code.size() - 2) == "|>")
    code.remove_suffix(2);
  if (code.size() != 2) return {};
  auto prompt = filler_prompt(code);
  if (mode == PromptMode::Plain || !prompt) return {};
  return encode_text(tokenizer, *prompt);
}

std::vector<TokenId> initial_tokens(const SpecialTokens& special, const std::vector<TokenId>& prompt,
                                    TokenId language) {
  std::vector<TokenId> tokens;
  // The prompt needs its own mark ahead of it, so without that token it is left out.
  if (special.start_of_previous && !prompt.empty()) {
    tokens.push_back(*special.start_of_previous);
    tokens.insert(tokens.end(), prompt.begin(), prompt.end());
  }
  tokens.push_back(special.start_of_transcript);
  tokens.push_back(language);
  tokens.push_back(special.transcribe);
  return tokens;
}

// Works in two stages: it samples tokens until the end token or the step limit, then pairs the
// timestamps among them into segments. Times are relative to the start of the window.
base::Result<WindowResult> decode_window(const StepFunction& step, const BpeTokenizer& tokenizer,
                                         const std::vector<TokenId>& initial, const SpecialTokens& special,
                                         const WhisperConfig& config, float window_seconds) {
  const size_t vocabulary = config.vocab_size;
  const size_t ts = special.timestamp_base;
  // Sampling may take half the positions, leaving the rest for the initial tokens: of 448
  // positions, 224.
  const size_t step_limit = config.max_target_positions / 2;
  std::vector<TokenId> tokens = initial;
  std::vector<TokenId> sampled;
  for (size_t n = 0; n < step_limit; ++n) {
    std::vector<float> logits = TRY(step(tokens, n == 0));
    // Measured before any logit is banned, since a ban would change the probabilities. Subtracting
    // the greatest logit keeps every exponent at or below 0, so exp cannot overflow.
    if (n == 0 && special.no_speech && *special.no_speech < logits.size()) {
      float greatest = -INFINITY;
      for (float l : logits)
        greatest = std::max(greatest, l);
      float sum = 0;
      for (float l : logits)
        sum += std::exp(l - greatest);
      const float p = std::exp(logits[*special.no_speech] - greatest) / sum;
      if (p > no_speech_threshold) return WindowResult{{}, window_seconds};
    }
    for (uint32_t id : config.suppress_tokens)
      if (id < vocabulary && id < logits.size()) logits[id] = -INFINITY;
    if (special.no_timestamps < logits.size()) logits[special.no_timestamps] = -INFINITY;
    if (sampled.empty()) {
      // The first sampled token has to be a timestamp, so that the first segment has a start.
      ban(logits, 0, ts);
    } else {
      auto last = std::find_if(sampled.rbegin(), sampled.rend(), [&](TokenId t) { return t >= ts; });
      if (last != sampled.rend()) {
        // Time may not run backwards, though the latest timestamp may be repeated. After ts + 50,
        // or 1.00 s, the ids from ts to ts + 49 are banned.
        ban(logits, ts, std::min<size_t>(vocabulary, *last));
        // Two timestamps in a row close one segment and open the next, so a third is ruled out.
        if (sampled.size() >= 2 && sampled[sampled.size() - 1] >= ts && sampled[sampled.size() - 2] >= ts)
          ban(logits, ts, vocabulary);
      }
    }
    const TokenId next = arg_max(logits);
    if (next == special.end_of_text) break;
    tokens.push_back(next);
    sampled.push_back(next);
  }

  WindowResult result;
  bool open = false;
  float open_time = 0, last_close = 0;
  std::vector<TokenId> text_tokens;
  for (TokenId t : sampled) {
    // Timestamps open and close segments in turn. The sequence ts, text, ts + 150 gives a segment
    // from 0 to 3 seconds. A pair with no text between adds no segment but still moves last_close.
    if (t >= ts) {
      const float time = float(t - ts) * timestamp_step;
      if (open) {
        std::string text = trim(decode_tokens(tokenizer, text_tokens));
        if (!text.empty()) result.segments.push_back({open_time, time, std::move(text)});
        text_tokens.clear();
        last_close = time;
        open = false;
      } else {
        open = true;
        open_time = time;
      }
    } else if (t < special.end_of_text) {
      text_tokens.push_back(t);
    }
  }
  std::string trailing = trim(decode_tokens(tokenizer, text_tokens));
  if (!trailing.empty()) {
    // Text without a closing timestamp runs to the end of the window, starting at the open
    // timestamp or else at the last close.
    result.segments.push_back({open ? open_time : last_close, window_seconds, std::move(trailing)});
    result.seek = window_seconds;
  } else {
    // Resuming at the last close lets speech cut off by the window's edge be heard whole next
    // time: a close at 25 s in a 30 s window restarts there. A close within the first second
    // counts as no progress, and the whole window is passed.
    result.seek = last_close > 1.0f ? last_close : window_seconds;
  }
  return result;
}

base::Result<std::vector<Caption>> transcribe(const std::vector<float>& signal, WhisperModel& model,
                                              const BpeTokenizer& tokenizer, const WhisperConfig& config,
                                              const SpecialTokens& special, LanguageState language,
                                              PromptMode mode, const std::vector<float>& filters) {
  const size_t total = signal.size();
  const float duration = float(total) / float(sample_rate);
  std::vector<Caption> captions;
  std::optional<std::vector<TokenId>> prompt;
  float offset = 0;
  // A remainder of 0.2 seconds or less is not decoded. An empty signal never enters the loop, so
  // the division by duration below is not reached.
  while (duration - 0.2f > offset) {
    const size_t start = std::min(seconds_to_index(offset), total);
    const size_t end = std::min(total, start + window_samples);
    const size_t n = end - start;
    const float window_seconds = float(n) / float(sample_rate);
    if (rms(signal.data() + start, n) < silence_rms) {
      offset += window_seconds;
      continue;
    }
    std::vector<float> window(signal.begin() + ptrdiff_t(start), signal.begin() + ptrdiff_t(end));
    // Padded to the full window length, while window_seconds keeps the real length for the segment
    // times.
    window.resize(window_samples, 0.0f);
    const std::vector<float> features = log_mel(window, filters, config.num_mel_bins);
    const EncoderOutput audio = TRY(model.encode(features));
    if (!language.fixed)
      language.token = TRY(detect_language(model, audio, tokenizer, special.start_of_transcript));
    // Waits for the language, since the prompt is chosen by it, and is then reused for later
    // windows.
    if (!prompt) prompt = settle_prompt(tokenizer, language.token, mode);

    StepFunction step = [&](const std::vector<TokenId>& tokens, bool flush) {
      return decode_step(model, tokens, audio, flush);
    };
    const WindowResult decoded = TRY(decode_window(
        step, tokenizer, initial_tokens(special, *prompt, language.token), special, config, window_seconds));
    for (const DecodedSegment& segment : decoded.segments) {
      const float s = segment.start + offset;
      // Moves the times from the window to the whole signal and cuts them at its end; a segment
      // left without length is dropped.
      const float e = std::min(segment.end + offset, duration);
      if (e <= s) continue;
      const size_t from = std::min(seconds_to_index(s), total);
      const size_t to = std::min(total, seconds_to_index(e));
      if (rms(signal.data() + from, to > from ? to - from : 0) < quiet_segment_rms) continue;
      bool leaked = false;
      for (const char* fragment : prompt_leaks)
        if (segment.text.find(fragment) != std::string::npos) leaked = true;
      if (leaked) continue;
      std::vector<Word> words = word_timings(split_words(segment.text), s, e, signal);
      for (Caption& c : split_captions(segment.text, std::move(words)))
        captions.push_back(std::move(c));
    }
    // A window under one second is passed whole, because clamp needs its lower bound not to exceed
    // the upper. Otherwise the step is at least one second, so the loop ends whatever seek says.
    if (window_seconds < 1.0f)
      offset += window_seconds;
    else
      offset += std::clamp(decoded.seek, 1.0f, window_seconds);
    // This stage fills the range from 0.3 to 1: at 30 of 60 seconds it reports 0.35 + 0.3 = 0.65.
    write_progress(std::min(1.0f, std::max(0.0f, offset * 0.7f / duration + 0.3f)));
    language.fixed = true;
  }
  return captions;
}

} // namespace tavlio_stt
