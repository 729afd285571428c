#include "analysis/redact.h"

#include "testenv.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace tavlio::analysis {
namespace {

using K = SensitiveKind;

struct Found {
  std::string text;
  SensitiveKind kind;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) {
  *os << "{\"" << f.text << "\", " << sensitive_kind_label(f.kind) << "}";
}

std::vector<Found> found_in(const std::string& line) {
  std::vector<Found> out;
  for (const SensitiveSpan& s : find_sensitive_spans(line)) {
    EXPECT_LE(s.start, s.end);
    EXPECT_LE(s.end, line.size());
    out.push_back({line.substr(s.start, s.end - s.start), s.kind});
  }
  return out;
}

TEST(SensitiveSpans, TableOfLines) {
  const std::string token40 = "NqVwYS81VP7Hb1DX8pPd5khxE3pyIgKpaUnArl63";
  const std::vector<std::pair<std::string, std::vector<Found>>> cases = {
      {"", {}},
      {"nothing to see here", {}},
      // labelled secrets: the value only, in several languages
      {"password: hunter2x", {{"hunter2x", K::KeyOrPassword}}},
      {"DB_PASSWORD=\"s3cr3t-value\"", {{"s3cr3t-value\"", K::KeyOrPassword}}},
      {"비밀번호: abcd1234", {{"abcd1234", K::KeyOrPassword}}},
      {"パスワード=secret99", {{"secret99", K::KeyOrPassword}}},
      {"password: abc", {}}, // a value needs four characters
      // a bearer token inside a label: the label's rule claims it first
      {"Authorization: Bearer abcdefgh12345678", {{"abcdefgh12345678", K::KeyOrPassword}}},
      {"send Bearer abc123def456 now", {{"abc123def456", K::KeyOrPassword}}},
      // known token shapes
      {"key sk_test_4eC39HqLyjWDarjtT1zdp7dc here", {{"sk_test_4eC39HqLyjWDarjtT1zdp7dc", K::KeyOrPassword}}},
      {"sk Iive 4eC39HqLyjWDarjtT1zdpØdc", {{"sk Iive 4eC39HqLyjWDarjtT1zdpØdc", K::KeyOrPassword}}},
      {"id AKIAIOSFODNN7EXAMPLE end", {{"AKIAIOSFODNN7EXAMPLE", K::KeyOrPassword}}},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789",
       {{"ghp_abcdefghijklmnopqrstuvwxyz0123456789", K::KeyOrPassword}}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {{"-----BEGIN OPENSSH PRIVATE KEY-----", K::KeyOrPassword}}},
      {"-----BEGIN PRIVATE KEY-----", {{"-----BEGIN PRIVATE KEY-----", K::KeyOrPassword}}},
      // credentials in a URL, also with the spaces text recognition adds
      {"postgres://admin:s3cretpw@db.example.com/app", {{"s3cretpw", K::KeyOrPassword}}},
      {"ftp : //user : pass123 @ host", {{"pass123", K::KeyOrPassword}}},
      // cards: Luhn, equal digits, and the card rule before the ID rule
      {"card 4111 1111 1111 1111 exp", {{"4111 1111 1111 1111", K::CardNumber}}},
      {"card 4111-1111-1111-1111", {{"4111-1111-1111-1111", K::CardNumber}}},
      {"card 4111111111111112", {}},
      {"card 4444444444444444", {}},
      {"9001012345673", {{"9001012345673", K::CardNumber}}},
      // a failed card check leaves the digits to the later rules
      {"4111 1111 1111 1112", {{"4111 1111 1111", K::PhoneNumber}}},
      // Korean and US IDs
      {"RRN 900101-1234567", {{"900101-1234567", K::IdNumber}}},
      {"ssn 123-45-6789.", {{"123-45-6789", K::IdNumber}}},
      {"9001012345678", {{"9001012345678", K::IdNumber}}},
      // e-mails, with the spaces text recognition puts after dots and around @
      {"mail john.doe@example.com.", {{"john.doe@example.com", K::Email}}},
      {"mail john. doe @ example. com now", {{"john. doe @ example. com", K::Email}}},
      // phones
      {"call +1 (555) 123-4567 today", {{"+1 (555) 123-4567", K::PhoneNumber}}},
      {"tel 02-123-4567", {{"02-123-4567", K::PhoneNumber}}},
      {"010-1234-5678", {{"010-1234-5678", K::PhoneNumber}}},
      {"01012345678", {{"01012345678", K::PhoneNumber}}},
      // IPs: every part at most 255
      {"host 192.168.1.10 up", {{"192.168.1.10", K::IpAddress}}},
      {"host 256.1.1.1 up", {}},
      {"host 10.0.0.300", {}},
      {"gw 10.0.0.1, dns 8.8.8.8", {{"10.0.0.1", K::IpAddress}, {"8.8.8.8", K::IpAddress}}},
      // long tokens: the whole piece with its punctuation; needs digits,
      // both cases and entropy
      {"token " + token40 + ", next", {{token40 + ",", K::KeyOrPassword}}},
      {"(" + token40 + ")", {{"(" + token40 + ")", K::KeyOrPassword}}},
      {"NqVwYSVPHbDXpPdkhxEpyIgKpaUnArlQwErTyUiOp", {}},
      {"3f2a9c0b7d1e4f5a6b8c9d0e1f2a3b4c5d6e7f80", {}},
      {"aaaaaaaaaaaaaaaaAAAAAAAAAAAAAAAA1111111111", {}}, // low entropy
      // kinds sorted by start, in one line
      {"ip 10.0.0.1 mail a@b.io", {{"10.0.0.1", K::IpAddress}, {"a@b.io", K::Email}}},
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(found_in(line), want) << "line: " << line;
}

TEST(SensitiveSpans, InvalidUtf8KeepsOffsetsAndFindsTheRest) {
  std::string line = "a\xff\xfe mail x@example.org";
  auto spans = find_sensitive_spans(line);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(line.substr(spans[0].start, spans[0].end - spans[0].start), "x@example.org");
}

TEST(SensitiveSpans, UnicodeDigitsAndSpacesCount) {
  // \d and \s are Unicode-aware: full-width digits make an ID shape, and a
  // no-break space after the label is white space.
  EXPECT_EQ(found_in("１２３-４５-６７８９"), (std::vector<Found>{{"１２３-４５-６７８９", K::IdNumber}}));
  EXPECT_EQ(found_in("password:\u00a0longvalue"), (std::vector<Found>{{"longvalue", K::KeyOrPassword}}));
}

TEST(SensitiveSpans, TenThousandCharacterLines) {
  // Ordinary long lines are searched whole.
  std::string plain(9980, 'x');
  plain += " mail a@example.com";
  EXPECT_EQ(found_in(plain), (std::vector<Found>{{"a@example.com", K::Email}}));

  // A line made to backtrack in the e-mail rule (thousands of dotted parts on
  // both sides of an at sign, no domain ending): it ends without a span, the
  // other rules still run, and the call returns promptly: every rule ends
  // within its backtracking limit (none logs that it gave up), so the work is
  // bounded by a count of steps, whatever the machine's speed.
  std::string hostile = "ip 10.0.0.1 ";
  while (hostile.size() < 5000)
    hostile += "a.";
  hostile += "a@";
  while (hostile.size() < 10000)
    hostile += "b.";
  hostile += "b";
  testenv::LogCapture log("tavlio::redact");
  EXPECT_EQ(found_in(hostile), (std::vector<Found>{{"10.0.0.1", K::IpAddress}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(SensitiveSpans, ARuleAtItsMatchLimitGivesNoSpanAndTheOthersStillRun) {
  // An e-mail address with a local part of 2,500 dotted pieces takes the
  // e-mail rule thousands of steps; the address at the start takes the IP
  // rule a few.
  std::string line = "10.0.0.1 ";
  for (int i = 0; i < 2500; ++i)
    line += "a.";
  line += "a@example.com";
  const std::vector<SensitiveKind> both{K::IpAddress, K::Email};
  auto kinds = [](const std::vector<SensitiveSpan>& spans) {
    std::vector<SensitiveKind> out;
    for (const SensitiveSpan& s : spans)
      out.push_back(s.kind);
    return out;
  };
  EXPECT_EQ(kinds(find_sensitive_spans(line)), both);
  EXPECT_EQ(kinds(find_sensitive_spans(line, 1000)), std::vector<SensitiveKind>{K::IpAddress});
  // The limit is per call: the next one has the full budget again.
  EXPECT_EQ(kinds(find_sensitive_spans(line)), both);
}

TEST(CardCheck, Cases) {
  EXPECT_TRUE(passes_card_check("4111 1111 1111 1111"));
  EXPECT_TRUE(passes_card_check("5500-0000-0000-0004"));
  EXPECT_FALSE(passes_card_check("4111 1111 1111 1112"));
  EXPECT_FALSE(passes_card_check("0000000000000000"));
  EXPECT_FALSE(passes_card_check("424242424242"));         // 12 digits
  EXPECT_FALSE(passes_card_check("42424242424242424242")); // 20 digits
}

TEST(SensitiveKinds, LabelsAndRuleOrder) {
  EXPECT_EQ(compile_redact_rules().size(), 9u);
  EXPECT_EQ(&compile_redact_rules(), &compile_redact_rules());
  EXPECT_EQ(sensitive_kind_label(K::KeyOrPassword), "Key or password");
  EXPECT_EQ(sensitive_kind_label(K::CardNumber), "Card number");
  EXPECT_EQ(sensitive_kind_label(K::IdNumber), "ID number");
  EXPECT_EQ(sensitive_kind_label(K::Email), "E-mail");
  EXPECT_EQ(sensitive_kind_label(K::PhoneNumber), "Phone number");
  EXPECT_EQ(sensitive_kind_label(K::IpAddress), "IP address");
}

} // namespace
} // namespace tavlio::analysis
