// Damaged and hostile recording folders driven through the program's three
// verbs that read them (export, still, probe): each ends with its error line
// and status, never hangs, never reads outside the folder, and leaves on disk
// only what it should.
#include "codec.h"
#include "export_fixtures.h"
#include "fileio.h"
#include "json.h"
#include "model/meta.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sys/resource.h>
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

// Address space a run of the program may take: a few times what these small
// folders need, far below what a size read from a damaged file would ask for
// (a length of 1e13 microseconds took an export past 9 GB). With two malloc
// arenas and one OpenBLAS thread (each thread's arena or buffer reserves
// 64 MB or more that it never uses) a run takes well under 1 GB. An
// address-sanitizer build reserves terabytes up front, so there the
// sanitizer's own limit on resident memory stands in.
constexpr rlim_t kMemoryBound = rlim_t(1536) << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Held for one child at a time: the child inherits the limit at its start.
struct MemoryBound {
  rlimit before{};
  MemoryBound() {
    getrlimit(RLIMIT_AS, &before);
    if (kSanitized) return;
    const rlimit bound{kMemoryBound, before.rlim_max};
    setrlimit(RLIMIT_AS, &bound);
  }
  ~MemoryBound() { setrlimit(RLIMIT_AS, &before); }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;
};

std::map<std::string, std::optional<std::string>> bounded_env() {
  std::map<std::string, std::optional<std::string>> env = {{"MALLOC_ARENA_MAX", "2"},
                                                           {"OPENBLAS_NUM_THREADS", "1"}};
  if (kSanitized) {
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(options ? options : "") + ":hard_rss_limit_mb=" + std::to_string(kMemoryBound >> 20);
  }
  return env;
}

testenv::ProcessResult tavlio_run(std::vector<std::string> args) {
  args.insert(args.begin(), testenv::program("tavlio").string());
  testenv::ProcessOptions options;
  // Long enough for any of these small folders; a verb that hangs on what it
  // reads ends here instead of blocking the suite.
  options.timeout_seconds = 60;
  options.env = bounded_env();
  options.env.emplace("DISPLAY", std::nullopt);
  const MemoryBound bound;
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

// The screen segment again as the camera video of the recording.
void with_camera(const fs::path& d, uint32_t width = 160, uint32_t height = 90) {
  fs::copy_file(d / "screen-000.mp4", d / "webcam.mp4");
  edit_meta(d, [&](tavlio::Meta& m) { m.webcam = tavlio::WebcamTrack{"webcam.mp4", width, height}; });
}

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
  // The editor opened on the folder: no text, it shows the recording; a
  // text, it shows no picture of it (staying on the home screen when the
  // recording does not load) and says that.
  Outcome editor_run = {0, ""};
};

const std::string kEditHint = "\nTo export without the edit, remove or rename {dir}/edit.json.\n";

std::string with_folder(std::string text, const fs::path& folder) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
    text.replace(at, 5, folder.string());
  return text;
}

TEST(DamagedFolders, EachVerbFailsWithItsErrorOrGoesOnWithoutThePart) {
  const Outcome ok{0, ""};
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  const std::string kCut = "meta.json: \"duration_us\" ";
  const std::string kCutTo = " is longer than the screen segments hold; cut to ";
  const std::string kSmaller = "Error: screen-000.mp4: the pictures are 160x90, but meta.json gives "
                               "1920x1080 (\"width\", \"height\")\n";
  const std::string kHugeBackground =
      "background image {dir}/big.png: decode image {dir}/big.png: PNG: image of "
      "16000 x 16000 pixels is too large (more than 33177600 pixels)";
  const std::string kHugeCursor = "cursor picture left out: cursors/0.png: PNG: image of 16000 x 16000 "
                                  "pixels is too large (more than 65536 "
                                  "pixels)";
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
       ok,
       {0, "{dir}: meta.json: not a regular file"}},
      {"meta.json a link to /dev/zero",
       [](const fs::path& d) { link_to(d / "meta.json", "/dev/zero"); },
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       {1, "Error: meta.json\n\nCaused by:\n    not a regular file\n"},
       ok,
       {0, "{dir}: meta.json: not a regular file"}},
      {"meta.json of 257 MiB",
       [](const fs::path& d) { fs::resize_file(d / "meta.json", uint64_t(257) << 20); },
       {1, "Error: meta.json\n\nCaused by:\n    larger than 256 MiB\n"},
       {1, "Error: meta.json\n\nCaused by:\n    larger than 256 MiB\n"},
       ok,
       {0, "{dir}: meta.json: larger than 256 MiB"}},
      // A folder must not make an export read any file of the machine.
      {"sound file outside the folder",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.audio[0].file = "../../../../etc/passwd"; });
       },
       {1, "Error: meta.json: the sound file \"../../../../etc/passwd\" is not a plain file name inside the "
           "recording folder\n"},
       {1, "Error: meta.json: the sound file \"../../../../etc/passwd\""},
       ok,
       {0, "meta.json: the sound file \"../../../../etc/passwd\" is not a plain file name"}},
      {"sound file absolute",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.audio[0].file = "/etc/passwd"; }); },
       {1, "Error: meta.json: the sound file \"/etc/passwd\" is not a plain file name"},
       {1, "Error: meta.json: the sound file \"/etc/passwd\" is not a plain file name"},
       ok,
       {0, "meta.json: the sound file \"/etc/passwd\" is not a plain file name"}},
      {"screen segment in a sub-folder",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.segments[0].file = "x/../screen-000.mp4"; });
       },
       {1, "Error: meta.json: the screen segment \"x/../screen-000.mp4\" is not a plain file name"},
       {1, "Error: meta.json: the screen segment \"x/../screen-000.mp4\" is not a plain file name"},
       ok,
       {0, "meta.json: the screen segment \"x/../screen-000.mp4\" is not a plain file name"}},
      {"camera video a device",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) { m.webcam = tavlio::WebcamTrack{"/dev/zero", 64, 48}; });
       },
       {1, "Error: meta.json: the camera video \"/dev/zero\" is not a plain file name"},
       {1, "Error: meta.json: the camera video \"/dev/zero\" is not a plain file name"},
       ok,
       {0, "meta.json: the camera video \"/dev/zero\" is not a plain file name"}},
      {"width 0",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.width = 0; }); },
       {1, "Error: meta.json: the recording's size 0x90 is invalid\n"},
       {1, "Error: meta.json: the recording's size 0x90 is invalid\n"},
       ok,
       {0, "meta.json: the recording's size 0x90 is invalid"}},
      {"height 0",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.height = 0; }); },
       {1, "Error: meta.json: the recording's size 160x0 is invalid\n"},
       {1, "Error: meta.json: the recording's size 160x0 is invalid\n"},
       ok,
       {0, "meta.json: the recording's size 160x0 is invalid"}},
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
      {"screen segment a FIFO",
       [](const fs::path& d) { fifo(d / "screen-000.mp4"); },
       {1, "not a regular file"},
       {1, "not a regular file"},
       {1, "Error: open {dir}/screen-000.mp4\n\nCaused by:\n    not a regular file\n"},
       {0, "no pictures to show: open {dir}/screen-000.mp4: not a regular file"}},
      // Every number that sizes work, at its extremes: a length beyond the
      // segments is cut to them, a value that cannot be right is refused
      // naming the file and the field.
      {"length of INT64_MAX",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.duration_us = highest; }); },
       {0, kCut + "9223372036854775807" + kCutTo},
       {0, kCut + "9223372036854775807" + kCutTo},
       ok},
      {"length of 1e13",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.duration_us = 10'000'000'000'000; }); },
       {0, kCut + "10000000000000" + kCutTo},
       {0, kCut + "10000000000000" + kCutTo},
       ok},
      {"negative length",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.duration_us = lowest; }); },
       {1, "Error: meta.json: \"duration_us\" -9223372036854775808 is negative\n"},
       {1, "Error: meta.json: \"duration_us\" -9223372036854775808 is negative\n"},
       ok,
       {0, "meta.json: \"duration_us\" -9223372036854775808 is negative"}},
      {"segment starting at INT64_MIN",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.segments[0].start_us = lowest; }); },
       {1, "Error: meta.json: \"start_us\" -9223372036854775808 of screen-000.mp4 is negative\n"},
       {1, "Error: meta.json: \"start_us\" -9223372036854775808 of screen-000.mp4 is negative\n"},
       ok,
       {0, "meta.json: \"start_us\" -9223372036854775808 of screen-000.mp4 is negative"}},
      {"segment starting at INT64_MAX",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.segments[0].start_us = highest; }); }, ok,
       ok, ok},
      {"segments out of order",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.segments[0].start_us = 500'000;
           m.segments.push_back(tavlio::Segment{"screen-000.mp4", 0, 10});
         });
       },
       {1, "Error: meta.json: \"start_us\" 0 of screen-000.mp4 is before that of screen-000.mp4 (500000)\n"},
       {1, "Error: meta.json: \"start_us\" 0 of screen-000.mp4 is before that of screen-000.mp4 (500000)\n"},
       ok,
       {0, "meta.json: \"start_us\" 0 of screen-000.mp4 is before that of screen-000.mp4 (500000)"}},
      {"segment of UINT64_MAX frames",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.segments[0].frames = ~uint64_t(0); }); },
       {0, "meta.json: screen-000.mp4 holds 10 frames, not 18446744073709551615 (\"frames\"); taking 10"},
       ok,
       ok},
      {"unfinished, its segment of UINT64_MAX frames",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.complete = false;
           m.duration_us = highest;
           m.segments[0].frames = ~uint64_t(0);
         });
       },
       {0, "meta.json: screen-000.mp4 holds 10 frames, not 18446744073709551615 (\"frames\"); taking 10"},
       ok,
       ok},
      {"fps of 4294967295",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.fps = UINT32_MAX; }); },
       {1, "Error: meta.json: \"fps\" 4294967295 is beyond 1000 frames a second\n"},
       {1, "Error: meta.json: \"fps\" 4294967295 is beyond 1000 frames a second\n"},
       ok,
       {0, "meta.json: \"fps\" 4294967295 is beyond 1000 frames a second"}},
      {"unfinished at fps 0",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.complete = false;
           m.fps = 0;
         });
       },
       ok, ok, ok},
      {"width 4294967295",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.width = UINT32_MAX; }); },
       {1,
        "Error: meta.json: the picture size 4294967295x90 (\"width\", \"height\") is beyond 16384 a side\n"},
       {1,
        "Error: meta.json: the picture size 4294967295x90 (\"width\", \"height\") is beyond 16384 a side\n"},
       ok,
       {0, "meta.json: the picture size 4294967295x90 (\"width\", \"height\") is beyond 16384 a side"}},
      {"screen video smaller than the document says",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.width = 1920;
           m.height = 1080;
         });
       },
       {1, kSmaller},
       {1, kSmaller},
       ok,
       {0, kSmaller.substr(7, kSmaller.size() - 8)}},
      {"sound track of UINT64_MAX frames",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.audio[0].frames = ~uint64_t(0); }); },
       {0, "meta.json: mic.wav holds 48000 frames, not 18446744073709551615 (\"frames\"); taking 48000"},
       ok,
       ok},
      // Pictures decoded from the folder or the edit, each held to its use.
      {"background image of 16000 x 16000",
       [](const fs::path& d) {
         put(d / "big.png", testenv::png_header_only(16000, 16000));
         put(d / "edit.json", R"({"background": {"Image": ")" + (d / "big.png").string() + R"("}})");
       },
       {0, kHugeBackground},
       {0, kHugeBackground},
       ok},
      {"cursor picture of 16000 x 16000",
       [](const fs::path& d) {
         fs::create_directory(d / "cursors");
         put(d / "cursors" / "hotspots.json", "[[0,0]]");
         put(d / "cursors" / "0.png", testenv::png_header_only(16000, 16000));
       },
       {0, kHugeCursor},
       {0, kHugeCursor},
       ok},
      {"cursor picture of 4096 x 1",
       [](const fs::path& d) {
         fs::create_directory(d / "cursors");
         put(d / "cursors" / "hotspots.json", "[[0,0]]");
         put(d / "cursors" / "0.png",
             brennik_core::encode_png({4096, 1, std::vector<uint8_t>(4096 * 4, 200)}).value());
       },
       {0, "cursor picture left out: cursors/0.png: image of 4096 x 1 pixels is beyond 256 a side"},
       ok,
       ok},
      // A camera video that does not read leaves the bubble out, as a sound
      // track that does not read is left out of the sound.
      {"camera video cut short",
       [](const fs::path& d) {
         with_camera(d);
         fs::resize_file(d / "webcam.mp4", 700);
       },
       {0, "camera video left out: webcam.mp4: "},
       {0, "camera video left out: webcam.mp4: "},
       ok},
      {"camera video a FIFO",
       [](const fs::path& d) {
         with_camera(d);
         fifo(d / "webcam.mp4");
       },
       {0, "camera video left out: webcam.mp4: "},
       {0, "camera video left out: webcam.mp4: "},
       ok},
      {"camera video of another size than the document says",
       [](const fs::path& d) { with_camera(d, 64, 48); },
       {0, "camera video left out: webcam.mp4: its pictures are 160x90, but meta.json gives 64x48"},
       {0, "camera video left out: webcam.mp4: its pictures are 160x90, but meta.json gives 64x48"},
       ok},
      {"camera of 4294967295 x 4294967295",
       [](const fs::path& d) { with_camera(d, UINT32_MAX, UINT32_MAX); },
       {0, "camera video left out: webcam.mp4: its size 4294967295x4294967295 (\"webcam\") is outside 1 to "
           "4096 a side"},
       ok,
       ok},
      {"a camera video that reads", [](const fs::path& d) { with_camera(d); }, ok, ok, ok},
  };

  testenv::TempDir dir;
  testenv::QaEnv editor_env;
  ASSERT_TRUE(editor_env.ok());
  editor_env.env = bounded_env();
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

    // The editor shows the recording, or says why it cannot: the answer is
    // there within the first frames either way.
    const bool opens = c.editor_run.error.empty();
    testenv::QaRun shown;
    {
      const MemoryBound bound;
      shown = editor_env.run(opens ? "until:editor,60" : "until:editor,2", {folder.string()}, 120);
    }
    EXPECT_FALSE(shown.timed_out);
    EXPECT_EQ(shown.status, c.editor_run.status) << shown.err;
    EXPECT_EQ(shown.said("qa: still not editor; continuing"), !opens) << shown.err;
    EXPECT_NE(shown.err.find(with_folder(c.editor_run.error, folder)), std::string::npos) << shown.err;

    // Reading never changes the user's edit, damaged or not.
    EXPECT_EQ(base::read_regular_file(folder / "edit.json").value_or("(none)"), edit_before);
  }
}

// The editor decodes its background on a task of its own: held to the same
// bound as the export's, an oversized picture is refused from its header
// (it was decoded whole, a gigabyte for this one, before it failed).
TEST(DamagedFolders, TheEditorRefusesAnOversizedBackgroundFromItsHeader) {
  testenv::TempDir dir;
  testenv::QaEnv editor_env;
  ASSERT_TRUE(editor_env.ok());
  editor_env.env = bounded_env();
  const fs::path folder = dir / "Big background.tavlio";
  ASSERT_TRUE(make_recording(folder, RecordingSpec{.width = 160, .height = 90, .fps = 10, .frames = 10}));
  put(folder / "big.png", testenv::png_header_only(16000, 16000));
  put(folder / "edit.json", R"({"background": {"Image": ")" + (folder / "big.png").string() + R"("}})");
  const testenv::QaRun shown = editor_env.run("until:editor,60; wait:120", {folder.string()}, 120);
  EXPECT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("PNG: image of 16000 x 16000 pixels is too large (more than 33177600 pixels)"),
            std::string::npos)
      << shown.err;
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
