/*
 * Holds the interface's texts to their table: rows are complete in ten languages, literals in the
 * program's source have a row, and lookup, filling, locale detection and error rewording give the
 * expected strings. The current language is state of the whole process, so the tests that change
 * it do so under LanguageScope, which ends in English. tr looks a text up and trf fills the result
 * with values; error_in_language and Message draw on the same table, so one changed cell can fail
 * several tests. Some tests read the program's sources and desktop files from the source tree, so
 * they need it at hand.
 */
#include "i18n/i18n.h"
#include "i18n/message.h"

#include "testenv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

// English has to stay first, as the desktop entry test drops the first element to get the other
// nine. A new language must be added here too, or the loops over this list pass it by.
const Lang all_languages[] = {Lang::En, Lang::Ko, Lang::Ja, Lang::ZhHans, Lang::ZhHant,
                              Lang::De, Lang::Es, Lang::Fr, Lang::It,     Lang::Pt};

// Restores English for the next test in the same process.
struct LanguageScope {
  explicit LanguageScope(Lang lang) { set_current_language(lang); }
  // Goes back to English, not to the language set before. Scopes therefore follow one another
  // instead of nesting: after an inner one ends, the outer one's language is no longer in force.
  ~LanguageScope() { set_current_language(Lang::En); }
};

// Counts matches that do not overlap, as the search goes on behind each one: "aa" is in "aaaa"
// twice. The part must not be empty, since the search would then stay at the same place.
size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The numbered placeholders of a text, "{0}" to "{9}", with repeats.
std::multiset<std::string> numbered_placeholders(std::string_view text) {
  // A multiset, so that "{0} {0}" and "{0}" differ while order does not matter: a translation may
  // put "{1}" before "{0}".
  std::multiset<std::string> found;
  // Moves on by one character, so in "{{0}" the second brace is still tried. The length test keeps
  // both reads inside the text. "{10}" is not counted, as a single digit must be followed by the
  // closing brace.
  for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1))
    if (at + 2 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9' && text[at + 2] == '}')
      found.emplace(text.substr(at, 3));
  return found;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong or surrogate forms.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence: 0xC3 is 110 00011, so 0xC3
    // >> 5 is 6 and the length is 2. A continuation byte (10xxxxxx) in first place fits none of
    // the patterns and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // Keeps the payload bits of the first byte: five for a length of 2, four for 3, three for 4.
    // For "é", bytes C3 A9, that leaves 3, and the loop makes it 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. The bytes C0 80
    // decode to 0, which is below 0x80, so they are refused as an overlong form.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

TEST(Translations, TableRowsAreCompleteDistinctAndKeepTheirPlaceholders) {
  auto table = translation_table();
  // The exact number of rows, so adding or dropping a row has to be matched here.
  ASSERT_EQ(table.size(), 350u);
  std::set<std::string_view> keys;
  for (const auto& row : table) {
    const std::string_view key = row[0];
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(keys.insert(key).second) << "twice: " << key;
    // Column 0 is the English text, which is also the key, so the comparisons start at column 1.
    for (size_t col = 1; col < language_count; ++col) {
      const std::string_view cell = row[col];
      EXPECT_FALSE(cell.empty()) << key << " in column " << col;
      // Padding around a cell would show as a shifted label.
      if (!cell.empty()) {
        EXPECT_TRUE(cell.front() != ' ' && cell.back() != ' ') << key << " → " << cell;
      }
      // Values go into "{}" in order of appearance, so a cell with one too few loses a value, and
      // one with too many shows bare braces.
      EXPECT_EQ(count_of(cell, "{}"), count_of(key, "{}")) << key << " → " << cell;
      EXPECT_EQ(numbered_placeholders(cell), numbered_placeholders(key)) << key << " → " << cell;
      EXPECT_TRUE(valid_utf8(cell)) << key << " in column " << col;
      // A trailing "…" marks a command that asks for more; " · " joins the parts of a hint.
      if (key.ends_with("…")) {
        EXPECT_TRUE(cell.ends_with("…")) << key << " → " << cell;
      }
      if (key.find(" · ") != std::string_view::npos) {
        // The dot is looked for without its spaces, so a translation may space it differently.
        EXPECT_NE(cell.find("·"), std::string_view::npos) << cell;
      }
    }
  }
}

// The texts given to tr("…") and trf("…") as literals (adjacent literals
// joined) in one source file.
std::vector<std::string> literal_texts(const std::string& source) {
  std::vector<std::string> found;
  auto blank = [&](size_t i) {
    return i < source.size() && std::isspace(static_cast<unsigned char>(source[i]));
  };
  // The search goes on just behind the "tr", not behind the whole call, so a tr nested in the
  // arguments of another call is found too.
  for (size_t at = 0; (at = source.find("tr", at)) != std::string::npos; at += 2) {
    // A letter, digit or underscore in front means the end of a longer name, as in str("no").
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_'))
      continue;
    size_t i = at + 2;
    if (i < source.size() && source[i] == 'f') ++i;
    // The parenthesis must follow the name directly. That also drops longer words such as
    // "translate".
    if (i >= source.size() || source[i] != '(') continue;
    ++i;
    std::string text;
    bool any = false;
    for (;;) {
      while (blank(i))
        ++i;
      // Ends the text at the first thing after the blanks that is not a quote, such as a comma or
      // the closing parenthesis. Another quote there starts an adjacent literal, which is added to
      // the same text.
      if (i >= source.size() || source[i] != '"') break;
      any = true;
      for (++i; i < source.size() && source[i] != '"'; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
          ++i;
          // \n becomes a line break and any other escaped character stands for itself, so \"
          // neither ends the literal nor keeps its backslash. This matches how the compiled text
          // reads in the table.
          text += source[i] == 'n' ? '\n' : source[i];
        } else {
          text += source[i];
        }
      }
      ++i;
    }
    // Goes by whether a literal was seen, not by the text's length: tr("") yields an empty text,
    // while tr(name) yields nothing.
    if (any) found.push_back(std::move(text));
  }
  return found;
}

TEST(Translations, EveryLiteralTextOfTheProgramHasARow) {
  std::set<std::string_view> keys;
  for (const auto& row : translation_table())
    keys.insert(row[0]);
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(testenv::source_dir() / "tavlio" / "src")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& text : literal_texts(source)) {
      ++seen;
      EXPECT_TRUE(keys.count(text)) << "no row for “" << text << "” in " << entry.path().filename();
    }
  }
  // If the scan found no texts, the loop above would pass without checking anything. This lower
  // bound makes that a failure.
  EXPECT_GT(seen, 200u) << "the texts were found";
  // Tries the scanner on a sample: two literals joined over a line break, a longer name and a
  // variable passed over, and a blank before a literal with an escaped quote.
  EXPECT_EQ(literal_texts("trf(\"a {}\"\n    \"b\", x); str(\"no\"); tr(name); tr( \"q\\\"\")"),
            (std::vector<std::string>{"a {}b", "q\""}));
}

TEST(Translations, EnglishPassesEveryTextThroughUntouched) {
  LanguageScope scope(Lang::En);
  std::string_view unknown = "Not a text of the table";
  // Compares addresses, not characters: the caller's own view must come back, so that text has to
  // outlive the result.
  EXPECT_EQ(tr(unknown).data(), unknown.data());
  EXPECT_EQ(tr("Cancel"), "Cancel");
}

TEST(Translations, LookupIsExactAndReturnsTheTablesOwnText) {
  LanguageScope scope(Lang::Ko);
  EXPECT_EQ(tr("Cancel"), "취소");
  // Each of these misses a key by a space, a capital, straight quotes or three dots in place of
  // "…". Getting the caller's own pointer back shows that the lookup neither trims nor folds
  // anything.
  for (std::string_view near : {"Cancel ", "cancel", " Cancel", "Delete \"{}\"?", "Loading..."})
    EXPECT_EQ(tr(near).data(), near.data()) << near;
  // The result borrows the table, so it outlives the caller's text.
  std::string key = "Cancel";
  std::string_view result = tr(key);
  // As long as "Cancel", so the new characters land in the same storage. A result that still
  // pointed into key would now read as x's.
  key.assign("xxxxxx");
  EXPECT_EQ(result, "취소");
}

TEST(Translations, LanguageValuesOutOfRangeCountAsEnglish) {
  // The ten languages take the values 0 to 9, so 10 is the first one past them. Used as a column
  // without a check, it would read beyond the row.
  LanguageScope scope(static_cast<Lang>(10));
  EXPECT_EQ(tr("Cancel"), "Cancel");
  EXPECT_EQ(trf("{} days ago", 2), "2 days ago");
  set_current_language(static_cast<Lang>(255));
  EXPECT_EQ(tr("Cancel"), "Cancel");
}

TEST(Translations, GivenRowsInEveryLanguage) {
  struct Case {
    Lang lang;
    std::string_view cancel, deleted, days;
  };
  const Case cases[] = {
      {Lang::En, "Cancel", "Delete “Demo”?", "3 days ago"},
      {Lang::Ko, "취소", "“Demo”을(를) 삭제할까요?", "3일 전"},
      {Lang::Ja, "キャンセル", "「Demo」を削除しますか?", "3日前"},
      {Lang::ZhHans, "取消", "删除“Demo”?", "3 天前"},
      {Lang::ZhHant, "取消", "刪除「Demo」?", "3 天前"},
      {Lang::De, "Abbrechen", "„Demo“ löschen?", "vor 3 Tagen"},
      {Lang::Es, "Cancelar", "¿Eliminar «Demo»?", "hace 3 días"},
      {Lang::Fr, "Annuler", "Supprimer « Demo » ?", "il y a 3 jours"},
      {Lang::It, "Annulla", "Eliminare “Demo”?", "3 giorni fa"},
      {Lang::Pt, "Cancelar", "Excluir “Demo”?", "há 3 dias"},
  };
  for (const Case& c : cases) {
    LanguageScope scope(c.lang);
    EXPECT_EQ(current_language(), c.lang);
    EXPECT_EQ(tr("Cancel"), c.cancel);
    // The text is looked up with its "{}" still in place and the name is put in afterwards. The
    // quotation marks belong to the cell, which is why they change with the language.
    EXPECT_EQ(trf("Delete “{}”?", "Demo"), c.deleted);
    EXPECT_EQ(trf("{} days ago", 3), c.days);
  }
}

// Every row filled by trf in every language is its cell with the values in
// place of the placeholders, in order: nothing of the cell is lost or moved.
TEST(Translations, TrfFillsEveryCellOfTheTable) {
  for (Lang lang : all_languages) {
    LanguageScope scope(lang);
    for (const auto& row : translation_table()) {
      // The value of a Lang is its column in the table, so the order of the enum and of the
      // columns must agree.
      std::string_view cell = row[static_cast<size_t>(lang)];
      if (cell.empty()) continue;
      std::string expected(cell);
      // Builds the expected text independently of trf: "{} of {}" becomes "<0> of <1>". The
      // position moves behind each inserted value before the next search. Numbered placeholders
      // are not filled here, so the comparison holds for rows without them.
      for (size_t i = 0, at = expected.find("{}"); at != std::string::npos;
           at = expected.find("{}", at), ++i) {
        std::string value = "<" + std::to_string(i) + ">";
        expected.replace(at, 2, value);
        at += value.size();
      }
      // The same four values go to each row. A row with fewer placeholders leaves the rest unused,
      // and one with more than four would need more values here.
      EXPECT_EQ(trf(row[0], "<0>", "<1>", "<2>", "<3>"), expected) << row[0];
    }
  }
}

// "{}" takes the next value, while "{N}" and "{+N}" pick value N, counted from 0. Other contents,
// and a placeholder without a value, stay as written. After a brace that starts no placeholder the
// scan resumes one character later, so "{{}}" gives "{a}". A number too large for an integer must
// be refused, not wrapped round to a valid index.
TEST(Translations, TrfPlaceholders) {
  LanguageScope scope(Lang::En);
  struct Case {
    std::string_view tmpl;
    std::string_view want;
  };
  // Values: "a", "b".
  const Case cases[] = {
      {"{1} and {0}", "b and a"},
      {"{+1} and {+0}", "b and a"},
      {"{} and {}", "a and b"},
      {"{} {} {}", "a b {}"},
      {"{} {0} {}", "a a b"}, // numbered ones leave the counter alone
      {"{x} {}", "{x} a"},
      {"{ 0} {0 }", "{ 0} {0 }"},
      {"{+} {-} {-1} {++1}", "{+} {-} {-1} {++1}"},
      {"{5} {2}", "{5} {2}"},
      {"{99999999999999999999999} {}", "{99999999999999999999999} a"},
      {"open { then {}", "open { then a"},
      {"{", "{"},
      {"}{", "}{"},
      {"{{}}", "{a}"},
      {"{a{}", "{aa"},
      {"", ""},
      {"no braces", "no braces"},
      {"trailing {}", "trailing a"},
      {"{}{}{}{}", "ab{}{}"},
      {"{00001}", "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trf(c.tmpl, "a", "b"), c.want) << c.tmpl;
}

TEST(Translations, TrfShowsValuesInTheirTextForm) {
  LanguageScope scope(Lang::En);
  // Numbers appear in their shortest form: std::to_string would give "-1.500000" here.
  EXPECT_EQ(trf("{} {} {} {}", 42, -1.5, std::string("text"), std::string_view("view")), "42 -1.5 text view");
  // A path streamed with << would come out in quotation marks, and those must not reach the
  // interface.
  EXPECT_EQ(trf("{}", fs::path("/tmp/a b/Demo.tavlio")), "/tmp/a b/Demo.tavlio");
  EXPECT_EQ(trf("{} {}", 'x', true), "x true");
  EXPECT_EQ(trf("{}"), "{}");
  // A value containing braces is not scanned again.
  EXPECT_EQ(trf("{} {}", "{1}", "z"), "{1} z");
}

TEST(Translations, TrfTranslatesBeforeFilling) {
  LanguageScope scope(Lang::De);
  // Filling first would ask the table for "12 days ago", which is not its key, and the text would
  // stay English.
  EXPECT_EQ(trf("{} days ago", 12), "vor 12 Tagen");
  EXPECT_EQ(trf("Delete “{}”?", fs::path("Aufnahme 1.tavlio")), "„Aufnahme 1.tavlio“ löschen?");
  // Not in the table: filled as written.
  EXPECT_EQ(trf("{} of {}", 1, 2), "1 of 2");
}

TEST(Translations, LanguageFromTag) {
  struct Case {
    std::string_view tag;
    Lang want;
  };
  // Only the part before the first "-", "_", "." or "@" names the language, with case and outer
  // blanks ignored, and it must match in full: "deu" is not "de". For Chinese, Hant or one of the
  // regions TW, HK and MO gives the traditional script, and the region wins over the script in
  // "zh-Hans-HK". What is not recognised becomes English.
  const Case cases[] = {
      {"ko-KR", Lang::Ko},
      {"  KO-kr \t", Lang::Ko},
      {"ko", Lang::Ko},
      {"ja_JP.UTF-8", Lang::Ja},
      {"de.UTF-8", Lang::De},
      {"de_AT@euro", Lang::De},
      {"es-419", Lang::Es},
      {"fr_CA", Lang::Fr},
      {"it_IT", Lang::It},
      {"pt-BR", Lang::Pt},
      {"pt-PT", Lang::Pt},
      {"pt_PT.UTF-8", Lang::Pt},
      {"zh-TW", Lang::ZhHant},
      {"zh_Hant", Lang::ZhHant},
      {"zh-HK", Lang::ZhHant},
      {"zh-MO", Lang::ZhHant},
      {"zh_Hant_TW", Lang::ZhHant},
      {"zh_TW.UTF-8", Lang::ZhHant},
      {"zh-CN", Lang::ZhHans},
      {"zh", Lang::ZhHans},
      {"zh_CN.UTF-8", Lang::ZhHans},
      {"zh-Hans-HK", Lang::ZhHant},
      {"zh-SG", Lang::ZhHans},
      {"en-US", Lang::En},
      {"deu", Lang::En},
      {"C", Lang::En},
      {"C.UTF-8", Lang::En},
      {"POSIX", Lang::En},
      {"", Lang::En},
      {"   ", Lang::En},
      {"xx-KO", Lang::En},
      {"-ko", Lang::En},
      {"k", Lang::En},
  };
  for (const Case& c : cases)
    EXPECT_EQ(language_from_tag(c.tag), c.want) << "'" << c.tag << "'";
}

// The locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG. If it is missing, "C" or
// "POSIX", the answer is English at once. Otherwise the LANGUAGE list is tried from the left, then
// the locale itself: in "sv:nb:pt_BR:en" the first two are not ours, so pt_BR wins and "en" is not
// reached.
TEST(Translations, SystemLanguageReadsTheLocaleVariablesInOrder) {
  struct Case {
    // nullopt leaves a variable unset and "" sets it empty. Both occur in the cases because they
    // must lead to the same answer.
    std::optional<std::string> language, lc_all, lc_messages, lang;
    Lang want;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {none, none, none, none, Lang::En},
      {none, none, none, "ko_KR.UTF-8", Lang::Ko},
      {none, none, "fr_FR.UTF-8", "ko_KR.UTF-8", Lang::Fr},
      {none, "ja_JP.UTF-8", "fr_FR.UTF-8", "ko_KR.UTF-8", Lang::Ja},
      {none, "C", "fr_FR.UTF-8", "ko_KR.UTF-8", Lang::En},
      {none, none, "POSIX", "de_DE.UTF-8", Lang::En},
      {none, "", "", "zh_TW.UTF-8", Lang::ZhHant}, // empty counts as unset
      {none, "", none, "", Lang::En},
      // LANGUAGE comes first, its first language that we have winning.
      {"de:en", none, none, "en_US.UTF-8", Lang::De},
      {"en:de", none, none, "ko_KR.UTF-8", Lang::En},
      {"sv:nb:pt_BR:en", none, none, "en_US.UTF-8", Lang::Pt},
      {"zh_TW", "ja_JP.UTF-8", none, none, Lang::ZhHant},
      {"sv:nb", none, none, "ko_KR.UTF-8", Lang::Ko}, // none of ours: the locale
      {"::it", none, none, "en_GB.UTF-8", Lang::It},
      {"", none, none, "fr_FR.UTF-8", Lang::Fr},
      {"de", none, none, "C.UTF-8", Lang::De},
      // The C locale keeps English, LANGUAGE or not.
      {"de:en", "C", none, "fr_FR.UTF-8", Lang::En},
      {"de:en", none, none, "POSIX", Lang::En},
      {"de:en", none, none, none, Lang::En},
  };
  for (const Case& c : cases) {
    // All four variables are given in each round, the unset ones too, so the locale of the machine
    // running the tests cannot decide a case. They are named objects because they have to last
    // until the check.
    testenv::ScopedEnv language("LANGUAGE", c.language);
    testenv::ScopedEnv all("LC_ALL", c.lc_all);
    testenv::ScopedEnv messages("LC_MESSAGES", c.lc_messages);
    testenv::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(system_language(), c.want) << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " "
                                         << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

// Each test runs in its own process, so here the index is built by whichever
// of the threads comes first while the others wait for it.
TEST(Translations, ConcurrentFirstUseSeesOneIndex) {
  // Set before the threads start. Nothing may call tr between here and the latch, or the index
  // would already be built when they arrive.
  LanguageScope scope(Lang::Ja);
  constexpr int threads = 8;
  // Holds each thread until the eighth has arrived, so that their first lookups fall together as
  // closely as possible.
  std::latch start(threads);
  // Sized in advance, with one slot for each thread, so the threads write without a lock.
  std::vector<const char*> seen(threads);
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      const char* first = nullptr;
      for (int n = 0; n < 1000; ++n) {
        std::string_view got = tr("Cancel");
        // A wrong text ends the thread with its slot still null, which the comparisons after the
        // join turn into a failure.
        if (got != "キャンセル") return;
        first = got.data();
      }
      seen[i] = first;
    });
  // Destroying a jthread joins it, so the slots are read only after the last write.
  pool.clear();
  for (const char* s : seen)
    EXPECT_EQ(s, seen[0]);
  // If all the threads had failed, their slots would be equally null and the loop above would
  // pass.
  EXPECT_NE(seen[0], nullptr);
}

TEST(ErrorInLanguage, CommonSystemErrorsGetTheirReasonAndTheRestStays) {
  struct Case {
    std::string raw, english;
  };
  // A reason counts only as a whole part of the chain between ": " marks, which is why a quoted
  // file name that contains one is left alone. Its "(os error N)" is dropped and the parts before
  // it stay. Several system texts share one reason, as "Operation not permitted" and "Permission
  // denied" do.
  const std::vector<Case> cases = {
      {"meta.json: No such file or directory (os error 2)", "meta.json: No such file or folder"},
      {"open output: Permission denied (os error 13)", "open output: Permission denied"},
      {"rename: Operation not permitted (os error 1)", "rename: Permission denied"},
      {"write MP4 packet: No space left on device", "write MP4 packet: The disk is full"},
      {"edit.json: Read-only file system (os error 30)", "edit.json: The disk is read-only"},
      {"mic.wav: File too large (os error 27)", "mic.wav: The file is too large"},
      {"meta.json: not a regular file", "meta.json: Not a regular file"},
      {"download https://example.org/a/b.json: Could not resolve host: example.org",
       "download https://example.org/a/b.json: The server was not found: example.org"},
      // The HTTP client names the refusal twice; it is said once.
      {"download http://127.0.0.1:9/x: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to "
       "server",
       "download http://127.0.0.1:9/x: The connection was refused"},
      {"connect: Connection refused (os error 111)", "connect: The connection was refused"},
      // Memory that ran out, as the encoder, the C library and an allocation say it.
      {"not enough memory: encode video frame: Generic error in an external library",
       "Not enough memory: encode video frame: Generic error in an external library"},
      {"open H.264 encoder: Cannot allocate memory", "open H.264 encoder: Not enough memory"},
      {"open recording: std::bad_alloc", "open recording: Not enough memory"},
      // Names that only look like errors, and unknown errors, stay as they are.
      {"“No such file or directory.tavlio” is in use: busy",
       "“No such file or directory.tavlio” is in use: busy"},
      {"decode: Invalid data found when processing input",
       "decode: Invalid data found when processing input"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_in_language(c.raw), c.english) << c.raw;
  // Every reason in every language, the rest of the chain untouched.
  const std::string_view reasons[] = {
      "No such file or folder",     "Permission denied",        "The disk is full",
      "The disk is read-only",      "The file is too large",    "Not a regular file",
      "The connection was refused", "The server was not found", "Not enough memory"};
  for (Lang lang : all_languages) {
    LanguageScope scope(lang);
    for (std::string_view reason : reasons)
      EXPECT_FALSE(tr(reason).empty());
    // The expected text is put together from tr, so this checks in each language that the file
    // name stays in front and only the reason changes.
    EXPECT_EQ(error_in_language("meta.json: No such file or directory (os error 2)"),
              std::string("meta.json: ") + std::string(tr("No such file or folder")));
    // A missing row would hand the English text back, so a differing text shows that the row was
    // found. In English the two are equal by design.
    if (lang != Lang::En) {
      EXPECT_NE(tr("No such file or folder"), "No such file or folder");
    }
  }
}

// The desktop entry and the AppStream file speak the interface's languages:
// every text the desktop shows has a cell for each of the other nine, under
// a locale tag that names that language.
TEST(Translations, TheDesktopEntryAndTheAppStreamFileSpeakEveryLanguage) {
  // A file that cannot be opened reads as an empty string, which the assertions below turn into a
  // failure.
  auto read = [](const char* name) {
    std::ifstream in(testenv::source_dir() / "tavlio" / "data" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::set<Lang> others(std::begin(all_languages) + 1, std::end(all_languages));

  const std::string entry = read("tavlio.desktop");
  ASSERT_FALSE(entry.empty());
  for (const std::string key : {"GenericName", "Comment", "Keywords"}) {
    std::set<Lang> found;
    size_t lines = 0;
    // The line break in front ties the match to the start of a line, and the bracket behind passes
    // over the untagged line, which carries the English text.
    for (size_t at = entry.find("\n" + key + "["); at != std::string::npos;
         at = entry.find("\n" + key + "[", at + 1)) {
      // Skips the line break, the key and the bracket. With "\nComment[de]=x" found at 0, open is
      // 1 + 7 + 1 = 9, the "d", and close is 11.
      const size_t open = at + 1 + key.size() + 1, close = entry.find(']', open);
      const std::string tag = entry.substr(open, close - open);
      // The value starts behind "]=", so at close + 2, and runs to the end of the line. In the
      // example above, with a line break at 14, its length is 14 - 11 - 2 = 1.
      const std::string value = entry.substr(close + 2, entry.find('\n', close) - close - 2);
      EXPECT_EQ(entry[close + 1], '=') << key << "[" << tag << "]";
      EXPECT_FALSE(value.empty()) << key << "[" << tag << "]";
      // A tag that is not recognised comes back as English, which is not among the others, so a
      // mistyped tag fails the comparison of the sets.
      found.insert(language_from_tag(tag));
      ++lines;
    }
    EXPECT_EQ(found, others) << key;
    // The set hides repeats: "pt" and "pt_BR" both count as Portuguese. The number of lines brings
    // such a pair to light.
    EXPECT_EQ(lines, others.size()) << key << ": one line a language";
  }

  const std::string metainfo = read("app.tavlio.Tavlio.metainfo.xml");
  ASSERT_FALSE(metainfo.empty());
  std::set<Lang> found;
  // Includes the attribute, so a summary without a language is not matched.
  const std::string marker = "<summary xml:lang=\"";
  for (size_t at = metainfo.find(marker); at != std::string::npos; at = metainfo.find(marker, at + 1)) {
    const size_t open = at + marker.size();
    found.insert(language_from_tag(metainfo.substr(open, metainfo.find('"', open) - open)));
  }
  EXPECT_EQ(found, others) << "the AppStream summary";
}

// A part of a chain that is a text of the table reads in the language, and
// "PART: {}" takes the rest of the chain as its value.
TEST(ErrorInLanguage, TextsOfTheTableInAChainAreSaidInTheLanguage) {
  LanguageScope scope(Lang::De);
  struct Case {
    const char* raw;
    const char* said;
  } cases[] = {
      {"Captions could not be made.", "Untertitel konnten nicht erstellt werden."},
      {"open x.wav: Captions could not be made.", "open x.wav: Untertitel konnten nicht erstellt werden."},
      {"The speech model is downloaded once, on first use, and could not be fetched: http://h/m: "
       "No such file or directory (os error 2)",
       "Das Sprachmodell wird einmalig beim ersten Gebrauch heruntergeladen und konnte nicht geladen werden: "
       "http://h/m: Datei oder Ordner nicht vorhanden"},
      // Sentences after " · " are said one by one; a text whose value ends it
      // takes the rest of its sentence.
      {"The speech model is downloaded once, on first use, and could not be fetched: http://h/m: "
       "No such file or directory (os error 2) · To use model files you already have, copy config.json, "
       "tokenizer.json and model.safetensors into /m/whisper-base/",
       "Das Sprachmodell wird einmalig beim ersten Gebrauch heruntergeladen und konnte nicht geladen werden: "
       "http://h/m: Datei oder Ordner nicht vorhanden · Um vorhandene Modelldateien zu verwenden, kopieren "
       "Sie "
       "config.json, tokenizer.json und model.safetensors nach /m/whisper-base/"},
      {"Zoom 2 · Exporting x", "Zoom 2 · Exporting x"},
      // The text without its value, or with its own words changed, is not the table's.
      {"The speech model is downloaded once, on first use, and could not be fetched",
       "The speech model is downloaded once, on first use, and could not be fetched"},
      {"Captions could not be made", "Captions could not be made"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_in_language(c.raw), c.said) << c.raw;
}

// A message is said when it is drawn: the same one reads in each language
// it meets, its values (a name, an error chain) filled in.
TEST(Messages, AreSaidInTheLanguageOfTheMomentTheyAreShown) {
  // Built while English is in force and said again in German below, so neither the text nor the
  // error inside it may be turned into a string here.
  const Message saved = Message::text("The edit could not be saved: {}",
                                      Message::error("edit.json: No such file or directory"));
  const Message hid = Message::text("Hid {} places", 2);
  // The name holds a "{}" of its own, which must not be taken for a placeholder once it has been
  // filled in.
  const Message named = Message::text("Delete “{}”?", std::string("Demo {}"));
  EXPECT_EQ(saved.said(), "The edit could not be saved: edit.json: No such file or folder");
  EXPECT_EQ(hid.said(), "Hid 2 places");
  EXPECT_EQ(named.said(), "Delete “Demo {}”?") << "a value's braces stay as written";
  {
    LanguageScope scope(Lang::De);
    // The error inside is reworded anew along with the sentence around it, so no English is left
    // in the result.
    EXPECT_EQ(saved.said(),
              "Die Änderungen konnten nicht gespeichert werden: edit.json: Datei oder Ordner nicht "
              "vorhanden");
    EXPECT_EQ(hid.said(), "2 Stellen ausgeblendet");
  }
  LanguageScope scope(Lang::Ko);
  EXPECT_EQ(hid.said(), "2곳을 숨겼습니다");
  // Korean is in force and this text has a row, as the line above shows, so its coming back
  // unchanged proves that no lookup took place.
  EXPECT_EQ(Message::plain("Hid {} places").said(), "Hid {} places") << "plain words are not looked up";
}

} // namespace
} // namespace tavlio
