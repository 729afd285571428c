#include "i18n/i18n.h"

#include "numbers.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tavlio {
namespace {

// clang-format off
constexpr TranslationRow table[] = {
#include "i18n/i18n_table.inc"
};
// clang-format on

static_assert(std::size(table) == 350);

std::atomic<uint8_t> language{0};

using Index = std::unordered_map<std::string_view, uint16_t>;

// Built once; afterwards each lookup costs one acquire load on top of the
// hash, not a call into the once-guard.
std::atomic<const Index*> built_index{nullptr};

const Index& index() {
  if (const Index* ready = built_index.load(std::memory_order_acquire)) return *ready;
  static std::once_flag once;
  static Index rows;
  std::call_once(once, [] {
    rows.reserve(std::size(table));
    for (size_t i = 0; i < std::size(table); ++i)
      rows.emplace(table[i][0], static_cast<uint16_t>(i));
    built_index.store(&rows, std::memory_order_release);
  });
  return rows;
}

// The position a placeholder's inner text names: decimal digits with an
// optional leading "+", fitting in a machine word.
std::optional<size_t> placeholder_index(std::string_view inner) {
  auto n = base::parse_decimal<size_t>(inner);
  if (!n) return std::nullopt;
  return *n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

std::span<const TranslationRow> translation_table() { return table; }

namespace {

// The words of the system, the C library, FFmpeg and the HTTP client a
// part of an error begins with, and the reason shown for them.
struct KnownError {
  std::string_view words, reason;
};
constexpr KnownError known_errors[] = {
    {"No such file or directory", "No such file or folder"},
    {"Permission denied", "Permission denied"},
    {"Operation not permitted", "Permission denied"},
    {"No space left on device", "The disk is full"},
    {"not enough memory", "Not enough memory"},
    {"Cannot allocate memory", "Not enough memory"},
    {"std::bad_alloc", "Not enough memory"},
    {"Disk quota exceeded", "The disk is full"},
    {"Read-only file system", "The disk is read-only"},
    {"File too large", "The file is too large"},
    {"not a regular file", "Not a regular file"},
    {"Connection refused", "The connection was refused"},
    {"Couldn't connect to server", "The connection was refused"},
    {"Failed to connect to ", "The connection was refused"},
    {"Could not resolve host", "The server was not found"},
    {"Couldn't resolve host", "The server was not found"},
    {"Name or service not known", "The server was not found"},
    {"Temporary failure in name resolution", "The server was not found"},
};

bool begins_with_words(std::string_view part, std::string_view words) {
  if (part.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    const char a = part[i], b = words[i];
    // The first letter in either case: "not a regular file" starts a part too.
    if (a != b && !(i == 0 && (a | 0x20) == (b | 0x20))) return false;
  }
  return true;
}

} // namespace

namespace {

// The table's texts whose one value ends them ("… into {}"): a sentence that
// begins with such a text's words reads in the language with the rest as
// the value.
const std::vector<std::string_view>& texts_ending_in_a_value() {
  static std::once_flag once;
  static std::vector<std::string_view> texts;
  std::call_once(once, [] {
    for (const auto& row : table) {
      const std::string_view english = row[0];
      // Short ones ("Zoom {}") could begin a sentence of other words, and
      // "PART: {}" is a link of a chain, said below.
      if (english.size() > 24 && english.ends_with(" {}") && !english.ends_with(": {}") &&
          english.find("{}") == english.size() - 2)
        texts.push_back(english);
    }
  });
  return texts;
}

std::string sentence_in_language(std::string_view line);

} // namespace

// Sentences joined by " · " are said one by one.
std::string error_in_language(std::string_view line) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t end = line.find(" · ", at);
    out += sentence_in_language(
        line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    out += " · ";
    at = end + std::string_view(" · ").size();
  }
}

namespace {

std::string sentence_in_language(std::string_view line) {
  if (current_language() != Lang::En)
    for (std::string_view text : texts_ending_in_a_value()) {
      const std::string_view words = text.substr(0, text.size() - 2);
      if (line.size() > words.size() && line.starts_with(words) &&
          line.find(": ", words.size()) == std::string_view::npos)
        return trf(text, line.substr(words.size()));
    }
  std::string out;
  out.reserve(line.size());
  std::string_view last_reason;
  bool first = true;
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find(": ", at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view part = line.substr(at, end - at);
    std::string_view reason;
    for (const KnownError& known : known_errors)
      if (begins_with_words(part, known.words)) {
        reason = known.reason;
        break;
      }
    // A part that is a text of the table reads in the language; one that
    // is the text "PART: {}" takes the rest of the chain as its value.
    if (reason.empty() && end < line.size() && current_language() != Lang::En) {
      const std::string with_rest = std::string(part) + ": {}";
      if (index().contains(with_rest)) {
        if (!first) out += ": ";
        out += trf(with_rest, error_in_language(line.substr(end + 2)));
        return out;
      }
    }
    // "Failed to connect to …: Connection refused" says it once.
    if (reason.empty() || reason != last_reason) {
      if (!first) out += ": ";
      out += tr(reason.empty() ? part : reason);
      first = false;
    }
    last_reason = reason;
    at = end + 2;
  }
  return out;
}

} // namespace

Lang current_language() { return static_cast<Lang>(language.load(std::memory_order_relaxed)); }

void set_current_language(Lang lang) {
  language.store(static_cast<uint8_t>(lang), std::memory_order_relaxed);
}

std::string_view tr(std::string_view english) {
  uint8_t column = language.load(std::memory_order_relaxed);
  if (column == 0 || column >= language_count) return english;
  const auto& rows = index();
  auto found = rows.find(english);
  if (found == rows.end()) return english;
  std::string_view cell = table[found->second][column];
  return cell.empty() ? english : cell;
}

std::string trf_args(std::string_view tmpl, std::size_t count, fmt::format_args args) {
  std::string_view s = tr(tmpl);
  std::string out;
  out.reserve(s.size() + 16);
  size_t next = 0; // the value the next "{}" takes
  size_t pos = 0;
  while (pos < s.size()) {
    size_t open = s.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, open - pos));
    size_t close = s.find('}', open + 1);
    std::optional<size_t> selected;
    if (close != std::string_view::npos) {
      std::string_view inner = s.substr(open + 1, close - open - 1);
      selected = inner.empty() ? std::optional<size_t>(next++) : placeholder_index(inner);
    }
    if (selected && *selected < count) {
      // "{N}" for fmt itself, on the stack: no allocation besides the output.
      char spec[24] = "{";
      char* end = fmt::format_to(spec + 1, "{}}}", *selected);
      fmt::vformat_to(std::back_inserter(out), fmt::string_view(spec, static_cast<size_t>(end - spec)), args);
      pos = close + 1;
    } else {
      out.push_back('{');
      pos = open + 1;
    }
  }
  return out;
}

namespace {

// The language a tag names when it is one of ours, English included.
std::optional<Lang> our_language(std::string_view tag) {
  const Lang lang = language_from_tag(tag);
  if (lang != Lang::En) return lang;
  std::string_view primary = tag.substr(0, tag.find_first_of("_-.@"));
  if (primary.size() == 2 && (primary[0] | 0x20) == 'e' && (primary[1] | 0x20) == 'n') return Lang::En;
  return std::nullopt;
}

} // namespace

Lang system_language() {
  // The locale of messages: the first of these set; an empty variable
  // counts as unset, as the C library reads them.
  std::string_view locale = "C";
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  // The C locale asks for untranslated texts, whatever LANGUAGE lists (as
  // the C library's message catalogues do).
  if (locale == "C" || locale == "POSIX") return Lang::En;
  // LANGUAGE: a list in order of preference; the first we have wins.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (auto lang = our_language(rest.substr(0, colon))) return *lang;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return language_from_tag(locale);
}

Lang language_from_tag(std::string_view tag) {
  while (!tag.empty() && is_space(tag.front()))
    tag.remove_prefix(1);
  while (!tag.empty() && is_space(tag.back()))
    tag.remove_suffix(1);
  std::string norm(tag);
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  std::string_view primary(norm);
  primary = primary.substr(0, primary.find_first_of("-.@"));
  if (primary.size() != 2) return Lang::En;
  if (primary == "ko") return Lang::Ko;
  if (primary == "ja") return Lang::Ja;
  if (primary == "de") return Lang::De;
  if (primary == "es") return Lang::Es;
  if (primary == "fr") return Lang::Fr;
  if (primary == "it") return Lang::It;
  if (primary == "pt") return Lang::Pt;
  if (primary == "zh") {
    for (std::string_view mark : {"hant", "-tw", "-hk", "-mo"})
      if (norm.find(mark) != std::string::npos) return Lang::ZhHant;
    return Lang::ZhHans;
  }
  return Lang::En;
}

} // namespace tavlio
