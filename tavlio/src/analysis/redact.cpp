#include "analysis/redact.h"

#include "log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavlio::analysis {

namespace {

// Recognised lines are outside input: redact_match_limit bounds the
// backtracking of each match attempt. These patterns are at most quadratic in
// the line, so a 10,000-character line stays far below it.
constexpr uint32_t depth_limit = 10'000;
constexpr size_t jit_stack_size = 1024 * 1024;

struct RuleSource {
  const char* pattern;
  SensitiveKind kind;
  uint32_t group;
};

// Token shapes, from each service's published key formats, in a fixed order
// (the secret-key sub-prefixes matter little: the tail accepts hyphens too):
// OpenAI/Anthropic secret keys, Stripe keys (with the OCR misreadings of
// "live" and of O), GitHub tokens and fine-grained tokens, GitLab personal
// tokens, Slack tokens, AWS access key ids, Google API keys and OAuth access
// tokens, JSON Web Tokens, npm tokens, SendGrid keys, Hugging Face tokens and
// the PEM private-key marker.
constexpr const char* token_shapes = "sk-(?:proj-|ant-|live-)?[A-Za-z0-9_\\-]{20,}"
                                     "|[sper]k[_ ](?:[lI1|]ive|test)[_ ]?[A-Za-z0-9\u00D8\u00F8\u041E]{16,}"
                                     "|gh[pousr]_[A-Za-z0-9]{30,}"
                                     "|github_pat_[A-Za-z0-9_]{40,}"
                                     "|glpat-[A-Za-z0-9_\\-]{20,}"
                                     "|xox[baprse]-[A-Za-z0-9\\-]{10,}"
                                     "|(?:AKIA|ASIA)[0-9A-Z]{16}"
                                     "|AIza[0-9A-Za-z_\\-]{35}"
                                     "|ya29\\.[0-9A-Za-z_\\-]{20,}"
                                     "|eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{5,}"
                                     "|npm_[A-Za-z0-9]{36}"
                                     "|SG\\.[A-Za-z0-9_\\-]{16,}\\.[A-Za-z0-9_\\-]{16,}"
                                     "|hf_[A-Za-z0-9]{30,}"
                                     "|-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----";

const std::array<RuleSource, 9> rule_sources{{
    {token_shapes, SensitiveKind::KeyOrPassword, 0},
    {R"re((?i)(?:^|[^a-z])(?:password|passwd|pwd|passcode|secret|token|api[_\- ]?key|access[_\- ]?key|private[_\- ]?key|client[_\- ]?secret|auth(?:orization)?|비밀번호|암호|パスワード|密码|密碼)[a-z0-9_]*\s*[:=]\s*(?:bearer\s+)?["']?([^\s"'].{3,})$)re",
     SensitiveKind::KeyOrPassword, 1},
    {R"re((?i)\bbearer\s+([A-Za-z0-9._~+/\-]{8,}=*))re", SensitiveKind::KeyOrPassword, 1},
    {R"re((?i)\b[a-z][a-z0-9+.\-]*\s?:\s?//[^\s:/@]+\s?:\s?([^\s@/]{3,})\s?@)re",
     SensitiveKind::KeyOrPassword, 1},
    {R"re(\b\d(?:[ \-]?\d){12,18}\b)re", SensitiveKind::CardNumber, 0},
    {R"re(\b\d{6}-?[1-4]\d{6}\b|\b\d{3}-\d{2}-\d{4}\b)re", SensitiveKind::IdNumber, 0},
    {R"re([A-Za-z0-9_%+\-]+(?:\.\s?[A-Za-z0-9_%+\-]+)*\s?@\s?[A-Za-z0-9\-]+(?:\.\s?[A-Za-z0-9\-]+)*\.\s?[A-Za-z]{2,})re",
     SensitiveKind::Email, 0},
    {R"re((?:\+\d{1,3}[ .\-]?)?(?:\(\d{1,4}\)[ .\-]?|\b\d{2,4}[ .\-])\d{3,4}[ .\-]\d{4}\b|\b01[016789]\d{7,8}\b)re",
     SensitiveKind::PhoneNumber, 0},
    {R"re(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)re", SensitiveKind::IpAddress,
     0},
}};

std::vector<RedactRule> compile_all() {
  std::vector<RedactRule> rules;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // "." stops only at a line feed; "$" only at the very end (DOLLAR_ENDONLY).
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  for (const RuleSource& source : rule_sources) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
    if (!code) {
      // The patterns are fixed: failing here is a fault of this file.
      std::array<PCRE2_UCHAR, 256> text{};
      pcre2_get_error_message(error, text.data(), text.size());
      base::logger("tavlio::redact")
          ->critical("redact regex: {} at {}", reinterpret_cast<char*>(text.data()), offset);
      std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // optional: the interpreter is used when JIT is unavailable
    rules.push_back(RedactRule{
        std::shared_ptr<const void>(
            code, [](const void* p) { pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(p))); }),
        source.kind, source.group});
  }
  pcre2_compile_context_free(context);
  return rules;
}

// Length of the valid UTF-8 sequence at i, or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The line with every byte that is not valid UTF-8 replaced by "?", so the
// byte offsets stay those of the line and the rest is still searched.
std::string valid_utf8(std::string_view line) {
  std::string out(line);
  for (size_t i = 0; i < out.size();) {
    size_t n = utf8_sequence(out, i);
    if (n == 0) {
      out[i] = '?';
      n = 1;
    }
    i += n;
  }
  return out;
}

bool overlaps_any(const std::vector<SensitiveSpan>& spans, size_t s, size_t e) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const SensitiveSpan& x) { return x.start < e && s < x.end; });
}

float byte_entropy(std::string_view core) {
  std::array<uint32_t, 256> counts{};
  for (char c : core)
    ++counts[static_cast<unsigned char>(c)];
  float n = static_cast<float>(core.size());
  float entropy = 0;
  for (uint32_t count : counts) {
    if (count == 0) continue;
    float p = static_cast<float>(count) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_long_token(std::string_view piece) {
  size_t a = 0, b = piece.size();
  while (a < b && !ascii_alnum(piece[a]))
    ++a;
  while (b > a && !ascii_alnum(piece[b - 1]))
    --b;
  std::string_view core = piece.substr(a, b - a);
  if (core.size() < 32) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : core) {
    if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else if (std::string_view("+/_=-").find(c) == std::string_view::npos)
      return false;
  }
  return upper && lower && digit && byte_entropy(core) > 4.0f;
}

void add_rule_spans(const RedactRule& rule, std::string_view text, pcre2_match_data* data,
                    pcre2_match_context* context, std::vector<SensitiveSpan>& spans) {
  auto* code = static_cast<const pcre2_code*>(rule.regex.get());
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(rc, message.data(), message.size());
      base::logger("tavlio::redact")
          ->warn("sensitive-text rule {} skipped on a line of {} bytes: {}",
                 static_cast<int>(&rule - compile_redact_rules().data()) + 1, text.size(),
                 reinterpret_cast<char*>(message.data()));
      return;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    size_t match_start = ov[0], match_end = ov[1];
    if (static_cast<uint32_t>(rc) > rule.group && ov[2 * rule.group] != PCRE2_UNSET) {
      size_t s = ov[2 * rule.group], e = ov[2 * rule.group + 1];
      bool accepted = rule.kind != SensitiveKind::CardNumber || passes_card_check(text.substr(s, e - s));
      if (accepted && !overlaps_any(spans, s, e)) spans.push_back({s, e, rule.kind});
    }
    if (match_end > match_start) {
      start = match_end;
    } else {
      // An empty match: step over one character.
      if (match_end >= text.size()) return;
      start = match_end + std::max<size_t>(1, utf8_sequence(text, match_end));
    }
  }
}

} // namespace

std::string_view sensitive_kind_label(SensitiveKind kind) {
  switch (kind) {
  case SensitiveKind::KeyOrPassword:
    return "Key or password";
  case SensitiveKind::CardNumber:
    return "Card number";
  case SensitiveKind::IdNumber:
    return "ID number";
  case SensitiveKind::Email:
    return "E-mail";
  case SensitiveKind::PhoneNumber:
    return "Phone number";
  case SensitiveKind::IpAddress:
    return "IP address";
  }
  return "Key or password";
}

const std::vector<RedactRule>& compile_redact_rules() {
  static const std::vector<RedactRule> rules = compile_all();
  return rules;
}

bool passes_card_check(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 13 || digits.size() > 19) return false;
  if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; })) return false;
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

std::vector<SensitiveSpan> find_sensitive_spans(std::string_view line) {
  return find_sensitive_spans(line, redact_match_limit);
}

std::vector<SensitiveSpan> find_sensitive_spans(std::string_view line, uint32_t match_limit) {
  std::vector<SensitiveSpan> spans;
  if (line.empty()) return spans;
  const auto& rules = compile_redact_rules();

  std::string repaired;
  std::string_view text = line;
  for (size_t i = 0; i < line.size();) {
    size_t n = utf8_sequence(line, i);
    if (n == 0) {
      repaired = valid_utf8(line);
      text = repaired;
      break;
    }
    i += n;
  }

  // Match data and limits per call: the rules are shared between threads.
  thread_local struct Scratch {
    pcre2_match_data* data = pcre2_match_data_create(8, nullptr);
    // The JIT's default 32 KiB stack gives up on lines far simpler than the
    // match limit allows; the limit should decide.
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, jit_stack_size, nullptr);
    pcre2_match_context* context = [this] {
      pcre2_match_context* c = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(c, redact_match_limit);
      pcre2_set_depth_limit(c, depth_limit);
      pcre2_jit_stack_assign(c, nullptr, stack);
      return c;
    }();
    ~Scratch() {
      pcre2_match_data_free(data);
      pcre2_match_context_free(context);
      pcre2_jit_stack_free(stack);
    }
  } scratch;

  pcre2_set_match_limit(scratch.context, match_limit);
  for (const RedactRule& rule : rules)
    add_rule_spans(rule, text, scratch.data, scratch.context, spans);

  size_t piece_start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    std::string_view piece = text.substr(piece_start, i - piece_start);
    if (is_long_token(piece) && !overlaps_any(spans, piece_start, i))
      spans.push_back({piece_start, i, SensitiveKind::KeyOrPassword});
    piece_start = i + 1;
  }

  std::stable_sort(spans.begin(), spans.end(),
                   [](const SensitiveSpan& a, const SensitiveSpan& b) { return a.start < b.start; });
  return spans;
}

} // namespace tavlio::analysis
