// The program `tavlio` run as a user runs it: output, error texts and exit status.
#include "cli/cli.h"
#include "codec.h"
#include "fileio.h"
#include "model/meta.h"
#include "testenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <csignal>
#include <regex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testenv::ProcessOptions;
using testenv::ProcessResult;
using testing::HasSubstr;
using testing::MatchesRegex;

// A std::string copy, so that the expected outputs can be put together with +.
const std::string kUsage(tavlio::cli::kUsage);
// Without a verb the windowed program starts, which needs a display.
const std::string kWindowed = "Error: cannot open the window: no X display (DISPLAY is not set)\n";

// Runs the program to its end and returns its status and both outputs. The tests pass only the
// arguments after the program's name, which is put in front here.
ProcessResult tavlio_run(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), testenv::program("tavlio").string());
  // A limit of 300 is cut to 60 seconds, even if a caller asked for 300. Any other limit stands.
  if (options.timeout_seconds == 300) options.timeout_seconds = 60;
  // No desktop or sound server of the machine is ever reached.
  options.env.emplace("DISPLAY", std::nullopt);
  // emplace adds an entry only where the key is missing, so a test that brings its own display or
  // sound server through on() keeps them.
  options.env.emplace("PULSE_SERVER", "unix:/nonexistent/pulse");
  return testenv::run(args, options);
}

// Status and both outputs are compared in full. A failure leaves the standard output empty and
// puts "Error: ", the message and a line end on the error output.
TEST(Program, VerbsAndTheirErrorTexts) {
  testenv::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Verbs are case-sensitive, so "HELP" is taken as a word for the windowed program. A missing
  // file is worded in two ways: plainly for a video that probe opens, and with "(os error 2)" for
  // a folder's meta.json.
  const Case cases[] = {
      {{"help"}, 0, kUsage + "\n", ""},
      {{"--help"}, 0, kUsage + "\n", ""},
      {{}, 1, "", kWindowed},
      {{"HELP"}, 1, "", kWindowed},
      {{"rec.tavlio", "--qa", "click rec"}, 1, "", kWindowed},
      {{"record", "--fps"}, 1, "", "Error: --fps needs a value\n"},
      {{"record", "--bogus"}, 1, "", "Error: unknown option --bogus\n" + kUsage + "\n"},
      {{"record", "--area", "1,2,3"}, 1, "", "Error: --area needs x,y,w,h\n"},
      {{"record", "--area", "1,2,3,4,5"}, 1, "", "Error: --area needs x,y,w,h\n"},
      {{"record", "--fps", "sixty"}, 1, "", "Error: invalid digit found in string\n"},
      {{"record", "--monitor", ""}, 1, "", "Error: cannot parse integer from empty string\n"},
      {{"record", "--camera", "18446744073709551616"},
       1,
       "",
       "Error: number too large to fit in target type\n"},
      {{"record", "--seconds", "two"}, 1, "", "Error: invalid float literal\n"},
      {{"record", "--seconds", ""}, 1, "", "Error: cannot parse float from empty string\n"},
      {{"probe"}, 1, "", "Error: " + kUsage + "\n"},
      {{"probe", "x.mp4", "--png", "3"}, 1, "", "Error: " + kUsage + "\n"},
      {{"probe", "x.mp4", "--png", "three", "o.png"}, 1, "", "Error: " + kUsage + "\n"},
      {{"probe", (dir / "missing.mp4").string()},
       1,
       "",
       "Error: open " + (dir / "missing.mp4").string() + "\n\nCaused by:\n    No such file or directory\n"},
      // A folder that is not a recording fails where its metadata is read.
      {{"export", "x.tavlio"},
       1,
       "",
       "Error: meta.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"still", "x.tavlio", "1", "o.png"},
       1,
       "",
       "Error: meta.json\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    const auto r = tavlio_run(c.args);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

// Four kinds of bad input go through probe: a real video cut short at two lengths, a folder
// without a video, and bytes that are no video at all. Each has to end with status 1, not with a
// crash.
TEST(Program, DamagedOrMissingVideosEndWithAnError) {
  testenv::TempDir dir;
  fs::create_directories(dir / "empty.tavlio");
  ASSERT_TRUE(base::write_file(dir / "noise.mp4", std::string(4096, '\x5a')));
  auto synth = tavlio_run({"synth", (dir / "s.tavlio").string(), "0.5"});
  ASSERT_EQ(synth.status, 0) << synth.err;
  const std::string whole = *base::read_file(dir / "s.tavlio" / "screen.mp4");
  // One cut keeps half of the video, the other only its first 100 bytes, so reading breaks off at
  // different depths.
  for (size_t keep : {whole.size() / 2, size_t(100)}) {
    ASSERT_TRUE(base::write_file(dir / "cut.mp4", whole.substr(0, keep)));
    const auto r = tavlio_run({"probe", (dir / "cut.mp4").string()});
    EXPECT_EQ(r.status, 1) << keep << ": " << r.err;
    // The pattern has to match the whole text. The wording of the cause is left open, but there
    // must be one.
    EXPECT_THAT(r.err, MatchesRegex("Error: open .*cut.mp4\n\nCaused by:\n    .+\n")) << keep;
  }
  // A folder given to probe stands for the screen.mp4 inside it, so the error names that file.
  const auto empty = tavlio_run({"probe", (dir / "empty.tavlio").string()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("empty.tavlio/screen.mp4"));
  const auto noise = tavlio_run({"probe", (dir / "noise.mp4").string()});
  EXPECT_EQ(noise.status, 1);
  EXPECT_THAT(noise.err, testing::StartsWith("Error: open "));
}

TEST(Program, SynthThenProbeWithAPicture) {
  testenv::TempDir dir;
  const fs::path folder = dir / "demo.tavlio";
  auto synth = tavlio_run({"synth", folder.string(), "0.5"});
  ASSERT_EQ(synth.status, 0) << synth.err;
  EXPECT_EQ(synth.out, folder.string() + "\n");
  auto meta = tavlio::parse_meta(*base::read_file(folder / "meta.json"));
  ASSERT_TRUE(meta);
  // The duration is in microseconds: 500,000 is the half second asked for.
  EXPECT_EQ(meta->duration_us, 500'000);

  const fs::path png = dir / "frame.png";
  // Frames are counted from 0. Half a second at 60 a second makes 30 frames, so 29 is the last
  // one.
  auto probe = tavlio_run({"probe", folder.string(), "--png", "29", png.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  // The path becomes part of a regular expression, so its dots are escaped to match only dots. The
  // last frame starts at 29/60 = 0.483 s and the gap is 1000/60 = 16.7 ms. The decoding time
  // differs from run to run, so only its form is checked.
  EXPECT_THAT(probe.out,
              MatchesRegex(std::regex_replace((folder / "screen.mp4").string(), std::regex("\\."), "\\.") +
                           ": 1920x1080, 30 frames, 0\\.000–0\\.483 s, largest gap 16\\.7 ms, decoded in "
                           "[0-9]+\\.[0-9][0-9] s\n"));
  auto picture = brennik_core::read_image_file(png);
  ASSERT_TRUE(picture) << picture.error().report();
  EXPECT_EQ(picture->width, 1920u);
  EXPECT_EQ(picture->height, 1080u);
  // Starting at 3 in steps of 4 visits the alpha byte of each RGBA pixel, and each must be opaque.
  // ASSERT stops at the first wrong one, since two million failures would bury the output.
  for (size_t i = 3; i < picture->rgba.size(); i += 4)
    ASSERT_EQ(picture->rgba[i], 255);

  // A frame past the end writes nothing and still prints the figures.
  const fs::path none = dir / "none.png";
  // This time the video file itself is named and not its folder. Frame 30 is the first that does
  // not exist.
  auto past = tavlio_run({"probe", (folder / "screen.mp4").string(), "--png", "30", none.string()});
  EXPECT_EQ(past.status, 0);
  EXPECT_THAT(past.out, HasSubstr(", 30 frames, "));
  EXPECT_FALSE(fs::exists(none));

  // Unlike a frame past the end, a picture name with an ending that cannot be written is an error.
  auto bad_name = tavlio_run({"probe", folder.string(), "--png", "0", (dir / "frame.xyz").string()});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_THAT(bad_name.err, HasSubstr("frame.xyz"));
}

// A file with one picture and a sound track, made with the ffmpeg program.
TEST(Program, ProbeOfOnePictureWithSound) {
  testenv::TempDir dir;
  const fs::path clip = dir / "one.mp4";
  // One picture a second for one second gives exactly one picture, beside half a second of sound.
  // The ffmpeg program has to be installed with libx264.
  auto made = testenv::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48:r=1:d=1", "-f",
                            "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=0.5", "-c:v", "libx264",
                            "-c:a", "aac", clip.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = tavlio_run({"probe", clip.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The matches point into r.out and are no copies, so r.out must stay unchanged while m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(": 64x48, 1 frames, ([0-9.]+)–([0-9.]+) s, largest gap 0\\.0 ms, decoded in "
                 "[0-9.]+ s\naudio: ([0-9.]+) s\n$")))
      << r.out;
  // With a single picture the first and the last time are the same, which is also why the largest
  // gap is 0.0.
  EXPECT_EQ(m[1], m[2]);
  // AAC stores sound in blocks of 1024 samples, about 21 ms at 48 kHz, so the track's length need
  // not be exactly 0.5 s.
  EXPECT_NEAR(std::stod(m[3]), 0.5, 0.05);
}

TEST(Program, MakeIconsWritesElevenPicturesAndAnIconFile) {
  testenv::TempDir dir;
  // Neither "deep" nor "icons" exists yet, so the program has to make both levels.
  const fs::path folder = dir / "deep" / "icons";
  auto r = tavlio_run({"--make-icons", folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  // Eleven pictures and tavlio.ico; a file more or less fails.
  EXPECT_EQ(files, 12u);
  for (uint32_t size : {16u, 32u, 44u, 48u, 64u, 128u, 150u, 256u, 310u, 512u, 1024u}) {
    auto image = brennik_core::read_image_file(folder / fmt::format("icon_{}.png", size));
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
  }

  const std::string ico = *base::read_file(folder / "tavlio.ico");
  // Reads two bytes, the low one first, as icon files store numbers. The cast to uint8_t keeps a
  // byte above 127 from turning negative where char is signed, and at() throws past the end of the
  // data.
  auto u16 = [&](size_t at) {
    return uint32_t(uint8_t(ico.at(at))) | uint32_t(uint8_t(ico.at(at + 1))) << 8;
  };
  // Two halves, the low one first: the bytes 01 02 03 04 give 0x0201 and 0x0403, together
  // 0x04030201.
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The header takes 6 bytes and the seven entries 16 each: 6 + 7 * 16 = 118. This has to hold
  // before the loop, which reads entry bytes with an unchecked [].
  ASSERT_GE(ico.size(), 118u);
  // The header is a reserved 0, the type 1 for an icon, and the number of pictures.
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);
  ASSERT_EQ(u16(4), 7u);
  // The pictures follow the entries without gaps, in the same order. Each entry must therefore
  // point to where the one before it ended, starting at 118.
  uint32_t expected_offset = 118;
  const uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < 7; ++i) {
    const size_t e = 6 + 16 * i;
    // An entry has one byte for the width and one for the height, so 256 does not fit and is
    // written as 0.
    const uint32_t byte_size = sizes[i] == 256 ? 0 : sizes[i];
    EXPECT_EQ(uint8_t(ico[e]), byte_size) << i;
    EXPECT_EQ(uint8_t(ico[e + 1]), byte_size) << i;
    EXPECT_EQ(u16(e + 2), 0u);
    EXPECT_EQ(u16(e + 4), 0u);
    // 32 bits for each pixel.
    EXPECT_EQ(u16(e + 6), 32u);
    const uint32_t length = u32(e + 8), offset = u32(e + 12);
    EXPECT_EQ(offset, expected_offset) << i;
    // The sum is made in size_t, because two 32-bit numbers could wrap round and seem to fit. It
    // comes before substr, which throws when the offset lies past the end.
    ASSERT_LE(size_t(offset) + length, ico.size());
    auto image = brennik_core::decode_image(std::string_view(ico).substr(offset, length));
    ASSERT_TRUE(image) << i;
    EXPECT_EQ(image->width, sizes[i]);
    EXPECT_EQ(image->height, sizes[i]);
    expected_offset = offset + length;
  }
  // The last picture ends exactly at the end of the file, so no bytes are left over.
  EXPECT_EQ(expected_offset, ico.size());

  // Into a path that is a file: the folder cannot be made.
  ASSERT_TRUE(base::write_file(dir / "file", "x"));
  auto blocked = tavlio_run({"--make-icons", (dir / "file" / "icons").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, testing::StartsWith("Error: create "));
}

// tavlio_run is called without options here, so the program gets no display, and both verbs must
// fail by naming it.
TEST(Program, WithoutADesktopDevicesCannotBeListedOrRecorded) {
  testenv::TempDir dir;
  auto monitors = tavlio_run({"monitors"});
  EXPECT_EQ(monitors.status, 1);
  EXPECT_THAT(monitors.err, HasSubstr("X display"));
  auto record = tavlio_run({"record", "--seconds", "1", "--out", (dir / "r").string()});
  EXPECT_EQ(record.status, 1);
  EXPECT_THAT(record.err, testing::StartsWith("Error: "));
  EXPECT_THAT(record.err, HasSubstr("X display"));
  EXPECT_EQ(record.out, "");
}

// A display and a sound server for the tests that really record. Either may fail to start, so a
// test checks ok() on what it needs before it runs the program.
struct Desktop {
  testenv::Display display{320, 240, true};
  testenv::Sound sound;
};

// Builds the options that point the program at this desktop. Both variables are always entered,
// even when PULSE_SERVER is unset, because an existing entry is what keeps tavlio_run from putting
// in its own.
ProcessOptions on(const Desktop& desktop, std::string input = {}) {
  ProcessOptions o;
  o.env["DISPLAY"] = desktop.display.name();
  // getenv returns null for an unset variable, and a std::string must not be made from null.
  o.env["PULSE_SERVER"] =
      std::getenv("PULSE_SERVER") ? std::optional<std::string>(std::getenv("PULSE_SERVER")) : std::nullopt;
  o.input = std::move(input);
  o.timeout_seconds = 60;
  return o;
}

TEST(Program, RecordTwoSecondsThenProbeTheFolder) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok() && desktop.sound.ok());
  testenv::TempDir dir;
  const fs::path out = dir / "two.tavlio";
  auto r = tavlio_run({"record", "--seconds", "2", "--fps", "30", "--out", out.string()}, on(desktop));
  ASSERT_EQ(r.status, 0) << r.err;
  // With --seconds the recording ends by itself, so there is no prompt to press Enter.
  EXPECT_THAT(r.err, testing::Not(HasSubstr("press Enter")));
  EXPECT_THAT(r.out, MatchesRegex(".*two\\.tavlio: 320x240 30 fps, 2\\.0 s, [0-9]+ frames \\([0-9]+ new\\), "
                                  "audio: [a-z, .]*wav\n"));
  auto meta = tavlio::parse_meta(*base::read_file(out / "meta.json"));
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);
  // The printed counts have to agree with those stored in meta.json.
  EXPECT_THAT(r.out, HasSubstr(fmt::format(" {} frames ({} new)", meta->frames, meta->fresh_frames)));
  // Every frame the recorder wrote decodes again.
  auto probe = tavlio_run({"probe", out.string()}, on(desktop));
  ASSERT_EQ(probe.status, 0) << probe.err;
  // A slot that repeats the picture before is no sample of its own: the file
  // holds at most a sample a slot, its last at the last slot. A slot skipped
  // on a busy machine writes nothing and is not counted, so the last slot
  // lies between the written slots' count and the recording's end.
  const uint64_t slots = meta->segments[0].frames;
  EXPECT_THAT(probe.out, testing::StartsWith((out / "screen-000.mp4").string() + ": 320x240, "));
  const size_t span_at = probe.out.find(" frames, 0.000–");
  ASSERT_NE(span_at, std::string::npos) << probe.out;
  // The time of the last sample follows the dash. The same literal is measured again because the
  // dash takes three bytes in UTF-8, so counting characters would give a wrong position.
  const double last = std::stod(probe.out.substr(span_at + std::string(" frames, 0.000–").size()));
  // With 60 slots written, the last sample is at 59/30 = 1.967 s or later. The 0.0005 allows for
  // the rounding to three decimals in the output.
  EXPECT_GE(last, double(slots - 1) / 30 - 0.0005) << probe.out;
  EXPECT_LE(last, double(meta->duration_us) / 1e6 + 0.0005) << probe.out;
  const size_t count_at = probe.out.find(": 320x240, ");
  ASSERT_NE(count_at, std::string::npos);
  // 11 is the length of ": 320x240, ". stoull reads the digits after it and stops at the space.
  const uint64_t samples = std::stoull(probe.out.substr(count_at + 11));
  EXPECT_GE(samples, 1u);
  EXPECT_LE(samples, slots);
  EXPECT_THAT(probe.out, MatchesRegex(".* s, largest gap [0-9.]+ ms, decoded in [0-9.]+ s\n"));

  auto monitors = tavlio_run({"monitors"}, on(desktop));
  ASSERT_EQ(monitors.status, 0) << monitors.err;
  // The lines for microphones may be missing altogether, so the test does not depend on the sound
  // devices present.
  EXPECT_THAT(monitors.out, MatchesRegex("0: [^ ]+ 320x240 at \\(0, 0\\) primary\n(mic: .*  \\[.*\\]\n)*"));
}

TEST(Program, RecordStopsOnEnterOrWhenInputEnds) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok() && desktop.sound.ok());
  testenv::TempDir dir;
  // A line end stands for the Enter key, and the empty text for an input that is closed at once.
  // Both must stop the recording and leave a finished folder.
  for (const std::string input : {"\n", ""}) {
    const fs::path out = dir / (input.empty() ? "closed" : "enter");
    auto r = tavlio_run({"record", "--no-mic", "--no-system", "--out", out.string()}, on(desktop, input));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Recording… press Enter to stop.\n"));
    // Both sound sources are switched off, so the list after "audio: " is empty.
    EXPECT_THAT(r.out, HasSubstr(", audio: \n"));
    EXPECT_TRUE(fs::exists(out / "meta.json"));
  }
}

// Ctrl+C, Ctrl+\, a closed terminal and a plain kill all finish the files.
TEST(Program, StopSignalsFinishTheRecording) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok());
  testenv::TempDir dir;
  for (int signal : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) {
    // Adds the signal's name to each failure in this round of the loop.
    SCOPED_TRACE(strsignal(signal));
    const fs::path out = dir / fmt::format("stopped-{}", signal);
    // Runs beside the test, which has to send the signal while the recording goes on. The 60
    // seconds are only an upper limit that should not be reached.
    testenv::Background recording({testenv::program("tavlio").string(), "record", "--seconds", "60",
                                   "--no-mic", "--no-system", "--fps", "30", "--out", out.string()},
                                  dir / "log.txt");
    // Until the first segment has begun.
    for (int i = 0; i < 100 && !fs::exists(out / "screen-000.mp4"); ++i)
      usleep(50'000);
    // The file exists as soon as the segment begins, so a little more time lets some pictures into
    // it before the signal.
    usleep(700'000);
    ::kill(recording.pid(), signal);
    // Waits up to 200 * 50 ms = 10 s, since the program finishes its files after the signal before
    // it ends.
    for (int i = 0; i < 200 && recording.running(); ++i)
      usleep(50'000);
    ASSERT_FALSE(recording.running()) << *base::read_file(dir / "log.txt");
    auto meta = tavlio::parse_meta(*base::read_file(out / "meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->complete);
    // Less than 30 of the 60 seconds asked for, so it was the signal that ended the recording and
    // not the time limit.
    EXPECT_LT(meta->duration_us, 30'000'000);
    auto probe = tavlio_run({"probe", out.string()}, on(desktop));
    EXPECT_EQ(probe.status, 0) << probe.err;
    // Repeated pictures are no samples of their own: at most one a slot.
    const size_t count_at = probe.out.find(", ");
    ASSERT_NE(count_at, std::string::npos) << probe.out;
    // The first ", " in the output comes after the picture size, so the number of samples starts
    // two characters on.
    EXPECT_LE(std::stoull(probe.out.substr(count_at + 2)), meta->frames) << probe.out;
    EXPECT_THAT(probe.out, HasSubstr(" frames, 0.000–")) << probe.out;
  }
}

TEST(Program, RecordFollowsAWindowByItsTitle) {
  Desktop desktop;
  ASSERT_TRUE(desktop.display.ok());
  ::Display* x = XOpenDisplay(desktop.display.name().c_str());
  ASSERT_NE(x, nullptr);
  ::Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 40, 30, 200, 120, 0, 0, 0x3060C0);
  XStoreName(x, w, "Notepad - notes.txt");
  XMapWindow(x, w);
  // Waits until the X server has handled the requests. Without it they could stay in Xlib's buffer
  // while the program looks for the window.
  XSync(x, False);
  // Until the window manager has listed the window.
  ProcessResult r;
  testenv::TempDir dir;
  // A loaded machine's window manager may take a while; only a hang ends the wait.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  // Tries the whole recording again for as long as the window is not found. Success or any other
  // error ends the loop at once, so a real fault is reported by the check below and not hidden by
  // waiting.
  do {
    r = tavlio_run({"record", "--window", "Note", "--seconds", "0.5", "--no-mic", "--no-system", "--out",
                    (dir / "w").string()},
                   on(desktop));
    if (r.status == 0 || r.err.find("no window titled like") == std::string::npos) break;
    usleep(100'000);
  } while (std::chrono::steady_clock::now() < limit);
  ASSERT_EQ(r.status, 0) << r.err;
  // "Note" finds the window, and the title is shown in full with its own capitals.
  EXPECT_THAT(r.err, HasSubstr("following window: Notepad - notes.txt\n"));
  auto meta = tavlio::parse_meta(*base::read_file(dir / "w" / "meta.json"));
  ASSERT_TRUE(meta);
  // A window manager may give a window another size than the 200x120 it asked for, so the size is
  // checked only roughly.
  EXPECT_NEAR(int(meta->width), 200, 16);
  EXPECT_NEAR(int(meta->height), 120, 40);

  auto missing = tavlio_run({"record", "--window", "Calculator", "--seconds", "0.5"}, on(desktop));
  EXPECT_EQ(missing.status, 1);
  // The search text is shown in small letters, as it was compared.
  EXPECT_EQ(missing.err, "Error: no window titled like \"calculator\"\n");
  // Closing the connection also destroys the window, so it stays open until the recordings are
  // done.
  XCloseDisplay(x);
}

// Uses a display alone and not a Desktop, which would start a sound server too.
TEST(Program, RecordWithoutASoundServer) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  ProcessOptions o;
  o.env["DISPLAY"] = display.name();
  o.env["PULSE_SERVER"] = "unix:/nonexistent/pulse";
  auto r = tavlio_run({"record", "--seconds", "1", "--out", (dir / "quiet").string()}, o);
  // The screen is recorded; each sound source that cannot start says why.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("system.wav: no sound: connect to the sound server"));
  EXPECT_THAT(r.err, HasSubstr("mic.wav: no sound: connect to the sound server"));
  // No sound file is listed, yet the status above is 0: a source that cannot start gives a message
  // and does not fail the recording.
  EXPECT_THAT(r.out, testing::EndsWith(", audio: \n"));
}

} // namespace
