// Which parts of one recognised text line are sensitive, and of which kind.
// Pure text functions: byte ranges in, byte ranges out; no pictures or time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tavlio::analysis {

enum class SensitiveKind : uint8_t {
  KeyOrPassword = 0,
  CardNumber = 1,
  IdNumber = 2,
  Email = 3,
  PhoneNumber = 4,
  IpAddress = 5,
};

// The English label, translated by the caller and stored as a redaction's
// "found" text.
std::string_view sensitive_kind_label(SensitiveKind kind);

// One compiled pattern; `group` is the capture group whose text is the
// sensitive part (0 = the whole match).
struct RedactRule {
  std::shared_ptr<const void> regex; // a pcre2_code_8, kept opaque here
  SensitiveKind kind = SensitiveKind::KeyOrPassword;
  uint32_t group = 0;
};

// Byte offsets into the line, end exclusive.
struct SensitiveSpan {
  size_t start = 0;
  size_t end = 0;
  SensitiveKind kind = SensitiveKind::KeyOrPassword;
  bool operator==(const SensitiveSpan&) const = default;
};

// The nine rules in their fixed order, compiled once per process on first
// use and shared read-only by every thread afterwards.
const std::vector<RedactRule>& compile_redact_rules();

// The sensitive spans of one line, sorted by start. Recognised lines come
// from outside: every match runs under a backtracking limit, and a rule that
// hits it gives no span for that line (logged under "tavlio::redact").
inline constexpr uint32_t redact_match_limit = 1'000'000;
std::vector<SensitiveSpan> find_sensitive_spans(std::string_view line);
// The same with another backtracking limit per match attempt.
std::vector<SensitiveSpan> find_sensitive_spans(std::string_view line, uint32_t match_limit);

// The card check: 13 to 19 ASCII digits (others ignored), not all the same,
// and a valid Luhn checksum.
bool passes_card_check(std::string_view text);

} // namespace tavlio::analysis
