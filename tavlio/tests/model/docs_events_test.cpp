/*
 * Checks the JSON text of input events, one event to a line, in both directions. A constant table
 * pairs events with their exact lines; one test compares the pairs both ways, and the save test
 * repeats the same table to build a large file. The other tests give the reader lines it must
 * accept, skip or shorten, step through text line by line, and make writing fail. The table is the
 * only thing the tests share, so they can run in any order.
 */
#include "model/events.h"

#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio {
namespace {

using E = Event;

// Used both ways: the writer must produce exactly this line plus a line feed, and the reader must
// turn it back into an equal event. A new row therefore needs the writer's own key order and
// spacing.
struct LineCase {
  Event event;
  std::string line; // without its line feed
};

// The rows hold the edges: the 32-bit limits for x and y, the 64-bit maximum for t, and negative
// times. An absent image leaves its key out while image 0 is written, so 0 must not be taken for
// none. In the second shortcut, the quote, backslash and control characters are escaped but Ä
// stays as it is.
const std::vector<LineCase>& line_cases() {
  static const std::vector<LineCase> cases = {
      {E::Move{0, 812, 455}, R"({"e":"move","t":0,"x":812,"y":455})"},
      {E::Move{-5, -2147483648, 2147483647}, R"({"e":"move","t":-5,"x":-2147483648,"y":2147483647})"},
      {E::Cursor{16000, CursorKind::Text, {}}, R"({"e":"cursor","t":16000,"kind":"text"})"},
      {E::Cursor{48000, CursorKind::Other, 0}, R"({"e":"cursor","t":48000,"kind":"other","image":0})"},
      {E::Cursor{1, CursorKind::ResizeNwse, {}}, R"({"e":"cursor","t":1,"kind":"resize_nwse"})"},
      {E::Cursor{2, CursorKind::NotAllowed, {}}, R"({"e":"cursor","t":2,"kind":"not_allowed"})"},
      {E::Down{1250000, 400, 300, MouseButton::Left},
       R"({"e":"down","t":1250000,"x":400,"y":300,"b":"left"})"},
      {E::Up{1340000, 400, 300, MouseButton::Middle},
       R"({"e":"up","t":1340000,"x":400,"y":300,"b":"middle"})"},
      {E::Shortcut{2000000, "Ctrl+S"}, R"({"e":"shortcut","t":2000000,"keys":"Ctrl+S"})"},
      {E::Shortcut{3, "Ctrl+\"\\\x01\tÄ"}, R"({"e":"shortcut","t":3,"keys":"Ctrl+\"\\\u0001\tÄ"})"},
      {E::Typing{2100000}, R"({"e":"typing","t":2100000})"},
      {E::Pause{3000000}, R"({"e":"pause","t":3000000})"},
      {E::Resume{9223372036854775807}, R"({"e":"resume","t":9223372036854775807})"},
  };
  return cases;
}

TEST(DocsEvents, EachKindHasItsExactLineAndReadsBack) {
  for (const LineCase& c : line_cases()) {
    EXPECT_EQ(event_line(c.event), c.line + "\n");
    auto back = parse_event_line(c.line);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(*back, c.event) << c.line;
  }
}

TEST(DocsEvents, EveryNameOfTheChoicesRoundTrips) {
  // Counts through the enum by value, so it relies on the kinds running from 0 without gaps and on
  // Other being the last. A kind added after Other would not be tried.
  for (int k = 0; k <= static_cast<int>(CursorKind::Other); ++k) {
    Event e = E::Cursor{1, static_cast<CursorKind>(k), {}};
    // Compares an optional with an event: a line that fails to read is simply unequal, with no
    // dereference.
    EXPECT_EQ(parse_event_line(event_line(e)), e) << event_line(e);
  }
  for (MouseButton b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
    Event e = E::Down{1, 2, 3, b};
    EXPECT_EQ(parse_event_line(event_line(e)), e);
  }
  // A round trip passes with any spelling that writer and reader share, so two names are pinned
  // here.
  EXPECT_EQ(cursor_kind_name(CursorKind::ResizeH), "resize_h");
  EXPECT_EQ(mouse_button_name(MouseButton::Right), "right");
}

// Each line is read alone, then all of them as one file. Key order is free and unknown keys may
// hold any valid value. A repeated key spoils a line only if the kind uses it: x twice fails a
// move but not a typing event, which has no x.
TEST(DocsEvents, LinesFollowTheLogsOwnKeyRules) {
  // An empty event means that the reader must skip the line.
  struct Case {
    std::string line;
    std::optional<Event> event;
  };
  // Number limits are tried from both sides or just past them: image 4294967295 reads and
  // 4294967296 does not, and x 2147483648 is one more than 32 signed bits hold. Times must be
  // written as integers, so 1.0 and 1e3 are refused although their values are whole.
  const std::vector<Case> cases = {
      // read
      {R"({"t":5,"e":"typing"})", E::Typing{5}},
      {R"({"e":"cursor","t":1,"kind":"arrow","image":null})", E::Cursor{1, CursorKind::Arrow, {}}},
      {R"({"x":3,"b":"right","e":"up","y":-4,"t":8})", E::Up{8, 3, -4, MouseButton::Right}},
      {R"({"e":"move","t":1,"x":2,"y":3,"extra":{"a":[1,{"b":null}]},"z":"q"})", E::Move{1, 2, 3}},
      {R"({"e":"typing","t":7,"x":1.5,"x":"twice"})", E::Typing{7}}, // keys a kind lacks are ignored
      {"  {\"e\":\"pause\",\"t\":-4} \t\r", E::Pause{-4}},
      {R"({"e":"cursor","t":1,"kind":"other","image":4294967295})",
       E::Cursor{1, CursorKind::Other, 4294967295u}},
      {R"({"e":"shortcut","t":1,"keys":"\u00c4\ud83d\ude00"})", E::Shortcut{1, "Ä😀"}},
      // skipped
      {R"({"e":"jump","t":1})", {}},
      {R"({"e":"typing","e":"typing","t":1})", {}},
      {R"({"e":"move","t":1,"y":2})", {}},
      {R"({"e":"move","t":1,"x":1,"y":2,"x":3})", {}},
      {R"({"e":"move","t":1,"x":2147483648,"y":0})", {}},
      {R"({"e":"typing","t":1.0})", {}},
      {R"({"e":"typing","t":1e3})", {}},
      {R"({"e":"typing","t":9223372036854775808})", {}},
      {R"({"e":"typing","t":"1"})", {}},
      {R"({"e":"typing","t":1}{"e":"typing","t":2})", {}},
      {"\xEF\xBB\xBF{\"e\":\"typing\",\"t\":1}", {}},
      {R"(["typing",1])", {}},
      {R"({"e":"down","t":1,"x":1,"y":1,"b":"Left"})", {}},
      {R"({"e":"cursor","t":1,"kind":"resize-h"})", {}},
      {R"({"e":"cursor","t":1,"kind":"other","image":-1})", {}},
      {R"({"e":"cursor","t":1,"kind":"other","image":4294967296})", {}},
      {R"({"e":"shortcut","t":1,"keys":5})", {}},
      {R"({"e":"shortcut","t":1})", {}},
      {R"({"e":null,"t":1})", {}},
      {R"({"t":1})", {}},
      {R"({"e":"typing","t":1)", {}},
      {R"({"e":"typing","t":1,})", {}},
      {"{\"e\":\"shortcut\",\"t\":1,\"keys\":\"\xC3\"}", {}},
      {"", {}},
      {"   ", {}},
      {"null", {}},
  };
  std::string file;
  std::vector<Event> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(parse_event_line(c.line), c.event) << c.line;
    // No case contains a line feed itself, so each stays one line of the joined text.
    file += c.line + "\n";
    if (c.event) expected.push_back(*c.event);
  }
  // Bad lines never stop the lines after them.
  EXPECT_EQ(parse_event_lines(file), expected);
  // Reading and writing again normalises a line: the null image and the unknown key q both
  // disappear.
  EXPECT_EQ(event_line(*parse_event_line(R"({"e":"cursor","t":1,"kind":"arrow","image":null,"q":1})")),
            "{\"e\":\"cursor\",\"t\":1,\"kind\":\"arrow\"}\n");
}

TEST(DocsEvents, LineEndingsAndTheLastLine) {
  const std::vector<Event> two = {E::Typing{1}, E::Typing{2}};
  // A carriage return before the line feed does not spoil a line.
  EXPECT_EQ(parse_event_lines("{\"e\":\"typing\",\"t\":1}\r\n{\"e\":\"typing\",\"t\":2}\r\n"), two);
  // Blank lines give no events, and the last line counts without a line feed.
  EXPECT_EQ(parse_event_lines("{\"e\":\"typing\",\"t\":1}\n\n\n{\"e\":\"typing\",\"t\":2}"), two);
  // A line only partly written by a running recording is skipped.
  EXPECT_EQ(parse_event_lines("{\"e\":\"typing\",\"t\":1}\n{\"e\":\"typing\",\"t\":2}\n{\"e\":\"ty"), two);
  EXPECT_TRUE(parse_event_lines("").empty());
  EXPECT_TRUE(parse_event_lines("\n").empty());

  // The reader keeps its place in this object, so the order of the calls matters. The second call
  // passes over "bad" to reach the resume event, and calls after the end keep returning nothing.
  EventLines lines{"{\"e\":\"pause\",\"t\":1}\nbad\n{\"e\":\"resume\",\"t\":2}"};
  EXPECT_EQ(next_event_line(lines), Event(E::Pause{1}));
  EXPECT_EQ(next_event_line(lines), Event(E::Resume{2}));
  EXPECT_EQ(next_event_line(lines), std::nullopt);
  EXPECT_EQ(next_event_line(lines), std::nullopt);
}

// A label is copied into the plan of every frame that shows it: one of
// megabytes made an export take minutes. It keeps what any frame can draw,
// cut between characters.
TEST(DocsEvents, AKeyLabelIsCutToWhatAFrameCanDraw) {
  // Two bytes but one character, which tells a limit in characters from one in bytes.
  const std::string two_bytes = "\xc3\xa9"; // é
  struct Case {
    std::string keys;
    std::string kept;
  };
  // In the last row, with N for the limit, the input has N + 1 characters and the kept label N:
  // the A and N - 1 of the é. The A puts each é at an odd offset, so a cut at an even number of
  // bytes would split one.
  const std::vector<Case> cases = {
      {"Ctrl+S", "Ctrl+S"},
      {std::string(kMaxKeyLabelChars, 'K'), std::string(kMaxKeyLabelChars, 'K')},
      {std::string(8 << 20, 'K'), std::string(kMaxKeyLabelChars, 'K')},
      {"A" +
           [&] {
             std::string s;
             for (size_t i = 0; i < kMaxKeyLabelChars; ++i)
               s += two_bytes;
             return s;
           }(),
       "A" +
           [&] {
             std::string s;
             // Adding to i avoids subtracting from an unsigned limit.
             for (size_t i = 0; i + 1 < kMaxKeyLabelChars; ++i)
               s += two_bytes;
             return s;
           }()},
  };
  for (const Case& c : cases) {
    // The keys go into the JSON unescaped, so a case must not contain quotes, backslashes or
    // control characters.
    auto event = parse_event_line(R"({"e":"shortcut","t":5,"keys":")" + c.keys + "\"}");
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->as<E::Shortcut>());
    // Prints the length on failure, as the label itself can be 8 MiB.
    EXPECT_EQ(event->as<E::Shortcut>()->keys, c.kept) << c.keys.size();
  }
}

TEST(DocsEvents, SaveWritesOneLinePerEventAndEmptiesAnOldFile) {
  testenv::TempDir dir;
  // Old content that must be gone after the first save.
  ASSERT_TRUE(base::write_file(dir / "events.jsonl", std::string(20000, 'x')));
  std::vector<Event> events;
  std::string expected;
  // Enough lines to pass through the write buffer several times.
  for (const LineCase& c : line_cases()) {
    // 13 rows times 100 make 1,300 lines.
    for (int i = 0; i < 100; ++i) {
      events.push_back(c.event);
      expected += c.line + "\n";
    }
  }
  ASSERT_TRUE(save_events(dir.path(), events));
  EXPECT_EQ(*base::read_file(dir / "events.jsonl"), expected);
  EXPECT_EQ(parse_event_lines(expected), events);

  // Saving no events must still empty the file, or the 1,300 lines above would remain.
  ASSERT_TRUE(save_events(dir.path(), {}));
  EXPECT_EQ(*base::read_file(dir / "events.jsonl"), "");
}

TEST(DocsEvents, WriteFailuresAreReported) {
  testenv::TempDir dir;
  // Saving does not create a missing folder.
  EXPECT_FALSE(save_events(dir / "missing", std::vector<Event>{E::Typing{1}}));

  // On Linux, every write to this device fails as if the disk were full.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without a buffer the write fails inside write_event_lines. With one, the error might first
  // show in fclose, whose result is ignored here. The call has to come before any other use of the
  // stream.
  std::setvbuf(full, nullptr, _IONBF, 0);
  auto st = write_event_lines(full, std::vector<Event>{E::Typing{1}, E::Typing{2}});
  // Closed before the assertion, which may leave the test early.
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().line(), "No space left on device (os error 28)");
}

} // namespace
} // namespace tavlio
