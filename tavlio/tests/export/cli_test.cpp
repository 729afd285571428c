// The export and still verbs, and an end-to-end export of a synthetic
// recording whose frames are compared with stills at the same times.
#include "cli/cli.h"
#include "cli/cli_export.h"
#include "codec.h"
#include "compose/edit_loading.h"
#include "export/export.h"
#include "export_fixtures.h"
#include "model/edit.h"
#include "record/synth.h"

#include "fileio.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace tavlio;
using namespace export_test;

std::vector<std::string> words(std::initializer_list<std::string> list) { return list; }

// The verbs get the whole argument list, the verb word first.
std::vector<std::string> with_verb(const char* verb, const std::vector<std::string>& args) {
  // With no arguments the result is just the verb, which is how the usage case below is reached.
  std::vector<std::string> all{verb};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The caller owns the last percentage and passes it back on each call, so one variable has to live
// through a whole run. A line appears only when the tens digit differs from that of the last
// value, and it shows the actual percentage, not the round ten.
TEST(PrintPercent, PrintsOncePerTensDigitReached) {
  struct Case {
    std::vector<float> progress;
    std::string printed;
  };
  // In the first case 5% stays in the zero tens and prints nothing, 25% prints, and 26% shares its
  // digit. Negative and NaN progress print nothing and still count as success.
  std::vector<Case> cases = {
      {{0.05f, 0.25f, 0.26f, 1.0f}, "25%\n100%\n"},
      {{0.1f, 0.15f, 0.2f, 0.99f, 1.0f}, "10%\n20%\n99%\n100%\n"},
      {{-1.0f, std::nanf(""), 0.09f}, ""},
  };
  for (const Case& c : cases) {
    std::FILE* out = std::tmpfile();
    uint32_t last = 0;
    for (float p : c.progress)
      EXPECT_TRUE(print_percent(last, p, out));
    std::rewind(out);
    char buffer[256] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), c.printed);
  }
}

// The export calls back with (i + 1) / n as a float after frame i; the lines
// are those of the exact fraction: one per tens digit reached, whatever the
// float makes of 7 / 10 or 22 / 30.
TEST(PrintPercent, EveryTensDigitOfAnExportOfAnyLength) {
  // Replays a whole export's progress into a temporary file and returns what was printed. The
  // counter starts at zero for each run, so runs of different lengths don't affect each other.
  auto printed = [](uint64_t frames) {
    std::FILE* out = std::tmpfile();
    uint32_t last = 0;
    for (uint64_t i = 0; i < frames; ++i)
      print_percent(last, float(double(i + 1) / double(frames)), out);
    // The write position after the last line is the text's length, so it must be read before the
    // rewind sets it back to zero.
    std::string text(size_t(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
  };
  // Any export whose steps land on or within each tens digit exactly at its round value prints
  // these ten lines. Truncating the float alone would miss some: 0.7 is stored slightly below 7 /
  // 10 and would give 69.
  const std::string tens = "10%\n20%\n30%\n40%\n50%\n60%\n70%\n80%\n90%\n100%\n";
  struct Case {
    uint64_t frames;
    std::string lines;
  };
  const Case cases[] = {
      {1, "100%\n"}, {3, "33%\n66%\n100%\n"}, {7, "14%\n28%\n42%\n57%\n71%\n85%\n100%\n"},
      {10, tens},   // 1 s at 10 fps
      {30, tens},   // 1 s at 30 fps
      {60, tens},   // 1 s at 60 fps
      {90, tens},   // 3 s at 30 fps
      {250, tens},  // 8.3 s at 30 fps
      {4500, tens}, // 75 s at 60 fps
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(c.frames), c.lines) << c.frames << " frames";
  // And every length up to a minute at 30 fps, against integer arithmetic.
  for (uint64_t n = 1; n <= 1800; ++n) {
    std::string expected;
    uint64_t last = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Integer division truncates the exact fraction, so no rounding enters the reference. With n
      // = 3 the values are 33, 66 and 100, each in a new tens digit, giving three lines.
      const uint64_t p = (i + 1) * 100 / n;
      if (p / 10 != last / 10) expected += std::to_string(p) + "%\n";
      last = p;
    }
    // Stops at the first length that differs, as a rounding mistake would otherwise repeat for
    // many of the 1800 lengths.
    ASSERT_EQ(printed(n), expected) << n << " frames";
  }
}

// The folder holds a real recording, so a failure here comes from the arguments and not from
// loading. Messages are compared whole, since they are what the user reads.
TEST(CliExport, ArgumentErrors) {
  testenv::TempDir dir;
  ASSERT_TRUE(make_recording(dir / "r.tavlio", RecordingSpec{.frames = 3}));
  const std::string folder = (dir / "r.tavlio").string();
  const std::string usage(cli::kUsage);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An option takes the next word as its value whatever it looks like: "-3" is handed to the
  // number parser and refused there, not treated as another option. The long height would fit in
  // 64 bits, so its message shows that the target type is narrower.
  std::vector<Case> cases = {
      {{}, usage},
      {{folder, "--out"}, "--out needs a value"},
      {{folder, "--fps", "30", "--height"}, "--height needs a value"},
      {{folder, "--bogus"}, "unknown option --bogus\n" + usage},
      {{folder, "--quality", "abc"}, "invalid float literal"},
      {{folder, "--quality", ""}, "cannot parse float from empty string"},
      {{folder, "--fps", "-3"}, "invalid digit found in string"},
      {{folder, "--height", "99999999999"}, "number too large to fit in target type"},
      {{folder, "--fps", ""}, "cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    auto status = cli_export(with_verb("export", c.args));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 6);
  // A folder that does not exist passes argument parsing and fails on loading, so the error names
  // the file that could not be read.
  auto missing = cli_export(words({"export", (dir / "nothing.tavlio").string()}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().line().find("meta.json"), std::string::npos);
}

// Option order matters. "--gif" changes the extension of the output name known at that moment, so
// a later "--out b.mp4" keeps its name although the bytes are a GIF.
TEST(CliExport, GifOptionRenamesOnlyAnMp4GivenBeforeIt) {
  testenv::TempDir dir;
  ASSERT_TRUE(make_recording(dir / "r.tavlio", RecordingSpec{.frames = 6, .mic = false}));
  const std::string folder = (dir / "r.tavlio").string();
  struct Case {
    std::vector<std::string> args;
    fs::path written;
    std::string magic;
  };
  std::vector<Case> cases = {
      {{folder, "--height", "180"}, dir / "r.tavlio" / "export.mp4", "ftyp"},
      {{folder, "--gif", "--height", "180"}, dir / "r.tavlio" / "export.gif", "GIF89a"},
      {{folder, "--out", (dir / "a.mp4").string(), "--gif", "--height", "180"}, dir / "a.gif", "GIF89a"},
      {{folder, "--gif", "--out", (dir / "b.mp4").string(), "--height", "180"}, dir / "b.mp4", "GIF89a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.string());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto status = cli_export(with_verb("export", c.args));
    // Both captures end before the status is asserted: a failed assertion returns from the test,
    // and a capture left open would break the next one that starts.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error().line();
    // Standard output carries the written path and nothing else, so a script can use it directly;
    // progress goes to standard error.
    EXPECT_EQ(out, c.written.string() + "\n");
    EXPECT_NE(err.find("100%\n"), std::string::npos) << err;
    std::string bytes = base::read_file(c.written).value();
    // The content is checked apart from the name. An MP4 has its mark after a four-byte box size,
    // a GIF at the very start, so both lie within the first 12 bytes.
    EXPECT_NE(bytes.substr(0, 12).find(c.magic), std::string::npos);
  }
}

TEST(CliStill, ArgumentErrorsAndPictureFormats) {
  testenv::TempDir dir;
  ASSERT_TRUE(make_recording(dir / "r.tavlio", RecordingSpec{.frames = 3, .mic = false}));
  const std::string folder = (dir / "r.tavlio").string();
  EXPECT_EQ(cli_still(words({"still", folder, "1"})).error().message(), std::string(cli::kUsage));
  EXPECT_EQ(cli_still(words({"still", folder, "1", "x.png", "--height"})).error().message(),
            "--height needs a value");
  EXPECT_EQ(cli_still(words({"still", folder, "soon", "x.png"})).error().message(), "invalid float literal");
  // The picture format follows from the extension, so an unknown one has to fail with the path in
  // the error and without leaving an empty file behind.
  auto bad = cli_still(words({"still", folder, "0", (dir / "x.bmpx").string(), "--height", "90"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().line().find("x.bmpx"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "x.bmpx"));
  // Only the first "--height" is looked at.
  ASSERT_TRUE(cli_still(words({"still", folder, "0", (dir / "x.jpg").string(), "--height", "90", "--height", "x"})));
  auto jpeg = brennik_core::read_image_file(dir / "x.jpg");
  ASSERT_TRUE(jpeg);
  // Only the height is given; the width follows from the recording's shape, 90 × 16 / 9 = 160.
  EXPECT_EQ(std::make_pair(jpeg->width, jpeg->height), std::make_pair(160u, 90u));
}

TEST(CliStill, AFullDiskKeepsThePictureThatWasThere) {
  testenv::TempDir dir;
  ASSERT_TRUE(make_recording(dir / "r.tavlio", RecordingSpec{.frames = 3, .mic = false}));
  const fs::path png = dir / "s.png";
  ASSERT_TRUE(base::write_file(png, "the picture before"));
  // The program's files may not grow past 100 bytes: writes then fail as on
  // a full disk. The signal such a write raises is the program's to ignore.
  auto r = testenv::run({"prlimit", "--fsize=100", "--", testenv::program("tavlio").string(), "still",
                         (dir / "r.tavlio").string(), "0", png.string(), "--height", "90"});
  // The still runs as a separate process because the size limit applies to a whole process and
  // would otherwise hit the test's own writes too.
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error: write " + png.string() + "\n\nCaused by:\n    File too large (os error 27)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(base::read_file(png).value_or(""), "the picture before");
  // The picture goes to a temporary name first and replaces the old one only once complete. After
  // a failure the old bytes must remain and the temporary file must be gone.
  EXPECT_FALSE(fs::exists(fs::path(png) += ".tmp"));
  // A link is written through, so the picture lands where it points.
  fs::create_symlink("s.png", dir / "link.png");
  // The link's target is relative and resolves against the link's own folder. Replacing the link
  // itself would leave the old text in s.png, and reading that as a picture would fail.
  ASSERT_TRUE(cli_still(words({"still", (dir / "r.tavlio").string(), "0", (dir / "link.png").string()})));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_TRUE(brennik_core::read_image_file(png));
}

TEST(CliStill, TimeIsEditedTimeAndPastTheEndShowsTheLastFrame) {
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.frames = 40, .segments = 2, .mic = false});
  ASSERT_TRUE(recording);
  Edit edit = plain_edit();
  edit.cuts.push_back(Span{200'000, 700'000}); // frames 6..20 cut away
  ASSERT_TRUE(save_edit(dir / "r.tavlio", edit));
  struct Case {
    const char* seconds;
    int frame;
  };
  // Edited 0.3 s lies past the cut at 0.2 s, so the 0.5 s removed are added back: 0.8 s recorded,
  // frame 24 at 30 fps. The number read from a picture wraps at 25, so the last frame, 39, reads
  // as 14. A negative time is treated as the start.
  for (const Case& c : {Case{"0", 0}, Case{"0.1", 3}, Case{"0.3", 24}, Case{"500", 39 % 25}, Case{"-2", 0}}) {
    SCOPED_TRACE(c.seconds);
    const fs::path png = dir / "s.png";
    auto status =
        cli_still(words({"still", (dir / "r.tavlio").string(), c.seconds, png.string(), "--height", "180"}));
    ASSERT_TRUE(status) << status.error().line();
    auto image = brennik_core::read_image_file(png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 320u);
    std::vector<uint8_t> bgra = image->rgba; // grey: channel order does not matter
    EXPECT_EQ(frame_number(bgra, 320, 180), c.frame);
  }
}

// The road a user takes: a synthetic recording, an edit with a cut, a speed
// range, a zoom, a caption and a hidden area, exported, then frames of the
// export compared with stills of the same times.
TEST(EndToEnd, ExportedFramesMatchStills) {
  testenv::TempDir dir;
  const fs::path folder = dir / "synth.tavlio";
  auto meta = write_synth_recording(folder, 1.5);
  ASSERT_TRUE(meta) << meta.error().line();
  auto loaded = load_recording(folder);
  ASSERT_TRUE(loaded);
  Edit edit = load_edit(*loaded);
  edit.cuts.push_back(Span{300'000, 600'000});
  edit.speeds.push_back({Span{900'000, 1'300'000}, 2.0f});
  edit.zooms.push_back(Zoom{Span{200'000, 1'200'000}, 2.0f, Point{600, 400}, false});
  edit.captions.push_back(Caption{Span{0, 2'000'000}, "Hello from the export", {}});
  edit.redactions.push_back(
      Redaction{Span{0, 2'000'000}, Rect{100, 100, 500, 300}, RedactionKind::Black, {}});
  // The export and the stills both read the edit from the folder, so it must be saved before
  // either runs.
  ASSERT_TRUE(save_edit(folder, edit));

  const fs::path out = dir / "e2e.mp4";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto status =
      cli_export(words({"export", folder.string(), "--out", out.string(), "--height", "360", "--fps", "30"}));
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().line();
  // One line per tens digit reached: 30 frames step by 3.3 %.
  EXPECT_EQ(std::count(err.begin(), err.end(), '%'), 10) << err;
  EXPECT_NE(err.find("100%\n"), std::string::npos);

  auto video = probe_stream(out, "v:0");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["width"], "640");
  EXPECT_EQ(video["height"], "360");
  // 1.5 s − 0.3 s cut − 0.2 s saved by the speed range = 1 s.
  EXPECT_EQ(video["nb_read_frames"], "30");
  auto audio = probe_stream(out, "a:0");
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["channels"], "2");

  auto frames = decode_frames(out, 640, 360);
  // The frame count has to be settled before the loop indexes up to frame 29.
  ASSERT_EQ(frames.size(), 30u);
  // The picks fall in different parts of the edit: the opening, just after the cut (edited 0.3 s
  // is recorded 0.6 s), inside the double-speed range, which covers edited 0.6 s to 0.8 s, and the
  // last frame, after the zoom has ended.
  for (uint64_t i : {0, 9, 20, 29}) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const double seconds = double(export_frame_time(i, 30)) / 1e6;
    // The time is passed as text with six decimals, enough to keep whole microseconds, so the
    // still is taken at the same instant as the exported frame.
    const fs::path png = dir / fmt::format("still-{}.png", i);
    ASSERT_TRUE(cli_still(
        words({"still", folder.string(), fmt::format("{:.6f}", seconds), png.string(), "--height", "360"})));
    auto image = brennik_core::read_image_file(png);
    ASSERT_TRUE(image);
    // The still is read as RGBA while the decoded frames are BGRA, so red and blue change places
    // and alpha is set opaque before the two are compared.
    std::vector<uint8_t> still(image->rgba.size());
    for (size_t k = 0; k < still.size(); k += 4) {
      still[k] = image->rgba[k + 2];
      still[k + 1] = image->rgba[k + 1];
      still[k + 2] = image->rgba[k];
      still[k + 3] = 255;
    }
    // Video encoding loses detail, so equality can't be expected. The mean over the whole picture
    // tolerates that loss, while a wrong frame or a missing zoom or black area shifts many pixels.
    EXPECT_LT(mean_difference(frames[i], still), 4.0);
  }
}

} // namespace
