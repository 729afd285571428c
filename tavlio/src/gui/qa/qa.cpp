/*
 * Turns a test script into input events and requests that are spread over frames.
 * QaScript::from_argument splits the text into steps, next_step decides whether the next one may
 * run in this frame, and perform_step carries it out by queueing input, setting a wait or
 * returning an action. The QaScript passed in holds the state they share. take_frame_input hands
 * out one batch per call, and next_step holds steps back while batches remain, so the caller has
 * to keep taking them. A screenshot's wait ends with finish_shot or with the timeout in next_step.
 */
#include "gui/qa/qa.h"
#include "text.h"

#include "codec.h"
#include "fileio.h"
#include "json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

namespace tavlio::qa {

namespace {

// The whole text has to be the number: from_chars skips no white space and the end check refuses
// leftovers, so "12px" gives nothing and callers that allow spaces trim first. A value out of
// range for T gives nothing as well.
template <typename T> std::optional<T> parse_number(std::string_view text) {
  // A leading "+" is allowed, as in "+5".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus itself, so without this test "+-5" would read as -5.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// GLFW's key codes (from <GLFW/glfw3.h>), as plain numbers so that this
// module needs no windowing headers.
struct KeyName {
  std::string_view name;
  int code;
};
constexpr KeyName named_keys[] = {
    {"Space", 32},        {"Quote", 39},     {"Comma", 44},   {"Minus", 45},       {"Period", 46},
    {"Slash", 47},        {"Semicolon", 59}, {"Equals", 61},  {"OpenBracket", 91}, {"Backslash", 92},
    {"CloseBracket", 93}, {"Backtick", 96},  {"Escape", 256}, {"Enter", 257},      {"Tab", 258},
    {"Backspace", 259},   {"Insert", 260},   {"Delete", 261}, {"ArrowRight", 262}, {"ArrowLeft", 263},
    {"ArrowDown", 264},   {"ArrowUp", 265},  {"PageUp", 266}, {"PageDown", 267},   {"Home", 268},
    {"End", 269},
};
constexpr int glfw_key_0 = 48, glfw_key_a = 65, glfw_key_f1 = 290;

// What a step with the six-frame pause turns into (or nothing: unknown).
std::optional<QaAction> paused_command(std::string_view step, std::string_view command,
                                       std::string_view argument, bool has_argument) {
  using namespace action;
  // These words count without a colon only; "home:x" falls through and ends as unknown.
  if (!has_argument) {
    if (step == "home") return Home{};
    if (step == "export") return Export{};
    if (step == "windows") return Windows{};
    if (step == "settings") return Settings{};
  }
  if (command == "open") return Open{std::string(argument)};
  if (command == "seek") {
    auto seconds = parse_number<double>(brennik_core::trim_white_space(argument));
    // A Seek without a value, unlike the Seek{0} below, so "seek:abc" does not jump to the start.
    if (!seconds) return Seek{};
    // Cut towards zero, saturating; not a number gives 0.
    double micros = std::trunc(*seconds * 1'000'000.0);
    // from_chars also reads "nan" and "inf". Converting NaN or a value out of range to an integer
    // is undefined, so these tests come before the cast; "inf" ends at the largest int64_t.
    if (std::isnan(micros)) return Seek{0};
    // As a double this bound rounds up to 2^63, the first value that no longer fits, hence ">=".
    // An ordinary 1.5 seconds passes both bounds and gives 1500000.
    if (micros >= 9223372036854775807.0) return Seek{std::numeric_limits<int64_t>::max()};
    if (micros <= -9223372036854775808.0) return Seek{std::numeric_limits<int64_t>::min()};
    return Seek{static_cast<int64_t>(micros)};
  }
  if (command == "lang") return Lang{std::string(argument)};
  // Anything other than "dark" means light, a missing argument included.
  if (command == "theme") return Theme{argument == "dark" ? ThemeChoice::Dark : ThemeChoice::Light};
  if (command == "reveal") return Reveal{std::string(argument)};
  if (command == "source") {
    // An unknown or missing name keeps the whole screen.
    SourceChoice source = SourceChoice::Screen;
    if (argument == "area") source = SourceChoice::Area;
    if (argument == "window") source = SourceChoice::Window;
    return Source{source};
  }
  if (command == "tab") {
    auto tab = parse_number<uint64_t>(brennik_core::trim_white_space(argument));
    if (!tab) return Tab{};
    // The limit is applied in 64 bits before narrowing: 4294967297 becomes 8, where a plain cast
    // would wrap it to 1.
    return Tab{static_cast<uint32_t>(std::min<uint64_t>(*tab, 8))};
  }
  if (command == "job") {
    static constexpr std::pair<std::string_view, JobName> jobs[] = {
        {"scan", JobName::Scan},         {"faces", JobName::Faces},       {"denoise", JobName::Denoise},
        {"captions", JobName::Captions}, {"silences", JobName::Silences}, {"fillers", JobName::Fillers}};
    for (const auto& [name, job] : jobs)
      if (argument == name) return Job{job};
    return Job{};
  }
  if (command == "bar") {
    // Pieces that are no numbers are dropped, so "bar:,0.3" sets mic, not system. With one number
    // system keeps its -1, which hides that meter.
    auto numbers = argument_numbers(argument);
    Bar bar;
    if (!numbers.empty()) bar.mic = numbers[0];
    if (numbers.size() > 1) bar.system = numbers[1];
    return bar;
  }
  if (command == "clock") {
    if (argument == "hold") return action::Clock{};
    auto seconds = parse_number<double>(brennik_core::trim_white_space(argument));
    // The range test also refuses NaN, for which comparisons are false, and infinity. A refused
    // value falls through to nothing, and perform_step reports the step as unknown.
    if (seconds && *seconds >= 0 && *seconds < 1e9) return action::Clock{*seconds};
  }
  return std::nullopt;
}

} // namespace

void say_on_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Single letters and digits are worked out from their position, so "C" and "c" both give 65 + 2 =
// 67. Longer names must match the table exactly, case included.
std::optional<int> key_code(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'A' && c <= 'Z') return glfw_key_a + (c - 'A');
    if (c >= 'a' && c <= 'z') return glfw_key_a + (c - 'a');
    if (c >= '0' && c <= '9') return glfw_key_0 + (c - '0');
  }
  for (const auto& key : named_keys)
    if (key.name == name) return key.code;
  // "Num7" gives 48 + 7 = 55, the same code as "7" in the main row.
  if (name.size() == 4 && name.starts_with("Num") && name[3] >= '0' && name[3] <= '9')
    return glfw_key_0 + (name[3] - '0');
  if (name.size() >= 2 && name[0] == 'F') {
    auto n = parse_number<int>(name.substr(1));
    // "F5" gives 290 + 5 - 1 = 294. The tests on name[1] refuse "F+5" and "F05", which
    // parse_number would accept.
    if (n && *n >= 1 && *n <= 25 && name[1] != '+' && name[1] != '0') return glfw_key_f1 + *n - 1;
  }
  return std::nullopt;
}

// "#" marks a comment only at the start of a trimmed line, and the whole line goes, semicolons
// included. Further along a line it is part of the step.
std::vector<std::string> split_steps(std::string_view script) {
  std::vector<std::string> steps;
  while (!script.empty()) {
    size_t end = script.find('\n');
    std::string_view line = brennik_core::trim_white_space(script.substr(0, end));
    // The last line may lack its newline; the rest then becomes empty, which ends the loop.
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (line.starts_with("#")) continue;
    while (true) {
      size_t semicolon = line.find(';');
      std::string_view piece = brennik_core::trim_white_space(line.substr(0, semicolon));
      if (!piece.empty()) steps.emplace_back(piece);
      if (semicolon == std::string_view::npos) break;
      line.remove_prefix(semicolon + 1);
    }
  }
  return steps;
}

// Later numbers move up when a piece does not parse: "1,x,3" gives {1, 3}, and a caller that reads
// by position finds 3 in second place.
std::vector<float> argument_numbers(std::string_view argument) {
  std::vector<float> numbers;
  while (true) {
    size_t comma = argument.find(',');
    if (auto n = parse_number<float>(brennik_core::trim_white_space(argument.substr(0, comma))))
      numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    argument.remove_prefix(comma + 1);
  }
  return numbers;
}

// Without text the steps stay absent and next_step idles for good. An empty text is different: it
// gives a present but empty list, which makes next_step ask for the window to close.
QaScript QaScript::from_argument(std::optional<std::string_view> text, QaSay say) {
  QaScript script;
  script.say = std::move(say);
  if (!text) return script;
  std::string body(*text);
  if (text->starts_with("@")) {
    std::string file(text->substr(1));
    auto read = base::read_file(file);
    if (read) {
      // Bad UTF-8 is turned into a read error, so both failures share the message below.
      if (auto utf8 = base::json::check_utf8(*read); !utf8) read = tl::unexpected(utf8.error());
    }
    if (read) {
      body = std::move(*read);
    } else {
      script.say("qa: cannot read " + file + ": " + read.error().line());
      body = "quit";
    }
  }
  script.steps = split_steps(body);
  return script;
}

// Batches keep their order, one for each call, while the pending events all leave together after
// the batch of the same call.
InputBatch take_frame_input(QaScript& script) {
  InputBatch events;
  if (!script.batches.empty()) {
    events = std::move(script.batches.front());
    script.batches.pop_front();
  }
  for (auto& event : script.pending)
    events.push_back(std::move(event));
  // The loop has moved the events out; without the clear their emptied shells would be delivered
  // again.
  script.pending.clear();
  return events;
}

// The checks run in a fixed order and a check that holds the step back returns at once, so the
// later ones stand still: a wait does not count down while batches remain.
QaTick next_step(QaScript& script, uint32_t frame_count) {
  if (!script.steps) return QaIdle{};
  if (script.picture_wait != 0) {
    // perform_step starts the count at 1, so the 240th call after it makes 241 and gives up. That
    // call is still idle; the script goes on with the next one.
    if (++script.picture_wait > 240) {
      script.say("qa: screenshot timed out; continuing");
      script.picture_wait = 0;
    }
    return QaIdle{};
  }
  if (frame_count < 15 || !script.batches.empty()) return QaIdle{};
  // "wait:3" makes three calls idle, and the fourth may run a step.
  if (script.wait != 0) {
    --script.wait;
    return QaIdle{};
  }
  if (script.idle_until) {
    // Work that has ended is tested before the deadline, so finishing late is not reported as
    // still busy.
    if (!script.busy) {
      script.idle_until.reset();
    } else if (script.clock->now() >= *script.idle_until) {
      script.idle_until.reset();
      script.say("qa: still busy; continuing");
    } else {
      return QaIdle{};
    }
  }
  if (!script.until.empty()) {
    // perform_step empties state_holds when it sets up the wait. The program has to fill it before
    // the next call, or the state counts as unknown.
    if (!script.state_holds) {
      script.say("qa: unknown state " + script.until);
      // The count grows only while the state holds. With a limit of 3, yes, yes, no, yes, yes, yes
      // ends the wait on the sixth call, and the next step runs in that same call.
      script.until.clear();
    } else if (*script.state_holds && ++script.held_frames >= kStateHeldFrames) {
      script.until.clear();
    } else if (script.clock->now() >= script.until_deadline) {
      script.say("qa: still not " + script.until + "; continuing");
      script.until.clear();
    } else {
      if (!*script.state_holds) script.held_frames = 0;
      return QaIdle{};
    }
  }
  // The position stays at the end, so further calls keep answering QaClose.
  if (script.position >= script.steps->size()) return QaClose{};
  std::string step = (*script.steps)[script.position++];
  script.say("qa: " + step);
  return QaRun{std::move(step)};
}

// The step is split at its first colon, so an argument may hold colons itself: "open:C:/x" opens
// "C:/x".
QaAction perform_step(QaScript& script, std::string_view step) {
  size_t colon = step.find(':');
  bool has_argument = colon != std::string_view::npos;
  std::string_view command = step.substr(0, colon);
  std::string_view argument = has_argument ? step.substr(colon + 1) : std::string_view();
  auto numbers = argument_numbers(argument);
  // A missing number reads as 0: "click:5" clicks at 5, 0.
  auto number = [&](size_t i) { return i < numbers.size() ? numbers[i] : 0.0f; };
  // Press and release go into separate batches, so the toolkit sees the button down for a frame.
  // Two clicks make four batches: move and press, release, press, release.
  auto click = [&](PointerButton button, int times) {
    float x = number(0), y = number(1);
    for (int i = 0; i < times; ++i) {
      InputBatch press;
      if (i == 0) press.push_back(PointerMoved{x, y});
      press.push_back(PointerButtonEvent{x, y, button, true});
      script.batches.push_back(std::move(press));
      script.batches.push_back({PointerButtonEvent{x, y, button, false}});
    }
  };

  if (command == "quit") return action::Close{};
  if (command == "wait") {
    auto frames = parse_number<uint32_t>(brennik_core::trim_white_space(argument));
    // A missing or unreadable count waits 10 frames.
    script.wait = frames ? *frames : 10;
    return action::None{};
  }
  // A wait for a state gives up after its seconds (else the hang limit).
  auto limit = [&](std::string_view text) {
    auto seconds = parse_number<uint32_t>(brennik_core::trim_white_space(text));
    return script.clock->now() + (seconds ? std::chrono::seconds(*seconds) : kStateWaitLimit);
  };
  if (command == "idle") {
    script.idle_until = limit(argument);
    return action::None{};
  }
  if (command == "until") {
    const size_t comma = argument.find(',');
    script.until = std::string(brennik_core::trim_white_space(argument.substr(0, comma)));
    // Without a comma the empty text does not parse, and limit falls back to kStateWaitLimit.
    script.until_deadline =
        limit(comma == std::string_view::npos ? std::string_view() : argument.substr(comma + 1));
    // An answer left over from an earlier "until" must not count for this state.
    script.state_holds.reset();
    script.held_frames = 0;
    // next_step takes an empty name as no wait at all, so the message has to come from here.
    if (script.until.empty()) script.say("qa: unknown state ");
    return action::None{};
  }
  if (command == "shot") {
    // Starts at 1 because 0 means that no screenshot is awaited.
    script.picture_wait = 1;
    return action::Shot{std::string(argument)};
  }
  if (command == "keys") {
    // next_step looks at batches, not at pending, so typed text and plain moves do not hold back
    // the next step.
    script.pending.push_back(TextInput{std::string(argument)});
    return action::None{};
  }
  if (command == "move") {
    script.pending.emplace_back(std::in_place_type<PointerMoved>, number(0), number(1));
    return action::None{};
  }
  if (command == "key") {
    Modifiers held;
    std::string_view name = argument;
    // Repeats until a pass finds no prefix, so their order is free: "cmd+shift+S" loses "cmd+" in
    // the first pass and "shift+" in the second, leaving "S".
    for (bool more = true; more;) {
      more = false;
      for (auto [prefix, flag] : {std::pair{std::string_view("shift+"), &held.shift},
                                  std::pair{std::string_view("alt+"), &held.alt},
                                  std::pair{std::string_view("cmd+"), &held.command}}) {
        if (name.starts_with(prefix)) {
          *flag = true;
          name.remove_prefix(prefix.size());
          more = true;
        }
      }
    }
    auto code = key_code(name);
    if (!code) {
      script.say("qa: unknown key " + std::string(name));
      return action::None{};
    }
    // The modifiers go down before the key and come up after it, a frame later, so the key's
    // release still carries them and none stays held for the next step.
    script.batches.push_back({ModifiersChanged{held}, KeyEvent{*code, true, held}});
    script.batches.push_back({KeyEvent{*code, false, held}, ModifiersChanged{}});
    return action::None{};
  }
  if (command == "click") {
    click(PointerButton::Primary, 1);
    return action::None{};
  }
  if (command == "rclick") {
    click(PointerButton::Secondary, 1);
    return action::None{};
  }
  if (command == "dblclick") {
    click(PointerButton::Primary, 2);
    return action::None{};
  }
  if (command == "drag") {
    float x1 = number(0), y1 = number(1), x2 = number(2), y2 = number(3);
    script.batches.push_back(
        {PointerMoved{x1, y1}, PointerButtonEvent{x1, y1, PointerButton::Primary, true}});
    // One move per frame, so the drag is seen under way. From x 0 to 80 the pointer passes 10, 20
    // and so on; k = 8 gives t = 1, so it is at the end before the release.
    for (int k = 1; k <= 8; ++k) {
      float t = static_cast<float>(k) / 8.0f;
      script.batches.push_back({PointerMoved{x1 + (x2 - x1) * t, y1 + (y2 - y1) * t}});
    }
    script.batches.push_back({PointerButtonEvent{x2, y2, PointerButton::Primary, false}});
    return action::None{};
  }
  if (command == "scroll") {
    // A fourth number other than 0 holds Ctrl down for the turn of the wheel.
    float x = number(0), y = number(1), n = number(2);
    if (number(3) != 0) {
      Modifiers ctrl;
      ctrl.command = true;
      script.batches.push_back({ModifiersChanged{ctrl}, PointerMoved{x, y}, MouseWheel{0.0f, -n}});
      // Ctrl comes up in a batch of its own, since the wheel has to turn in a frame where it is
      // still held.
      script.batches.push_back({ModifiersChanged{}});
      return action::None{};
    }
    // The sign is turned round: "scroll:10,20,3" sends a wheel movement of -3.
    script.batches.push_back({PointerMoved{x, y}, MouseWheel{0.0f, -n}});
    return action::None{};
  }

  // Set before the command is looked up, so an unknown one pauses the script too.
  script.wait = 6;
  if (auto paused = paused_command(step, command, argument, has_argument)) return *paused;
  script.say("qa: unknown command " + std::string(step));
  return action::None{};
}

// The wait is cleared before anything can fail, so the script goes on whether or not the picture
// is saved.
void finish_shot(QaScript& script, const std::string& file, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& rgba, std::string_view failure) {
  script.picture_wait = 0;
  namespace fs = std::filesystem;
  auto save = [&]() -> base::Status {
    if (!failure.empty()) return base::fail(std::string(failure));
    // Widened to size_t before multiplying, so that large sizes do not wrap in 32 bits. 100 by 50
    // pixels need 20000 bytes; a longer buffer is cut to that, a shorter one refused.
    size_t needed = size_t(width) * height * 4;
    if (width == 0 || height == 0 || rgba.size() < needed) return base::fail("the picture has no pixels");
    fs::path path(file);
    std::error_code ec;
    // With an error_code a directory that cannot be made throws nothing, and the result rests on
    // the write below.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    return brennik_core::write_image_file(
        path, brennik_core::Image{width, height, std::vector<uint8_t>(rgba.begin(), rgba.begin() + needed)});
  };
  if (auto saved = save(); !saved)
    script.say("qa: screenshot failed: " + saved.error().line());
  else
    script.say("qa: shot " + file);
}

} // namespace tavlio::qa
