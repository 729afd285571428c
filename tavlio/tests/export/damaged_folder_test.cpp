// Damaged and hostile recording folders driven through the program's three
// verbs that read them (export, still, probe): each ends with its error line
// and status, never hangs, never reads outside the folder, and leaves on disk
// only what it should.
#include "export_fixtures.h"
#include "fileio.h"
#include "json.h"
#include "model/meta.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace export_test;

// The temporary file an export into `dir` writes ("NAME.XXXXXXXX.part").
std::optional<fs::path> partial_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".part") return entry.path();
  return std::nullopt;
}

testenv::ProcessResult tavlio_run(std::vector<std::string> args) {
  args.insert(args.begin(), testenv::program("tavlio").string());
  testenv::ProcessOptions options;
  // Long enough for any of these small folders; a verb that hangs on what it
  // reads ends here instead of blocking the suite.
  options.timeout_seconds = 60;
  options.env.emplace("DISPLAY", std::nullopt);
  return testenv::run(args, options);
}

void edit_meta(const fs::path& folder, const std::function<void(tavlio::Meta&)>& change) {
  tavlio::Meta meta = tavlio::parse_meta(base::read_file(folder / "meta.json").value()).value();
  change(meta);
  ASSERT_TRUE(base::write_file(folder / "meta.json", tavlio::serialize_meta(meta)));
}

void fifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

void link_to(const fs::path& path, const fs::path& target) {
  fs::remove(path);
  fs::create_symlink(target, path);
}

void put(const fs::path& path, const std::string& text) { ASSERT_TRUE(base::write_file(path, text)); }

// Overwrites 4 bytes of the file at `offset` (little-endian).
void patch_u32(const fs::path& path, off_t offset, uint32_t value) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  ASSERT_EQ(::pwrite(fd, b, 4, offset), 4);
  ::close(fd);
}

// What one verb must do: its status and a text its standard error must hold
// ("{dir}" stands for the folder); empty text: nothing checked beyond status.
struct Outcome {
  int status;
  std::string error;
};

struct Case {
  const char* name;
  std::function<void(const fs::path&)> damage;
  Outcome export_run, still_run, probe_run;
};

const std::string kEditHint = "\nTo export without the edit, remove or rename {dir}/edit.json.\n";

std::string with_folder(std::string text, const fs::path& folder) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
    text.replace(at, 5, folder.string());
  return text;
}

TEST(DamagedFolders, EachVerbFailsWithItsErrorOrGoesOnWithoutThePart) {
  const Outcome ok{0, ""};
  const std::string bad_edit = "Error: edit.json: ";
  const std::vector<Case> cases = {
      // The user's cuts and hidden areas must never be dropped without a word.
      {"edit.json missing a comma",
       [](const fs::path& d) { put(d / "edit.json", "{\n  \"version\": 1\n  \"cuts\": []\n}"); },
       {1, bad_edit + "expected `,` or `}` at line 3 column 3" + kEditHint},
       {1, bad_edit + "expected `,` or `}` at line 3 column 3" + kEditHint},
       ok},
      {"edit.json with a null list",
       [](const fs::path& d) { put(d / "edit.json", "{\"redactions\": null}"); },
       {1, bad_edit + "invalid type: null, expected a sequence at line 1 column 19" + kEditHint},
       {1, bad_edit + "invalid type: null, expected a sequence at line 1 column 19" + kEditHint},
       ok},
      {"edit.json empty",
       [](const fs::path& d) { put(d / "edit.json", ""); },
       {1, bad_edit + "EOF while parsing a value at line 1 column 0" + kEditHint},
       {1, bad_edit + "EOF while parsing a value at line 1 column 0" + kEditHint},
       ok},
      {"edit.json a FIFO",
       [](const fs::path& d) { fifo(d / "edit.json"); },
       {1, bad_edit + "not a regular file" + kEditHint},
       {1, bad_edit + "not a regular file" + kEditHint},
       ok},
      {"edit.json a link to /dev/zero",
       [](const fs::path& d) { link_to(d / "edit.json", "/dev/zero"); },
       {1, bad_edit + "not a regular file" + kEditHint},
       {1, bad_edit + "not a regular file" + kEditHint},
       ok},
      {"meta.json a FIFO",
       [](const fs::path& d) { fifo(d / "meta.json"); },
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       ok},
      {"meta.json a link to /dev/zero",
       [](const fs::path& d) { link_to(d / "meta.json", "/dev/zero"); },
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       ok},
      {"meta.json of 257 MiB",
       [](const fs::path& d) { fs::resize_file(d / "meta.json", uint64_t(257) << 20); },
       {1, "Error: meta.json\n\nCaused by:\n    larger than 256 MiB\n"},
       {1, "Error: meta.json\n\nCaused by:\n    larger than 256 MiB\n"},
       ok},
      // A folder must not make an export read any file of the machine.
      {"sound file outside the folder",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.audio[0].file = "../../../../etc/passwd"; });
       },
       {1, "Error: meta.json: the sound file \"../../../../etc/passwd\" is not a plain file name inside the "
           "recording folder\n"},
       {1, "Error: meta.json: the sound file \"../../../../etc/passwd\""},
       ok},
      {"sound file absolute",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.audio[0].file = "/etc/passwd"; }); },
       {1, "Error: meta.json: the sound file \"/etc/passwd\" is not a plain file name"},
       {1, "Error: meta.json: the sound file \"/etc/passwd\" is not a plain file name"},
       ok},
      {"screen piece in a sub-folder",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.segments[0].file = "x/../screen-000.mp4"; });
       },
       {1, "Error: meta.json: the screen piece \"x/../screen-000.mp4\" is not a plain file name"},
       {1, "Error: meta.json: the screen piece \"x/../screen-000.mp4\" is not a plain file name"},
       ok},
      {"camera video a device",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.webcam = tavlio::WebcamTrack{"/dev/zero", 64, 48}; });
       },
       {1, "Error: meta.json: the camera video \"/dev/zero\" is not a plain file name"},
       {1, "Error: meta.json: the camera video \"/dev/zero\" is not a plain file name"},
       ok},
      {"width 0",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.width = 0; }); },
       {1, "Error: meta.json: the recording's size 0x90 is invalid\n"},
       {1, "Error: meta.json: the recording's size 0x90 is invalid\n"},
       ok},
      {"height 0",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.height = 0; }); },
       {1, "Error: meta.json: the recording's size 160x0 is invalid\n"},
       {1, "Error: meta.json: the recording's size 160x0 is invalid\n"},
       ok},
      // Nothing left to show is not a one-frame success.
      {"length 0",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.duration_us = 0; }); },
       {1, "Error: nothing to export: the edited recording is empty\n"},
       ok,
       ok},
      {"everything cut",
       [](const fs::path& d) { put(d / "edit.json", R"({"cuts": [{"start": 0, "end": 1000000}]})"); },
       {1, "Error: nothing to export: the edited recording is empty\n"},
       ok,
       ok},
      {"trim past the end",
       [](const fs::path& d) { put(d / "edit.json", R"({"trim": {"start": 5000000, "end": 6000000}})"); },
       {1, "Error: nothing to export: the edited recording is empty\n"},
       ok,
       ok},
      // Parts the loader may go without are left out, and nothing hangs.
      {"events.jsonl a FIFO", [](const fs::path& d) { fifo(d / "events.jsonl"); }, ok, ok, ok},
      {"hotspots a link to /dev/zero",
       [](const fs::path& d) {
         fs::create_directory(d / "cursors");
         link_to(d / "cursors" / "hotspots.json", "/dev/zero");
       },
       ok, ok, ok},
      {"cursor picture a FIFO",
       [](const fs::path& d) {
         fs::create_directory(d / "cursors");
         put(d / "cursors" / "hotspots.json", "[[0,0]]");
         fifo(d / "cursors" / "0.png");
       },
       ok, ok, ok},
      {"background image a FIFO",
       [](const fs::path& d) {
         fifo(d / "bg.png");
         put(d / "edit.json", R"({"background": {"Image": ")" + (d / "bg.png").string() + R"("}})");
       },
       ok,
       {0, "background image {dir}/bg.png: read image {dir}/bg.png: not a regular file"},
       ok},
      {"mic.wav claiming 4294967295 Hz",
       [](const fs::path& d) { patch_u32(d / "mic.wav", 24, 0xFFFFFFFFu); },
       {0, "sound track skipped: mic.wav: a sample rate of 4294967295 Hz is outside 1,000 to 768,000 Hz"},
       ok,
       ok},
      {"mic.wav with 40 channels",
       [](const fs::path& d) { patch_u32(d / "mic.wav", 22, 40 | (48000u << 16)); },
       {0, "sound track skipped: mic.wav: 40 channels is outside 1 to 32"},
       ok,
       ok},
      {"mic.wav a FIFO",
       [](const fs::path& d) { fifo(d / "mic.wav"); },
       {0, "mic.wav: {dir}/mic.wav: not a regular file"},
       ok,
       ok},
      {"screen piece a FIFO",
       [](const fs::path& d) { fifo(d / "screen-000.mp4"); },
       {1, "not a regular file"},
       {1, "not a regular file"},
       {1, "Error: open {dir}/screen-000.mp4\n\nCaused by:\n    not a regular file\n"}},
  };

  testenv::TempDir dir;
  RecordingSpec spec{.width = 160, .height = 90, .fps = 10, .frames = 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / (std::string(c.name) + ".tavlio");
    ASSERT_TRUE(make_recording(folder, spec));
    c.damage(folder);
    const std::string edit_before = base::read_regular_file(folder / "edit.json").value_or("(none)");

    const fs::path video = folder / "export.mp4";
    auto r = tavlio_run({"export", folder.string(), "--height", "90", "--fps", "10"});
    EXPECT_EQ(r.status, c.export_run.status) << r.err;
    EXPECT_NE(r.err.find(with_folder(c.export_run.error, folder)), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(video), r.status == 0);
    EXPECT_FALSE(partial_in(folder)) << "a partial file was left";

    // A still that fails leaves the picture that was there before.
    const fs::path picture = dir / "still.png";
    put(picture, "the picture before");
    r = tavlio_run({"still", folder.string(), "0.5", picture.string(), "--height", "90"});
    EXPECT_EQ(r.status, c.still_run.status) << r.err;
    EXPECT_NE(r.err.find(with_folder(c.still_run.error, folder)), std::string::npos) << r.err;
    const std::string written = base::read_file(picture).value_or("");
    EXPECT_EQ(written == "the picture before", r.status != 0);
    EXPECT_FALSE(fs::exists(fs::path(picture) += ".tmp"));

    r = tavlio_run({"probe", folder.string()});
    EXPECT_EQ(r.status, c.probe_run.status) << r.err;
    EXPECT_NE(r.err.find(with_folder(c.probe_run.error, folder)), std::string::npos) << r.err;

    // Reading never changes the user's edit, damaged or not.
    EXPECT_EQ(base::read_regular_file(folder / "edit.json").value_or("(none)"), edit_before);
  }
}

TEST(ExportVerb, EveryEndingSignalRemovesThePartialFile) {
  testenv::TempDir dir;
  // Long enough that the export is still running when the signal comes.
  const fs::path folder = dir / "long.tavlio";
  ASSERT_TRUE(make_recording(folder, RecordingSpec{.fps = 30, .frames = 300, .pattern = Pattern::MovingBox}));
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    const fs::path out = dir / "out.mp4";
    testenv::Background run({testenv::program("tavlio").string(), "export", folder.string(), "--out",
                             out.string(), "--height", "720", "--fps", "60"},
                            dir / "export.log");
    std::optional<fs::path> partial;
    for (int i = 0; i < 1500 && !(partial = partial_in(dir.path())) && run.running(); ++i)
      usleep(20'000);
    ASSERT_TRUE(partial) << base::read_file(dir / "export.log").value_or("");
    run.stop(signal_number);
    EXPECT_FALSE(fs::exists(*partial));
    EXPECT_FALSE(fs::exists(out));
  }
}

} // namespace
