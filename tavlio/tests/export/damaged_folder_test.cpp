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

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// Memory a run of the program may take: a few times what these small
// folders need, far below what a size read from a damaged file would ask for
// (a length of 1e13 microseconds took an export past 9 GB). With two malloc
// arenas and one OpenBLAS thread (each thread's arena or buffer reserves
// 64 MB or more that it never uses) a run takes well under 1 GB.
constexpr rlim_t kMemoryBound = rlim_t(1536) << 20;

// How this build holds a run to it. The sanitizers reserve terabytes of
// address space up front (shadow and allocator), so that a limit on the
// address space stops their runtime before main: there it stands aside.
// AddressSanitizer ends a run whose resident memory passes
// hard_rss_limit_mb. GCC 12's ThreadSanitizer has no working bound: it
// takes hard_rss_limit_mb but never acts on it, its memory_limit_mb only
// flushes shadow memory, and its mmap_limit_mb counts the reservations of
// its own start (a run fails at once even at 64 GiB); there the hang limit
// alone stands, and the table reports the largest resident memory of its
// runs.
enum class Bound { AddressSpace, AddressSanitizerRss, None };
#if defined(__SANITIZE_ADDRESS__)
constexpr Bound kBound = Bound::AddressSanitizerRss;
#elif defined(__SANITIZE_THREAD__)
constexpr Bound kBound = Bound::None;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr Bound kBound = Bound::AddressSanitizerRss;
#elif __has_feature(thread_sanitizer)
constexpr Bound kBound = Bound::None;
#else
constexpr Bound kBound = Bound::AddressSpace;
#endif
#else
constexpr Bound kBound = Bound::AddressSpace;
#endif

std::string bound_name() {
  const std::string mb = std::to_string(kMemoryBound >> 20);
  switch (kBound) {
  case Bound::AddressSanitizerRss:
    return "ASAN_OPTIONS hard_rss_limit_mb=" + mb + " (AddressSanitizer build)";
  case Bound::None:
    return "none of the runtime's, only the hang limit (ThreadSanitizer build)";
  case Bound::AddressSpace:
    break;
  }
  return "RLIMIT_AS of " + mb + " MiB (build without a sanitizer)";
}

// The largest resident memory of any program the test has run and waited for.
long largest_child_mib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

// Held for one child at a time: the child inherits the limit at its start.
struct MemoryBound {
  rlimit before{};
  explicit MemoryBound(rlim_t limit = kMemoryBound) {
    getrlimit(RLIMIT_AS, &before);
    if (kBound != Bound::AddressSpace) return;
    const rlimit bound{limit, before.rlim_max};
    setrlimit(RLIMIT_AS, &bound);
  }
  ~MemoryBound() { setrlimit(RLIMIT_AS, &before); }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;
};

std::map<std::string, std::optional<std::string>> bounded_env() {
  std::map<std::string, std::optional<std::string>> env = {{"MALLOC_ARENA_MAX", "2"},
                                                           {"OPENBLAS_NUM_THREADS", "1"}};
  const std::string mb = std::to_string(kMemoryBound >> 20);
  auto add = [&](const char* name, const std::string& option) {
    const char* options = std::getenv(name);
    env[name] = std::string(options ? options : "") + ":" + option;
  };
  if (kBound == Bound::AddressSanitizerRss) add("ASAN_OPTIONS", "hard_rss_limit_mb=" + mb);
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

uint32_t be32_at(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}
void put_be32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// The first box of `type` among those in [from, to) of an MP4 file's bytes
// (each with a 32-bit size): its offset and size.
std::pair<size_t, uint32_t> mp4_box(const std::string& b, std::string_view type, size_t from, size_t to) {
  for (size_t at = from; at + 8 <= to;) {
    const uint32_t size = be32_at(b, at);
    if (std::string_view(b).substr(at + 4, 4) == type) return {at, size};
    if (size < 8) break;
    at += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return {0, 0};
}

// A "free" box at `at` whose 64-bit size, added to `at`, wraps around to 0.
std::string wrapping_box(uint64_t at) {
  std::string box(16, '\0');
  put_be32(box, 0, 1);
  box.replace(4, 4, "free");
  const uint64_t size = ~uint64_t(0) - at + 1;
  for (int i = 0; i < 8; ++i)
    box[8 + size_t(i)] = char(size >> (56 - 8 * i));
  return box;
}

void change_file(const fs::path& file, const std::function<void(std::string&)>& change) {
  std::string bytes = base::read_file(file).value();
  change(bytes);
  ASSERT_TRUE(base::write_file(file, bytes));
}

// The screen segment written again as the recorder writes it, a fragment
// at every key frame.
void fragment(const fs::path& d) {
  const fs::path plain = d / "plain.mp4";
  fs::rename(d / "screen-000.mp4", plain);
  auto r = testenv::run({"ffmpeg", "-v", "error", "-i", plain.string(), "-c", "copy", "-movflags",
                         "frag_keyframe+empty_moov+default_base_moof", (d / "screen-000.mp4").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove(plain);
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
  // The recording damaged, when not the table's own.
  std::optional<RecordingSpec> recording = std::nullopt;
  // The exported video's length in seconds, when it must be this.
  std::optional<double> exported_seconds = std::nullopt;
  // The export says its error and nothing else: it was refused before any
  // work was started.
  bool refused_before_work = false;
};

// Whether `text` holds the parts of `expected` between its "…" in order.
bool holds(const std::string& text, const std::string& expected) {
  size_t at = 0;
  for (size_t from = 0;;) {
    const size_t to = expected.find("…", from);
    const std::string part = expected.substr(from, to == std::string::npos ? std::string::npos : to - from);
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
    if (to == std::string::npos) return true;
    from = to + std::string_view("…").size();
  }
}

const std::string kEditHint = "\nTo export without the edit, remove or rename {dir}/edit.json.\n";

std::string with_folder(std::string text, const fs::path& folder) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
    text.replace(at, 5, folder.string());
  return text;
}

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
const std::string kWraps = "Error: screen-000.mp4: the MP4 box \"free\" at byte 32 claims "
                           "18446744073709551584 bytes, more than any file holds\n";
const std::string kWrapsInside =
    "Error: screen-000.mp4: the MP4 box \"free\" at byte …, more than any file holds\n";
const std::string kPastFragment = "Error: screen-000.mp4: the MP4 box \"traf\" at byte … bytes, past the end "
                                  "of the \"moof\" box that holds it (byte …)\n";
// A probe that cannot read a picture says why, naming the file; one that
// reads pictures the editor and the export refuse says that.
const std::string kNoPicture =
    "Error: {dir}/screen-000.mp4: no picture in it can be read\n\nCaused by:\n    ";
const std::string kMissing = "meta.json: screen-001.mp4 cannot be measured (No such file or directory (os "
                             "error 2)); the length is held to what the other segments hold";
const std::string kFifo = "meta.json: screen-001.mp4 cannot be measured (not a regular file); the length is "
                          "held to what the other segments hold";

// The user's edit, the document, the files it names, and the parts the loader may go without.
std::vector<Case> document_cases() {
  return {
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
  };
}

// Every number of the document that sizes work, at its extremes.
std::vector<Case> number_cases() {
  return {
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
       ok, ok, ok, ok, std::nullopt, 1.0},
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
  };
}

// Pictures, camera videos and MP4 boxes that lie about their sizes.
std::vector<Case> media_cases() {
  return {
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
      // MP4 boxes whose sizes lie: a walk that trusted them never ended
      // (its next box back at byte 0) or read outside what it held.
      {"a box after the file type whose size wraps around",
       [](const fs::path& d) {
         change_file(d / "screen-000.mp4", [](std::string& b) { b.insert(32, wrapping_box(32)); });
       },
       {1, kWraps},
       {1, kWraps},
       {1, "open {dir}/screen-000.mp4"},
       {0, kWraps.substr(7, kWraps.size() - 8)}},
      {"a box in the movie box whose size wraps around",
       [](const fs::path& d) {
         change_file(d / "screen-000.mp4", [](std::string& b) {
           const auto [moov, size] = mp4_box(b, "moov", 0, b.size());
           b.insert(moov + 8, wrapping_box(moov + 8));
           put_be32(b, moov, size + 16);
         });
       },
       {1, kWrapsInside},
       {1, kWrapsInside},
       {1, kNoPicture + "the MP4 box \"free\" at byte …, more than any file holds\n"},
       {0, "screen-000.mp4: the MP4 box \"free\" at byte "}},
      {"a fragment's box reaching past its fragment",
       [](const fs::path& d) {
         fragment(d);
         change_file(d / "screen-000.mp4", [](std::string& b) {
           const auto [moof, size] = mp4_box(b, "moof", 0, b.size());
           const auto [traf, traf_size] = mp4_box(b, "traf", moof + 8, moof + size);
           put_be32(b, traf, traf_size + 8);
         });
       },
       {1, kPastFragment},
       {1, kPastFragment},
       {0, "{dir}/screen-000.mp4: the editor and the export cannot read it: the MP4 box \"traf\" at byte … "
           "bytes, past the end of the \"moof\" box that holds it"},
       {0, "screen-000.mp4: the MP4 box \"traf\" at byte "}},
  };
}

// Lengths held to what the segments hold; texts and outputs held to what a frame shows.
std::vector<Case> length_and_cost_cases() {
  return {
      // A length is what the segments hold, whatever the document says of
      // them, complete or not.
      {"unfinished, its segment starting at INT64_MAX",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.complete = false;
           m.segments[0].start_us = highest;
         });
       },
       ok, ok, ok, ok, std::nullopt, 1.0},
      {"length of 1e12, a listed segment missing",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.duration_us = 1'000'000'000'000;
           m.segments.push_back(tavlio::Segment{"screen-001.mp4", 1'000'000, 10});
         });
       },
       {0, kMissing},
       {0, kMissing},
       ok,
       ok,
       std::nullopt,
       1.0},
      {"length of 1e12, a listed segment a FIFO",
       [](const fs::path& d) {
         edit_meta(d, [](tavlio::Meta& m) {
           m.duration_us = 1'000'000'000'000;
           m.segments.push_back(tavlio::Segment{"screen-001.mp4", 1'000'000, 10});
         });
         fifo(d / "screen-001.mp4");
       },
       {0, kFifo},
       {0, kFifo},
       ok,
       ok,
       std::nullopt,
       1.0},
      // The last frame lasts its own frame's time: 480 frames at 60 fps are
      // 8 s (they were cut to 7,966,666 µs, the frames' times less the
      // B-frames' delay).
      {"480 frames at 60 fps, a length of 9.5 s",
       [](const fs::path& d) { edit_meta(d, [](tavlio::Meta& m) { m.duration_us = 9'500'000; }); },
       {0, kCut + "9500000" + kCutTo + "8000000\n"},
       {0, kCut + "9500000" + kCutTo + "8000000\n"},
       ok,
       ok,
       RecordingSpec{.width = 160, .height = 90, .fps = 60, .frames = 480},
       8.0},
      // Texts of the event log and the edit cost what a frame shows of them.
      {"a shortcut label of 8 MiB",
       [](const fs::path& d) {
         put(d / "events.jsonl",
             R"({"e":"shortcut","t":100000,"keys":"Ctrl+)" + std::string(8 << 20, 'K') + "\"}\n");
       },
       ok, ok, ok},
      {"50000 texts at once",
       [](const fs::path& d) {
         std::string edit = R"({"texts": [)";
         for (int i = 0; i < 50'000; ++i)
           edit += fmt::format(
               R"({}{{"span": {{"start": 0, "end": 1000000}}, "text": "Text {}", "style": "{}"}})",
               i > 0 ? "," : "", i,
               i % 3 == 0   ? "Title"
               : i % 3 == 1 ? "Lower"
                            : "Label");
         put(d / "edit.json", edit + "]}");
       },
       ok, ok, ok},
      // An output no renderer can draw is refused before anything is decoded.
      {"an output 92160 pixels wide",
       [](const fs::path&) {},
       {1, "Error: output of 92160x90 is larger than 16384 pixels a side\n"},
       {1, "Error: output of 92160x90…exceeds the GPU's limit 16384"},
       ok,
       ok,
       RecordingSpec{.width = 16384, .height = 16, .fps = 10, .frames = 10, .mic = false},
       std::nullopt,
       true},
  };
}

const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> all;
    for (auto group : {document_cases, number_cases, media_cases, length_and_cost_cases})
      for (Case& c : group())
        all.push_back(std::move(c));
    return all;
  }();
  return cases;
}

// Each case its own test, so that the runner spreads them over its
// processes (the table as one test passed half an hour under
// ThreadSanitizer).
class DamagedFolder : public ::testing::TestWithParam<size_t> {};

TEST_P(DamagedFolder, EachVerbFailsWithItsErrorOrGoesOnWithoutThePart) {
  // Which bound holds each run in this build, in the test's output and its XML report.
  std::printf("memory bound of each run: %s\n", bound_name().c_str());
  RecordProperty("memory_bound", bound_name());
  const Case& c = all_cases()[GetParam()];
  testenv::TempDir dir;
  testenv::QaEnv editor_env;
  ASSERT_TRUE(editor_env.ok());
  editor_env.env = bounded_env();
  RecordingSpec spec{.width = 160, .height = 90, .fps = 10, .frames = 10};
  SCOPED_TRACE(c.name);
  // In the library, beside a recording that reads, for the home screen.
  const fs::path folder = editor_env.library_dir() / (std::string(c.name) + ".tavlio");
  ASSERT_TRUE(make_recording(folder, c.recording.value_or(spec)));
  ASSERT_TRUE(make_recording(editor_env.library_dir() / "Other.tavlio", spec));
  c.damage(folder);
  const std::string edit_before = base::read_regular_file(folder / "edit.json").value_or("(none)");

  const fs::path video = folder / "export.mp4";
  auto r = tavlio_run({"export", folder.string(), "--height", "90", "--fps", "10"});
  EXPECT_EQ(r.status, c.export_run.status) << r.err;
  EXPECT_TRUE(holds(r.err, with_folder(c.export_run.error, folder))) << r.err;
  if (c.refused_before_work) {
    EXPECT_EQ(r.err, with_folder(c.export_run.error, folder));
  }
  EXPECT_EQ(fs::exists(video), r.status == 0);
  if (c.exported_seconds && fs::exists(video)) {
    EXPECT_NEAR(probe_duration(video), *c.exported_seconds, 0.15);
  }
  EXPECT_FALSE(partial_in(folder)) << "a partial file was left";

  // A still that fails leaves the picture that was there before.
  const fs::path picture = dir / "still.png";
  put(picture, "the picture before");
  r = tavlio_run({"still", folder.string(), "0.5", picture.string(), "--height", "90"});
  EXPECT_EQ(r.status, c.still_run.status) << r.err;
  EXPECT_TRUE(holds(r.err, with_folder(c.still_run.error, folder))) << r.err;
  const std::string written = base::read_file(picture).value_or("");
  EXPECT_EQ(written == "the picture before", r.status != 0);
  EXPECT_FALSE(fs::exists(fs::path(picture) += ".tmp"));

  r = tavlio_run({"probe", folder.string()});
  EXPECT_EQ(r.status, c.probe_run.status) << r.err;
  EXPECT_TRUE(holds(r.err, with_folder(c.probe_run.error, folder))) << r.err;

  // The editor shows the recording, or says why it cannot: the answer is
  // there within the first frames either way.
  const bool opens = c.editor_run.error.empty();
  testenv::QaRun shown;
  {
    const MemoryBound bound;
    shown = editor_env.run(opens ? "until:editor,60" : "until:editor,2", {folder.string()});
  }
  EXPECT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.status, c.editor_run.status) << shown.err;
  EXPECT_EQ(shown.said("qa: still not editor; continuing"), !opens) << shown.err;
  EXPECT_TRUE(holds(shown.err, with_folder(c.editor_run.error, folder))) << shown.err;

  // The home screen, once it has read the library, lists the other
  // recording (a folder whose box walk never ended left it empty for good),
  // and a signal ends it at once.
  std::optional<testenv::QaProcess> home;
  {
    const MemoryBound bound;
    home.emplace(editor_env.start("until:home,60; until:cards=0,2; shot:home.png; wait:1000000"));
  }
  EXPECT_TRUE(home->wait_for_output("qa: shot ")) << home->err_so_far();
  home->signal(SIGTERM);
  shown = home->wait(10);
  EXPECT_FALSE(shown.timed_out) << "SIGTERM did not end the program";
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(shown.said("qa: still not home; continuing")) << shown.err;
  EXPECT_TRUE(shown.said("qa: still not cards=0; continuing")) << "no recording listed\n" << shown.err;

  // Reading never changes the user's edit, damaged or not.
  EXPECT_EQ(base::read_regular_file(folder / "edit.json").value_or("(none)"), edit_before);
  std::printf("largest resident memory of a run: %ld MiB\n", largest_child_mib());
  RecordProperty("largest_run_mib", std::to_string(largest_child_mib()));
}

// The case's name as a test name: letters and digits, "_" between words.
std::string case_test_name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (char ch : std::string(all_cases()[info.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_')
    name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFolder, ::testing::Range(size_t(0), all_cases().size()),
                         case_test_name);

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
  const testenv::QaRun shown = editor_env.run("until:editor,60; wait:120", {folder.string()});
  EXPECT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("PNG: image of 16000 x 16000 pixels is too large (more than 33177600 pixels)"),
            std::string::npos)
      << shown.err;
}

// The editor in 2 GiB of address space (ulimit -v 2097152) without the
// variables the table's runs are given: OpenBLAS's thread buffers and a
// malloc arena for every thread took it past 3 GiB at its start, and it
// aborted opening a recording.
TEST(MemoryLimit, TheEditorOpensARecordingIn2GiBOfAddressSpace) {
  if (kBound != Bound::AddressSpace) GTEST_SKIP() << "memory bound: " << bound_name();
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  env.env["MALLOC_ARENA_MAX"] = std::nullopt;
  env.env["OPENBLAS_NUM_THREADS"] = std::nullopt;
  const fs::path folder = env.library_dir() / "Demo.tavlio";
  ASSERT_TRUE(make_recording(folder, RecordingSpec{.width = 1280, .height = 720, .fps = 30, .frames = 30}));
  testenv::QaRun shown;
  {
    const MemoryBound bound(rlim_t(2) << 30);
    shown =
        env.run("until:editor,60; key:Space; wait:30; key:Space; until:editor,60; quit", {folder.string()});
  }
  EXPECT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(shown.said("qa: still not editor; continuing")) << shown.err;
  EXPECT_EQ(shown.err.find("could not start"), std::string::npos) << shown.err;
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
