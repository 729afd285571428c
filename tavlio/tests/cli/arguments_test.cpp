// Argument reading of the command line, without starting the program.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace tavlio::cli;
using Args = std::vector<std::string>;

// The option tests further down expect these same texts, so the option parser has to hand on the
// number reader's message as it is, without adding the option's name.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

// Turns a result into one string, so that a table can keep expected values and expected messages
// in the same column: 7 becomes "ok 7", a failure becomes its report.
template <typename T> std::string outcome(const base::Result<T>& r) {
  return r ? "ok " + std::to_string(*r) : r.error().report();
}

// One leading plus and leading zeros are accepted. A minus is refused even in "-0", and spaces are
// not trimmed. The two longest plain numbers stand on either side of the limit, 2^32 - 1 and 2^32.
TEST(NumberReading, UnsignedIntegersTakeTheirDigitsOneByOne) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"0", "ok 0"},
      {"60", "ok 60"},
      {"+7", "ok 7"},
      {"007", "ok 7"},
      {"4294967295", "ok 4294967295"},
      {"", kEmpty},
      {"+", kDigit},
      {"-", kDigit},
      {"-1", kDigit},
      {"-0", kDigit},
      {" 1", kDigit},
      {"1 ", kDigit},
      {"12a", kDigit},
      {"1.5", kDigit},
      {"++1", kDigit},
      {"4294967296", kLarge},
      // The overflow comes before the bad digit further on, and the reverse.
      {"99999999999x", kLarge},
      {"1x99999999999", kDigit},
  };
  // The quotes in the failure text make an empty case and a stray space visible.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_u32(c.text)), c.expected) << '"' << c.text << '"';
  // 2^64 - 1 is the last number that fits, and one more is refused with the same message as in 32
  // bits.
  EXPECT_EQ(outcome(parse_u64("18446744073709551615")), "ok 18446744073709551615");
  EXPECT_EQ(outcome(parse_u64("18446744073709551616")), kLarge);
}

// The negative side reaches one further than the positive: 2147483648 is too large, yet
// -2147483648 is read. Gathering the digits as a positive 32-bit number and negating at the end
// would lose that value.
TEST(NumberReading, SignedIntegersHaveBothEnds) {
  EXPECT_EQ(outcome(parse_i32("-2147483648")), "ok -2147483648");
  EXPECT_EQ(outcome(parse_i32("2147483647")), "ok 2147483647");
  EXPECT_EQ(outcome(parse_i32("2147483648")), kLarge);
  EXPECT_EQ(outcome(parse_i32("-2147483649")), "number too small to fit in target type");
  // A sign with no digits is a bad digit, not empty text, and so is a second sign.
  EXPECT_EQ(outcome(parse_i32("-")), kDigit);
  EXPECT_EQ(outcome(parse_i32("--1")), kDigit);
}

// The values are compared exactly, so "1E-2" must give the same double as the literal 0.01. An
// exponent beyond the range, as in "1e400", gives infinity and is not an error.
TEST(NumberReading, DecimalNumbers) {
  struct Case {
    const char* text;
    double value;
  };
  const Case good[] = {{"2", 2},       {"2.5", 2.5},        {"+2.5", 2.5},     {"-0.25", -0.25},
                       {".5", 0.5},    {"5.", 5},           {"1e3", 1e3},      {"1E-2", 0.01},
                       {"2.5e+1", 25}, {"1e400", INFINITY}, {"inf", INFINITY}, {"-Infinity", -INFINITY}};
  for (const auto& c : good) {
    auto r = parse_f64(c.text);
    // The result has to hold a value before it is dereferenced, so a failed reading ends the test
    // here and shows its message.
    ASSERT_TRUE(r) << c.text << ": " << r.error().report();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // NaN is unequal even to itself, so it cannot stand in the table above and is checked with
  // isnan.
  auto nan = parse_f64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  EXPECT_EQ(parse_f64("").error().report(), "cannot parse float from empty string");
  // The whole text must be a number. Several of these would pass in strtod, whole or in part:
  // "0x10" as sixteen, " 1" after skipping the space, "2s" up to the letter.
  for (const char* bad : {".", "+", "-", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1,5", "abc",
                          "nan(1)", "infinit", "2s"})
    EXPECT_EQ(parse_f64(bad).error().report(), "invalid float literal") << '"' << bad << '"';
}

// A window finder that answers without a desktop and counts its calls.
struct FakeWindows {
  // The search texts in the order they came, so a test can check both how the parser changed them
  // and that it did not search at all.
  std::vector<std::string> searches;
  // The returned function keeps a pointer to this object, so the object has to outlive each parse
  // that is given the finder.
  WindowFinder finder() {
    return [this](const std::string& search) -> base::Result<FollowedWindow> {
      searches.push_back(search);
      // The search must be a part of "notepad" in exactly these small letters. "NOTE" is found
      // only because the parser lowers it first.
      if (std::string("notepad").find(search) == std::string::npos)
        return base::failf("no window titled like \"{}\"", search);
      // Monitor 1 and a set area differ from the defaults, monitor 0 and no area, so a test can
      // tell that they came from the window.
      return FollowedWindow{"Notepad", 0x4200007, 1, tavlio::Area{10, 20, 300, 200}};
    };
  }
};

// The argument list starts with the verb itself. The second parameter is the folder name used when
// no --out is given.
TEST(RecordArguments, DefaultsAndEveryOption) {
  FakeWindows windows;
  auto defaults = parse_record_args(Args{"record"}, "recording-1.tavlio", windows.finder());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->out, "recording-1.tavlio");
  EXPECT_EQ(defaults->monitor, 0u);
  EXPECT_EQ(defaults->fps, 60u);
  EXPECT_TRUE(defaults->system_audio);
  EXPECT_TRUE(defaults->mic);
  // These are optionals, so the check is for presence and not for value: a camera 0 that was set
  // would count as true here.
  EXPECT_FALSE(defaults->seconds || defaults->camera || defaults->area || defaults->window ||
               defaults->mic_device);

  // The area text is untidy on purpose: spaces around the numbers are dropped and the empty piece
  // between two commas is skipped, so " 10, 20,,640 ,480" still gives the four numbers 10, 20, 640
  // and 480.
  auto all =
      parse_record_args(Args{"record", "--out", "a b", "--monitor", "2", "--fps", "30", "--seconds", "1.5",
                             "--camera", "0", "--area", " 10, 20,,640 ,480", "--no-system", "--no-mic"},
                        "unused", windows.finder());
  ASSERT_TRUE(all) << all.error().report();
  EXPECT_EQ(all->out, "a b");
  EXPECT_EQ(all->monitor, 2u);
  EXPECT_EQ(all->fps, 30u);
  EXPECT_EQ(all->seconds, 1.5);
  // An optional that holds 0 is not equal to an empty one, so this shows that camera 0 was chosen.
  EXPECT_EQ(all->camera, 0u);
  EXPECT_EQ(all->area, (tavlio::Area{10, 20, 640, 480}));
  EXPECT_FALSE(all->system_audio);
  EXPECT_FALSE(all->mic);
  // Without --window the finder is not called, so reading the other options needs no desktop.
  EXPECT_TRUE(windows.searches.empty());
}

// Options take effect from left to right. --window comes after --monitor 5 here, so the window's
// monitor 1 replaces the 5, just as the second --fps replaces the first.
TEST(RecordArguments, LaterOptionsWinAndTheWindowSetsMonitorAndArea) {
  FakeWindows windows;
  auto r =
      parse_record_args(Args{"record", "--fps", "10", "--fps", "24", "--monitor", "5", "--window", "NOTE"},
                        "out", windows.finder());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->fps, 24u);
  // One option makes one search, and the text arrives in small letters.
  EXPECT_EQ(windows.searches, (std::vector<std::string>{"note"}));
  EXPECT_EQ(r->window, 0x4200007u);
  EXPECT_EQ(r->monitor, 1u);
  EXPECT_EQ(r->area, (tavlio::Area{10, 20, 300, 200}));

  // Every letter is lowered, not only ASCII ones; bytes that are not UTF-8 pass.
  EXPECT_FALSE(parse_record_args(Args{"record", "--window", "ÉCRAN Ωmega \xff"}, "out", windows.finder()));
  // The parse failed, but the fake notes the text before it looks for a match, so the lowered form
  // can still be read here.
  EXPECT_EQ(windows.searches.back(), "écran ωmega \xff");

  // An area after the window replaces the window's part of the monitor.
  auto after =
      parse_record_args(Args{"record", "--window", "pad", "--area", "1,2,3,4"}, "out", windows.finder());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->area, (tavlio::Area{1, 2, 3, 4}));
  // Only the area was replaced. The window is still the one to follow.
  EXPECT_EQ(after->window, 0x4200007u);
}

// Monitor and camera are indexes into lists, whatever their size; the frame
// rate is a 32-bit number. An index past the list is the recorder's to refuse
// ("no monitor #4294967296"), not the reading's.
TEST(RecordArguments, IndexesTakeAnyUnsignedNumberAndTheFrameRate32Bits) {
  FakeWindows windows;
  struct Case {
    const char* option;
    const char* value;
    std::string expected; // "ok N" or the reading's message
  };
  const Case cases[] = {
      {"--monitor", "4294967295", "ok 4294967295"},
      {"--monitor", "4294967296", "ok 4294967296"},
      {"--monitor", "18446744073709551615", "ok 18446744073709551615"},
      {"--monitor", "18446744073709551616", kLarge},
      {"--camera", "4294967296", "ok 4294967296"},
      {"--camera", "+7", "ok 7"},
      {"--camera", "18446744073709551616", kLarge},
      {"--fps", "4294967295", "ok 4294967295"},
      {"--fps", "4294967296", kLarge},
  };
  for (const Case& c : cases) {
    auto r = parse_record_args(Args{"record", c.option, c.value}, "out", windows.finder());
    // Reads back only the field that the option sets. An unset camera would show as "ok 0", which
    // no case expects, so it cannot pass unnoticed.
    std::string got;
    if (!r)
      got = r.error().report();
    else if (std::string_view(c.option) == "--monitor")
      got = "ok " + std::to_string(r->monitor);
    else if (std::string_view(c.option) == "--camera")
      got = "ok " + std::to_string(r->camera.value_or(0));
    else
      got = "ok " + std::to_string(r->fps);
    EXPECT_EQ(got, c.expected) << c.option << " " << c.value;
  }
}

TEST(RecordArguments, Failures) {
  FakeWindows windows;
  const std::string usage(kUsage);
  struct Case {
    Args args;
    std::string message;
  };
  // An option at the end of the list lacks its value, while an empty string is a value and gets as
  // far as the number reader. Wrong counts and wrong numbers in --area share one message. Option
  // names are case-sensitive, and a bare word counts as an unknown option.
  const Case cases[] = {
      {{"record", "--fps"}, "--fps needs a value"},
      {{"record", "--out"}, "--out needs a value"},
      {{"record", "--no-mic", "--window"}, "--window needs a value"},
      {{"record", "--fps", "x"}, kDigit},
      {{"record", "--fps", ""}, kEmpty},
      {{"record", "--monitor", "-1"}, kDigit},
      {{"record", "--camera", "18446744073709551616"}, kLarge},
      {{"record", "--seconds", ""}, "cannot parse float from empty string"},
      {{"record", "--seconds", "2s"}, "invalid float literal"},
      {{"record", "--area", "1,2,3"}, "--area needs x,y,w,h"},
      {{"record", "--area", "1,2,3,4,5"}, "--area needs x,y,w,h"},
      {{"record", "--area", "a,b,c,d"}, "--area needs x,y,w,h"},
      {{"record", "--area", ""}, "--area needs x,y,w,h"},
      {{"record", "--window", "Calc"}, "no window titled like \"calc\""},
      {{"record", "--FPS", "30"}, "unknown option --FPS\n" + usage},
      {{"record", "out-folder"}, "unknown option out-folder\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = parse_record_args(c.args, "out", windows.finder());
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_EQ(r.error().report(), c.message) << c.args.back();
  }
}

// Each word that is neither --qa nor its value goes to the first field, even "--verbose", and the
// last such word stays. A closing --qa without a value clears the script named before it, so "--qa
// a --qa" leaves none.
TEST(WindowedArguments, LastFolderAndLastScriptWin) {
  struct Case {
    Args args;
    WindowedStart expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"HELP"}, {"HELP", std::nullopt}},
      {{"x", "--qa", "a", "--qa", "b", "y"}, {"y", "b"}},
      {{"x", "--qa", "a", "--qa"}, {"x", std::nullopt}},
      {{"--qa", "@script.txt"}, {std::nullopt, "@script.txt"}},
      {{"--verbose", "rec.tavlio"}, {"rec.tavlio", std::nullopt}},
      {{"rec.tavlio", "--verbose"}, {"--verbose", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan_windowed_args(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST(ProbeArguments, PictureOptionAndUsageFailures) {
  auto plain = parse_probe_args(Args{"probe", "clip.mp4"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->file, "clip.mp4");
  EXPECT_FALSE(plain->png_frame);

  // The number and the picture's path both have to follow --png. Words after them are ignored.
  auto picture = parse_probe_args(Args{"probe", "clip.mp4", "--png", "12", "f.png", "ignored"});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->png_frame, 12u);
  EXPECT_EQ(picture->png_out, "f.png");

  for (const Args& bad :
       {Args{"probe"}, Args{"probe", "c.mp4", "--png", "3"}, Args{"probe", "c.mp4", "--png"},
        Args{"probe", "c.mp4", "--pgn", "3", "o.png"}, Args{"probe", "c.mp4", "--png", "x", "o.png"},
        Args{"probe", "c.mp4", "--png", "-1", "o.png"}}) {
    auto r = parse_probe_args(bad);
    ASSERT_FALSE(r) << testing::PrintToString(bad);
    // Each failure gives the bare usage text. Even a bad frame number does not show the number
    // reader's own message, unlike in the record options.
    EXPECT_EQ(r.error().report(), kUsage);
  }
}

// The reader returns plain arguments and not a result, so it has no way to refuse: "ten" and an
// empty text quietly become the default of 8 seconds.
TEST(SynthArguments, FolderAndSecondsWithQuietDefaults) {
  EXPECT_EQ(parse_synth_args(Args{"synth"}).folder, "synth.tavlio");
  EXPECT_EQ(parse_synth_args(Args{"synth"}).seconds, 8);
  EXPECT_EQ(parse_synth_args(Args{"synth", "d"}).folder, "d");
  EXPECT_EQ(parse_synth_args(Args{"synth", "d", "2.5"}).seconds, 2.5);
  EXPECT_EQ(parse_synth_args(Args{"synth", "d", "ten"}).seconds, 8);
  EXPECT_EQ(parse_synth_args(Args{"synth", "d", ""}).seconds, 8);
}

} // namespace

// `record` closes with a warning only when the machine was too busy for a
// while, with its figures and what helps.
TEST(RecordWarnings, TooBusySaysTheFiguresAndWhatHelps) {
  tavlio::RecorderState state;
  tavlio::Meta meta;
  meta.fps = 60;
  meta.width = 1920;
  meta.height = 1080;
  state.changes_seen = 600;
  state.changes_kept = 150;
  // The wait is counted in units of 100 nanoseconds: 26,000,000 of them are the 2.6 s in the
  // message.
  state.longest_wait = 26'000'000;
  // Only 150 of 600 changes were kept, yet nothing is said while busy_seconds is 0: the busy time
  // decides, not the share kept.
  EXPECT_EQ(busy_warning(state, meta), "") << "never too busy: nothing to say";
  state.busy_seconds = 7;
  EXPECT_EQ(
      busy_warning(state, meta),
      "warning: the computer was too busy for 60 fps at 1920x1080: 150 of 600 screen changes kept (25%), 7 s "
      "with fewer than half kept, the longest wait for a new picture 2.6 s. A lower frame rate (--fps 30) "
      "or a smaller area (--area) helps.");
}
