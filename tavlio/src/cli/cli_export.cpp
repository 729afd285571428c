/*
 * Carries out the two verbs that turn a recording folder and its edit into output: a whole video
 * or GIF, or one picture. Both drop the verb word, read their options through a table, and load
 * the recording and then its edit before any rendering. The export hands the work to the export
 * run and feeds its progress to the percentage printer, while a signal guard covers the partial
 * file. The still does the steps itself: it maps the output time to a source time, decodes there,
 * uploads, renders, reads back and writes the picture.
 */
#include "cli/cli_export.h"

#include "cli/cli.h"
#include "codec.h"
#include "fileio.h"
#include "compose/edit_loading.h"
#include "export/export.h"
#include "render/renderer.h"
#include "compose/scene.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>

namespace tavlio {

namespace {

namespace fs = std::filesystem;

using cli::kUsage;
using cli::parse_u32;

// Seconds to whole microseconds, cut toward zero: 1.5 becomes 1500000. NaN is handled first
// because it fails both range tests below and would reach the cast, which is undefined for it.
int64_t saturating_microseconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  double us = seconds * 1'000'000.0;
  // The bound is 2 to the 63rd, one above the largest int64_t, which a double cannot hold exactly;
  // hence the test is "at or above" and not "above".
  if (us >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(us);
}

// The range is judged on the sum in double, but the result is added in integers, so a large time
// keeps its last microseconds.
int64_t saturating_add(int64_t a, double b) {
  double sum = double(a) + b;
  if (sum >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (sum <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return a + int64_t(b);
}

// The source time a still shows: the last piece starting at or before t
// (clamped into the output for the search), at most its last microsecond.
int64_t still_source_time(const TimeMap& map, int64_t t) {
  // The inner maximum keeps the upper bound at 0 or more, so an empty output (duration 0) searches
  // at time 0 instead of giving clamp a reversed range.
  const int64_t clamped = std::clamp<int64_t>(t, 0, std::max<int64_t>(map.duration, 1) - 1);
  const TimePiece* found = nullptr;
  for (const TimePiece& piece : map.pieces)
    if (piece.out_start <= clamped) found = &piece;
  // No piece starts early enough, for instance because there are none.
  if (!found) return 0;
  // Output time runs at the piece's speed: with out_start 2000000, start 5000000 and speed 2, t =
  // 2500000 gives offset 1000000 and source time 6000000. The unclamped t is used here, so a time
  // past the end overshoots and is held by the minimum below.
  const double offset = std::trunc((double(t) - double(found->out_start)) * double(found->speed));
  return std::min(saturating_add(found->start, offset), found->end - 1);
}

// The partial file of a running export, removed when a signal that ends
// the program comes (Ctrl+C, Ctrl+\ or SIGQUIT, SIGTERM, a closed terminal):
// only async-signal-safe calls on a name prepared beforehand.
char partial_name[PATH_MAX];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_partial_and_end(int signal_number) {
  ::unlink(partial_name);
  // With the default action back in place, raising the same signal again ends the process by that
  // signal, so a parent process sees the true cause and not an ordinary exit.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Holds the signal handlers for the length of a scope. The name lives in one shared buffer, so
// only one armed guard may exist at a time.
class PartialFileOnSignals {
public:
  explicit PartialFileOnSignals(const fs::path& partial) {
    const std::string& name = partial.native();
    // A name that does not fit with its terminating zero leaves the guard unarmed and the handlers
    // untouched; a cut name could remove a different file.
    if (name.size() >= sizeof partial_name) return;
    // The name must be complete before the first handler is installed, since a signal may arrive
    // right after that.
    std::memcpy(partial_name, name.c_str(), name.size() + 1);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      previous_[i] = std::signal(kEndingSignals[i], remove_partial_and_end);
    armed_ = true;
  }
  ~PartialFileOnSignals() {
    if (!armed_) return;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      std::signal(kEndingSignals[i], previous_[i]);
  }
  // A copy would put the old handlers back when it is destroyed, while the original still counts
  // on its own.
  PartialFileOnSignals(const PartialFileOnSignals&) = delete;
  PartialFileOnSignals& operator=(const PartialFileOnSignals&) = delete;

private:
  // Same order as kEndingSignals; the constructor and destructor pair them by index.
  void (*previous_[std::size(kEndingSignals)])(int) = {};
  bool armed_ = false;
};

} // namespace

bool print_percent(uint32_t& last, float progress, std::FILE* out) {
  // The fraction arrives as a float, up to 6e-6 percent off the frame
  // count's own fraction (7 of 10 frames is 0.69999999): without the slack
  // 70% would be taken for 69% and its line never printed.
  constexpr double kFloatSlack = 1e-5;
  const double scaled = double(progress) * 100.0 + kFloatSlack;
  uint32_t p = 0;
  // Casting a double beyond the uint32_t range is undefined, so large values are capped; NaN fails
  // both tests and leaves p at 0.
  if (scaled >= double(std::numeric_limits<uint32_t>::max()))
    p = std::numeric_limits<uint32_t>::max();
  else if (scaled > 0)
    p = uint32_t(scaled);
  // Compares tens, not single percents: 9 to 10 prints "10%", 10 to 19 prints nothing, and a jump
  // from 8 to 23 prints just "23%".
  if (p / 10 != last / 10) {
    std::fprintf(out, "%u%%\n", p);
    std::fflush(out);
  }
  last = p;
  return true;
}

base::Status cli_export(std::span<const std::string> all) {
  // The verb word itself comes first.
  std::span<const std::string> args = all.empty() ? all : all.subspan(1);
  if (args.empty()) return base::fail(std::string(kUsage));
  auto loaded = TRY(load_recording(args[0]));
  auto recording = std::make_shared<const Recording>(std::move(loaded));
  const Edit edit = TRY(load_edit_strict(*recording));

  ExportOptions options;
  options.out = recording->dir / "export.mp4";
  const cli::Option table[] = {
      {"--out", true,
       [&](const std::string& value) -> base::Status {
         options.out = value;
         return {};
       }},
      {"--height", true,
       [&](const std::string& value) -> base::Status {
         options.height = TRY(parse_u32(value));
         return {};
       }},
      {"--fps", true,
       [&](const std::string& value) -> base::Status {
         options.fps = TRY(parse_u32(value));
         return {};
       }},
      {"--quality", true,
       [&](const std::string& value) -> base::Status {
         options.quality = float(TRY(cli::parse_f64(value)));
         return {};
       }},
      {"--gif", false,
       [&](const std::string&) -> base::Status {
         options.gif = true;
         // Only a name ending in ".mp4" is changed, so the default becomes export.gif while a
         // different extension given earlier with "--out" stays as typed.
         if (options.out.extension() == ".mp4") options.out.replace_extension("gif");
         return {};
       }},
  };
  // The folder in args[0] is skipped, since the scan refuses arguments that name no option.
  TRY_STATUS(cli::read_options(args.subspan(1), table));
  // Checked after the scan so that the final value counts: "--fps 0 --fps 30" passes.
  if (options.fps == 0) return base::fail("--fps must be at least 1");
  if (options.height == 0) return base::fail("--height must be at least 1");

  uint32_t last = 0;
  // Built once the output path is final and kept until the function returns, so the old handlers
  // come back on the error returns below as well.
  const PartialFileOnSignals remove_on_signals(partial_path(options.out));
  auto outcome = TRY(export_recording(recording, edit, options,
                                      [&last](float progress) { return print_percent(last, progress); }));
  if (outcome == ExportOutcome::Cancelled) return base::fail("the export was cancelled");
  std::printf("%s\n", options.out.string().c_str());
  std::fflush(stdout);
  return {};
}

base::Status cli_still(std::span<const std::string> all) {
  std::span<const std::string> args = all.empty() ? all : all.subspan(1);
  if (args.size() < 3) return base::fail(std::string(kUsage));
  uint32_t height = 1080;
  // Only the first "--height" counts, wherever it stands; nothing else is looked at.
  const cli::Option table[] = {{"--height", true, [&](const std::string& value) -> base::Status {
                                  height = TRY(parse_u32(value));
                                  return {};
                                }}};
  // The scan covers the positional arguments too, so it must pass over them instead of refusing
  // them.
  TRY_STATUS(cli::read_options(args, table, cli::OtherArguments::Passed));
  if (height == 0) return base::fail("--height must be at least 1");
  auto loaded = TRY(load_recording(args[0]));
  auto recording = std::make_shared<const Recording>(std::move(loaded));
  TRY_STATUS(check_source_size(recording->meta));
  const Edit edit = TRY(load_edit_strict(*recording));
  // The parser accepts "inf" and "NaN": these become the largest time, which shows the end of the
  // edit, and time 0.
  const int64_t t = saturating_microseconds(TRY(cli::parse_f64(args[1])));
  const fs::path out = args[2];

  const Scene scene = Scene::build(recording, edit, height, 60,
                                   recording ? load_scene_faces(*recording, edit) : std::nullopt);
  TRY(render::create_render_device());
  const uint32_t width = recording->meta.width, source_height = recording->meta.height;
  auto renderer = TRY(render::Renderer::create(width, source_height, recording->cursors));
  auto sources = TRY(open_video_sources(*recording, platform::DecodeTo::Memory));

  // Two clocks from here on: s, in source time, picks the video frames, while t, in output time,
  // drives the frame plan.
  const int64_t s = still_source_time(scene.time_map, t);
  auto screen = TRY(sources.screen.frame_at(s));
  if (screen.frame && !screen.frame->bytes.empty())
    TRY_STATUS_CTX(renderer.upload_source(screen.frame->bytes, size_t(width) * 4), "screen picture");
  // A camera that cannot be decoded is reported and left out, and the still goes on; a failing
  // screen picture above ends the verb.
  if (sources.camera) {
    auto camera = sources.camera->frame_at(s);
    if (!camera)
      camera_left_out(recording->meta.webcam->file, camera.error());
    else if (camera->frame && !camera->frame->bytes.empty())
      TRY_STATUS_CTX(
          renderer.set_camera_frame(camera->frame->bytes, sources.camera->width, sources.camera->height),
          "camera picture");
  }
  FramePlan plan = scene.frame_plan(t);
  TRY_STATUS(renderer.render(plan));
  size_t slot = TRY(renderer.start_readback());
  std::vector<uint8_t> bgra;
  TRY_STATUS(renderer.finish_readback(slot, bgra));
  RgbaImage rgba = bgra_to_rgba(bgra, scene.width, scene.height);
  // A link at the path is followed on purpose: its target is replaced.
  const fs::path target = TRY(base::output_target(out));
  return brennik_core::write_image_file(target,
                                        brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
}

} // namespace tavlio
