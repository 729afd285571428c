/*
 * Runs the command named by the first argument, or hands the arguments to the windowed program
 * when that word is no command. Parsing is kept apart from the work: the parse functions turn
 * words into request structs, and the verbs act on those and return a status, which becomes the
 * exit code and a line on standard error. Recording is the one verb with shared state: the
 * recorder, a thread waiting on standard input and the signal handlers meet at one stop flag, so
 * the handlers are withdrawn and the thread joined before the verb returns.
 */
#include "cli/cli.h"

#include "cli/cli_export.h"
#include "codec.h"
#include "fileio.h"
#include "gui/kit/logic/appicon.h"
#include "log.h"
#include "media/frames.h"
#include "model/meta.h"
#include "model/segments.h"
#include "numbers.h"
#include "platform/capture/audio.h"
#include "platform/capture/camera.h"
#include "platform/desktop/desktop.h"
#include "platform/media/decode.h"
#include "record/synth.h"
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <fmt/format.h>
#include <limits>
#include <locale.h>
#include <poll.h>
#include <unistd.h>

namespace tavlio::cli {

namespace fs = std::filesystem;

const std::string_view kUsage =
    "usage:\n"
    "  tavlio monitors      (also lists microphones and cameras)\n"
    "  tavlio record [--out DIR] [--monitor N] [--area x,y,w,h] [--window TITLE] [--fps N] [--seconds S] "
    "[--no-system] [--no-mic] [--camera N]\n"
    "      Stops after --seconds, or when you press Enter.\n"
    "  tavlio probe DIR|FILE.mp4 [--png FRAME OUT.png]\n"
    "  tavlio export DIR [--out FILE] [--height 1080] [--fps 60] [--gif] [--quality 1]\n"
    "  tavlio still DIR SECONDS OUT.png [--height 1080]   (one edited frame)";

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Turns the fault kind from the decimal parser into a fixed message. The return after the switch
// covers a fault value outside the four named ones, so no path falls off the end.
template <typename T> base::Result<T> parse_integer(std::string_view text) {
  auto value = base::parse_decimal<T>(text);
  if (value) return *value;
  switch (value.error()) {
  case base::NumberFault::Empty:
    return base::fail(std::string(kEmptyInteger));
  case base::NumberFault::InvalidDigit:
    return base::fail(std::string(kInvalidDigit));
  case base::NumberFault::TooLarge:
    return base::fail(std::string(kTooLarge));
  case base::NumberFault::TooSmall:
    return base::fail(std::string(kTooSmall));
  }
  return base::fail(std::string(kInvalidDigit));
}

// The sizes are compared first, so std::equal cannot read past the end of b. The casts matter
// because std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// [sign] (inf | infinity | nan | digits [. digits] | . digits) [e [sign] digits]
bool is_float_literal(std::string_view t) {
  // One sign is removed at most, so "-5" goes on as "5" while "+-5" still starts with a sign and
  // is refused.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (iequals(t, "inf") || iequals(t, "infinity") || iequals(t, "nan")) return true;
  size_t i = 0, digits = 0;
  auto take_digits = [&] {
    size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i, ++n;
    return n;
  };
  digits += take_digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits += take_digits();
  }
  // Digits on both sides of the point are counted together: "5." and ".5" have one and pass, "."
  // has none and fails.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // An exponent mark needs digits of its own, so "1e" and "1e+" are refused.
    if (take_digits() == 0) return false;
  }
  // Text left over makes the literal invalid: "1.5s" stops at i = 3 of 4 characters.
  return i == t.size();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower case of every letter, not only ASCII ones ("ÉCRAN" finds "Écran"):
// UTF-8 read and written with the C.UTF-8 character classes; bytes that are
// not UTF-8 stay as they are.
std::string lower_text(std::string_view text) {
  // Made once, on the first call, and kept for the life of the process. If the system lacks this
  // locale, only ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!utf8) return lower_ascii(text);
  std::string out;
  std::mbstate_t in_state{}, out_state{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t wide = 0;
    // uselocale changes the calling thread alone, so other threads keep their number and text
    // formats. The previous locale must be put back on both ways out of this step.
    const locale_t previous = uselocale(utf8);
    const size_t used = std::mbrtowc(&wide, text.data() + i, text.size() - i, &in_state);
    // The three cases are an invalid sequence, a sequence cut off by the end of the text, and a
    // NUL character, for which mbrtowc reports length 0. Each moves on by a single byte, so the
    // loop cannot stall, and the state is cleared because it is not usable after a failed
    // conversion.
    if (used == size_t(-1) || used == size_t(-2) || used == 0) {
      uselocale(previous);
      in_state = {};
      out += char(std::tolower(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    char bytes[MB_LEN_MAX];
    // The lowered letter may take a different number of bytes than the original, so the output
    // grows by made while the input advances by used. "É" is C3 89, read with used = 2 and written
    // as C3 A9.
    const size_t made = std::wcrtomb(bytes, wchar_t(towlower_l(wint_t(wide), utf8)), &out_state);
    uselocale(previous);
    if (made == size_t(-1))
      out.append(text.data() + i, used);
    else
      out.append(bytes, made);
    i += used;
  }
  return out;
}

// Without throwing: the error output may be a file that has itself reached
// a file-size limit.
void print_error(const base::Error& error) {
  const std::string text = fmt::format("Error: {}\n", error.report());
  std::fputs(text.c_str(), stderr);
}

// ---- record ----

// Waits on standard input for one line (or its end, or an error) and then
// stops the recording. It looks at the stop flag between short waits, so it
// ends with the recording however that ended and can always be joined.
void wait_for_enter(RecorderState& state) {
  char c = 0;
  while (!state.stop.load()) {
    pollfd input{0, POLLIN, 0};
    // The 100 ms limit bounds how long a join on this thread can take once the flag is set
    // elsewhere.
    int ready = ::poll(&input, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    // Reads one byte at a time straight from the descriptor: a buffered read could hold back input
    // that poll then no longer reports. A failed poll is folded into the failed read, so both
    // leave the loop at the break below.
    ssize_t got = ready < 0 ? -1 : ::read(0, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
  }
  state.stop.store(true);
}

// Ctrl+C, Ctrl+\ or the terminal going away stop the recording the way Enter
// does, so the segment being written is finished instead of lost; a second
// signal ends the process at once.
std::atomic<bool>* signal_stop_flag = nullptr;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static_assert(std::atomic<bool>::is_always_lock_free, "stored from a signal handler");

// Does nothing but a lock-free store, as little else is permitted inside a signal handler.
void stop_on_signal(int) {
  if (signal_stop_flag) signal_stop_flag->store(true);
}

// Installs the handlers for a flag, or restores the default actions when given null. The flag must
// stay alive until the call with null.
void stop_recording_on_signals(std::atomic<bool>* flag) {
  // Set before the handlers go in, so the first signal already finds its flag. On the way out a
  // signal that arrives before the defaults are back finds null and is dropped.
  signal_stop_flag = flag;
  struct sigaction action = {};
  action.sa_handler = flag ? stop_on_signal : SIG_DFL;
  // SA_RESETHAND puts the default action back for the signal just delivered, so a repeat of it
  // ends the process. SA_RESTART resumes many interrupted system calls but not poll, which is why
  // wait_for_enter handles EINTR itself.
  action.sa_flags = flag ? int(SA_RESETHAND | SA_RESTART) : 0;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals)
    sigaction(signal, &action, nullptr);
}

std::string joined_audio_files(const Meta& meta) {
  std::string out;
  for (const auto& track : meta.audio) {
    if (!out.empty()) out += ", ";
    out += track.file;
  }
  return out;
}

// ---- probe ----

// The video of a folder: "screen.mp4" of a synthetic recording, else the
// first screen segment of a recorded one.
fs::path folder_video(const fs::path& folder) {
  // screen.mp4 wins when both files exist. It is also the answer when neither does, so a missing
  // video shows up when the caller opens the path.
  const fs::path single = folder / "screen.mp4";
  const fs::path first_segment = folder / segment_file_name(0);
  if (!fs::exists(single) && fs::exists(first_segment)) return first_segment;
  return single;
}

base::Status save_frame(const fs::path& path, const platform::DecodedFrame& frame, uint32_t width,
                        uint32_t height) {
  RgbaImage rgba = bgra_to_rgba(frame.bytes, width, height);
  return brennik_core::write_image_file(path,
                                        brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
}

// Why a video gave no picture: what its boxes say, when that is what is
// wrong with them (a decoder reads past a box whose size lies and finds
// nothing).
base::Error unreadable_pictures(const fs::path& file) {
  const std::string what = fmt::format("{}: no picture in it can be read", file.string());
  // Measuring is a second opinion on the same file: if it succeeds the boxes are not to blame and
  // the general message stands alone, otherwise its error is kept with that message as context.
  auto measured = measure_segment(file);
  if (measured) return base::Error(what);
  return std::move(measured.error()).context(what);
}

} // namespace

base::Result<uint32_t> parse_u32(std::string_view text) { return parse_integer<uint32_t>(text); }
base::Result<uint64_t> parse_u64(std::string_view text) { return parse_integer<uint64_t>(text); }
base::Result<int32_t> parse_i32(std::string_view text) { return parse_integer<int32_t>(text); }

base::Result<double> parse_f64(std::string_view text) {
  if (text.empty()) return base::fail("cannot parse float from empty string");
  // strtod alone would skip leading blanks, take hexadecimal and stop quietly at trailing text, so
  // the form is checked first. "inf" and "nan" pass the check, so a caller can receive a value
  // that is not finite.
  if (!is_float_literal(text)) return base::fail("invalid float literal");
  // The literal is checked above, so strtod reads all of it (in the C locale
  // the program never leaves); out of range gives infinity or zero.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// Walks the arguments and applies the table entry whose name matches exactly. With Passed, unknown
// words are skipped and the walk ends after the first known option, so the first occurrence
// counts. Otherwise an unknown word is an error and options apply in the order given, so "--fps 30
// --fps 60" leaves 60. Options applied before an error keep their effect.
base::Status read_options(std::span<const std::string> args, std::span<const Option> table,
                          OtherArguments others) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& given = args[i];
    const auto option =
        std::find_if(table.begin(), table.end(), [&](const Option& o) { return o.name == given; });
    if (option == table.end()) {
      if (others == OtherArguments::Passed) continue;
      return base::failf("unknown option {}\n{}", given, kUsage);
    }
    // Checked before the index moves on, so args[++i] stays in range. The next word is taken
    // whatever it looks like: "--out --fps" makes "--fps" the folder.
    if (option->takes_value && i + 1 >= args.size()) return base::failf("{} needs a value", given);
    TRY_STATUS(option->apply(option->takes_value ? args[++i] : std::string()));
    if (others == OtherArguments::Passed) return {};
  }
  return {};
}

// The search text must already be in lower case, since only the titles are lowered here. The first
// match in the platform's order decides: if it is off screen the search fails without trying later
// windows. An empty search matches the first window listed.
base::Result<FollowedWindow> find_window(const std::string& search) {
  auto windows = TRY(platform::list_windows());
  for (const auto& w : windows) {
    if (lower_text(w.title).find(search) == std::string::npos) continue;
    auto where = platform::monitor_for_rect(platform::Rect{w.left, w.top, w.right, w.bottom});
    if (!where) return base::fail("that window is off screen");
    return FollowedWindow{w.title, w.window, where->monitor,
                          Area{where->x, where->y, where->width, where->height}};
  }
  return base::failf("no window titled like \"{}\"", search);
}

// Gives a relative path, so the folder lands in the current directory. At 1,700,000,000 s after
// the epoch it is "recording-1700000000.tavlio"; two calls within the same second give the same
// name.
base::Result<fs::path> default_recording_folder() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return base::fail("the system clock is set before 1970-01-01");
  return fs::path(
      fmt::format("recording-{}.tavlio", std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

// Fills the defaults first and lets the options overwrite them in the order given. That order
// matters for --window, which sets monitor and area too: a later --monitor or --area replaces what
// the window chose, an earlier one is lost.
base::Result<RecordRequest> parse_record_args(std::span<const std::string> args, const fs::path& default_out,
                                              const WindowFinder& finder) {
  RecordRequest request;
  request.out = default_out;
  request.monitor = 0;
  request.fps = 60;
  request.system_audio = true;
  request.mic = true;
  // Builds the action of a numeric option. The closure keeps a reference to the field, so the
  // request has to outlive the table, and a value that does not parse leaves the field as it was.
  auto number = [](auto& field, auto parse) {
    return [&field, parse](const std::string& value) -> base::Status {
      field = TRY(parse(value));
      return {};
    };
  };
  auto flag = [](bool& field, bool to) {
    return [&field, to](const std::string&) -> base::Status {
      field = to;
      return {};
    };
  };
  const Option table[] = {
      {"--out", true,
       [&](const std::string& value) -> base::Status {
         request.out = value;
         return {};
       }},
      {"--monitor", true, number(request.monitor, parse_u64)},
      {"--fps", true, number(request.fps, parse_u32)},
      {"--seconds", true, number(request.seconds, parse_f64)},
      {"--camera", true, number(request.camera, parse_u64)},
      {"--area", true,
       [&](const std::string& text) -> base::Status {
         std::vector<int32_t> numbers;
         size_t begin = 0;
         for (;;) {
           const size_t comma = text.find(',', begin);
           // For the last piece comma is npos, and the oversized count that results is cut by
           // substr to the end of the text.
           std::string_view piece = std::string_view(text).substr(begin, comma - begin);
           while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
             piece.remove_prefix(1);
           while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
             piece.remove_suffix(1);
           if (auto n = parse_i32(piece)) numbers.push_back(*n);
           if (comma == std::string::npos) break;
           begin = comma + 1;
         }
         if (numbers.size() != 4) return base::fail("--area needs x,y,w,h");
         request.area = Area{numbers[0], numbers[1], numbers[2], numbers[3]};
         return {};
       }},
      {"--window", true,
       [&](const std::string& title) -> base::Status {
         // Lowered here because find_window compares against lowered titles.
         FollowedWindow found = TRY(finder(lower_text(title)));
         request.window = found.window;
         request.monitor = found.monitor;
         request.area = found.area;
         fmt::print(stderr, "following window: {}\n", found.title);
         return {};
       }},
      {"--no-system", false, flag(request.system_audio, false)},
      {"--no-mic", false, flag(request.mic, false)},
  };
  // args[0] is the verb itself and is skipped; the min keeps subspan valid for an empty list.
  TRY_STATUS(read_options(args.subspan(std::min<size_t>(1, args.size())), table));
  return request;
}

// Accepts any words without failing. The last word that is not part of --qa becomes the folder, so
// "a --qa s b" gives folder b and script s. A --qa at the very end has no value and clears one
// given earlier.
WindowedStart scan_windowed_args(std::span<const std::string> args) {
  WindowedStart start;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--qa") {
      if (i + 1 < args.size())
        start.qa = args[++i];
      else
        start.qa.reset();
      continue;
    }
    start.folder = args[i];
  }
  return start;
}

// Two shapes are accepted, counting the verb: two words, or at least five with --png in third
// place. Three or four words, or a frame number that does not parse, give the usage text.
base::Result<ProbeRequest> parse_probe_args(std::span<const std::string> args) {
  if (args.size() < 2) return base::fail(std::string(kUsage));
  ProbeRequest request;
  const fs::path path = args[1];
  request.file = fs::is_directory(path) ? folder_video(path) : path;
  if (args.size() == 2) return request;
  if (args.size() < 5 || args[2] != "--png") return base::fail(std::string(kUsage));
  auto frame = parse_u64(args[3]);
  if (!frame) return base::fail(std::string(kUsage));
  request.png_frame = *frame;
  request.png_out = args[4];
  return request;
}

// Reads by position and does not fail: a length that is no number leaves the default seconds in
// place.
SynthRequest parse_synth_args(std::span<const std::string> args) {
  SynthRequest request;
  if (args.size() > 1) request.folder = args[1];
  if (args.size() > 2)
    if (auto seconds = parse_f64(args[2])) request.seconds = *seconds;
  return request;
}

// A failure to list the monitors ends the verb before anything is printed. A camera's number is
// its position in the list, counted from 0.
base::Status monitors_verb(std::span<const std::string>) {
  const auto monitors = TRY(platform::list_monitors());
  for (const auto& m : monitors)
    fmt::print("{}: {} {}x{} at ({}, {}){}\n", m.index, m.name, m.right - m.left, m.bottom - m.top, m.left,
               m.top, m.primary ? " primary" : "");
  for (const auto& mic : platform::list_microphones())
    fmt::print("mic: {}  [{}]\n", mic.name, mic.id);
  const auto cameras = platform::list_cameras();
  for (size_t i = 0; i < cameras.size(); ++i)
    fmt::print("camera {}: {}\n", i, cameras[i]);
  return {};
}

std::string busy_warning(const RecorderState& state, const Meta& meta) {
  // Both counters are read once, so the share and the counts in the message agree with each other.
  // With 300 of 1200 changes kept it reports 25%.
  const uint64_t seen = state.changes_seen.load(), kept = state.changes_kept.load();
  // An empty string means there is nothing to warn about; seen == 0 also guards the division
  // below.
  if (state.busy_seconds.load() == 0 || seen == 0) return {};
  return fmt::format(
      "warning: the computer was too busy for {} fps at {}x{}: {} of {} screen changes kept "
      "({:.0f}%), {} s with fewer than half kept, the longest wait for a new picture {:.1f} s. "
      "A lower frame rate (--fps {}) or a smaller area (--area) helps.",
      meta.fps, meta.width, meta.height, kept, seen, 100.0 * double(kept) / double(seen),
      state.busy_seconds.load(), double(state.longest_wait.load()) / 1e7,
      std::max<uint32_t>(meta.fps / 2, 1));
}

// The steps after the recording run in a fixed order: handlers withdrawn, flag set, thread joined,
// and only then the result looked at.
base::Status record_verb(std::span<const std::string> args) {
  const fs::path default_out = TRY(default_recording_folder());
  const RecordRequest request = TRY(parse_record_args(args, default_out));
  auto state = std::make_shared<RecorderState>();
  base::Task<void> enter;
  if (!request.seconds) {
    // The lambda holds its own share of the state, so the flag stays valid for as long as the
    // thread runs.
    enter = base::Task<void>("stdin-stop", [state] { wait_for_enter(*state); });
    fmt::print(stderr, "Recording… press Enter to stop.\n");
  }
  stop_recording_on_signals(&state->stop);
  // The result is kept rather than unwrapped here: returning early on an error would leave the
  // signal handlers pointing at a state about to be freed.
  auto recorded = run_recording(request, state);
  stop_recording_on_signals(nullptr);
  state->stop = true; // also when the recording never started
  (void)enter.join(); // it sees the flag within 100 ms
  const Meta meta = TRY(std::move(recorded));
  fmt::print("{}: {}x{} {} fps, {:.1f} s, {} frames ({} new), audio: {}\n", request.out.string(), meta.width,
             meta.height, meta.fps, double(meta.duration_us) / 1'000'000, meta.frames, meta.fresh_frames,
             joined_audio_files(meta));
  if (const std::string busy = busy_warning(*state, meta); !busy.empty()) fmt::print(stderr, "{}\n", busy);
  return {};
}

base::Status probe_verb(std::span<const std::string> args) {
  const ProbeRequest request = TRY(parse_probe_args(args));
  auto decoder = TRY(platform::Decoder::open(request.file));
  const auto clock = std::chrono::steady_clock::now();
  // Counts from 0 and is raised at the end of the loop, so --png 0 saves the first picture. Frame
  // times are in units of 100 ns, which is why the report divides by 10,000,000 for seconds and by
  // 10,000 for milliseconds: a gap of 333,333 prints as 33.3 ms.
  uint64_t count = 0;
  int64_t first = 0, last = 0, largest_gap = 0;
  for (;;) {
    auto frame = TRY(decoder.next_frame());
    if (!frame) break;
    if (request.png_frame && *request.png_frame == count)
      TRY_STATUS(save_frame(request.png_out, *frame, decoder.width(), decoder.height()));
    // The first picture has no predecessor, so no gap is measured for it; otherwise a video
    // starting late would report its start as a gap.
    if (count == 0)
      first = frame->time;
    else
      largest_gap = std::max(largest_gap, frame->time - last);
    last = frame->time;
    ++count;
  }
  if (count == 0) return base::fail(unreadable_pictures(request.file));
  // The clock started after the file was opened, so this covers the decoding and the writing of a
  // --png picture.
  const double decoded_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock).count();
  fmt::print("{}: {}x{}, {} frames, {:.3f}–{:.3f} s, largest gap {:.1f} ms, decoded in {:.2f} s\n",
             request.file.string(), decoder.width(), decoder.height(), count, double(first) / 10'000'000,
             double(last) / 10'000'000, double(largest_gap) / 10'000, decoded_in);
  const auto audio_end = TRY(platform::audio_stream_end(request.file));
  if (audio_end) fmt::print("audio: {:.3f} s\n", double(*audio_end) / 10'000'000);
  // A recording's segment the decoder reads around a damaged box is still
  // one the editor and the export refuse: say so.
  if (fs::is_directory(args[1]))
    if (auto measured = measure_segment(request.file); !measured)
      fmt::print(stderr, "{}: the editor and the export cannot read it: {}\n", request.file.string(),
                 measured.error().line());
  return {};
}

base::Status synth_verb(std::span<const std::string> args) {
  const SynthRequest request = parse_synth_args(args);
  TRY(write_synth_recording(request.folder, request.seconds));
  fmt::print("{}\n", request.folder.string());
  return {};
}

base::Status make_icons_verb(std::span<const std::string> args) {
  const fs::path folder = args.size() > 1 ? fs::path(args[1]) : fs::path("icons");
  std::error_code ec;
  // A folder that already exists is no error here, so the icons can be drawn again over the old
  // ones.
  fs::create_directories(folder, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("create {}", folder.string())));
  auto png_at = [](uint32_t size, bool icon_file) -> base::Result<std::string> {
    const auto canvas = TRY(gui::draw_app_icon(size, icon_file));
    return brennik_core::encode_png(brennik_core::pixmap_to_rgba(canvas));
  };
  // Files are written one at a time, so a failure part way leaves the earlier ones in place.
  for (uint32_t size : {16u, 32u, 44u, 48u, 64u, 128u, 150u, 256u, 310u, 512u, 1024u}) {
    const std::string png = TRY(png_at(size, false));
    TRY_STATUS(base::write_file(folder / fmt::format("icon_{}.png", size), png));
  }
  std::vector<brennik_core::IconPicture> images;
  // These are drawn anew with icon_file set instead of reusing the PNGs above. 256 is the largest
  // size an .ico entry can describe.
  for (uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u})
    images.push_back(brennik_core::IconPicture{size, TRY(png_at(size, true))});
  return base::write_file(folder / "tavlio.ico", brennik_core::encode_ico(images));
}

// The verbs receive the whole list, their own name included, which is why their parsers start at
// index 1. A first word that matches no verb is not an error: it goes on to the windowed start,
// where it can be the folder to open.
int run(std::span<const std::string> args, const WindowedProgram& windowed) {
  using Verb = base::Status (*)(std::span<const std::string>);
  static const std::pair<std::string_view, Verb> verbs[] = {
      {"monitors", monitors_verb}, {"record", record_verb},           {"probe", probe_verb},
      {"synth", synth_verb},       {"--make-icons", make_icons_verb}, {"export", cli_export},
      {"still", cli_still},
  };
  if (!args.empty()) {
    if (args[0] == "help" || args[0] == "--help") {
      fmt::print("{}\n", kUsage);
      return 0;
    }
    for (const auto& [name, verb] : verbs) {
      if (args[0] != name) continue;
      auto result = verb(args);
      if (result) return 0;
      print_error(result.error());
      return 1;
    }
  }
  const WindowedStart start = scan_windowed_args(args);
  base::logger("tavlio::gui")
      ->debug("windowed start: folder {}, qa script {}", start.folder.value_or("(none)"),
              start.qa ? "given" : "(none)");
  if (!windowed) {
    fmt::print(stderr, "tavlio: the windowed program is not available yet; see `tavlio help`\n");
    return 1;
  }
  if (auto ran = windowed(start); !ran) {
    print_error(ran.error());
    return 1;
  }
  return 0;
}

} // namespace tavlio::cli
