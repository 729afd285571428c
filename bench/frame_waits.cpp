// The frames of the window while it opens, leaves and seeks: the longest
// frame of our own work and the frames over 16 ms, beside the bare toolkit
// frame of the same window from the same run, in four scenarios:
// (a) opening an hour's recording: 360 segments of 10 s of video and an
//     hour of events (1.8 million lines);
// (b) returning home while the sound server is stopped (SIGSTOP) for 5 s;
// (c) seeking 20 times during playback;
// (d) closing an editor while its cursor track and zoom camera rebuild.
// "before" runs each operation in the frame as the window used to (the
// same calls, on the frame thread); "after" runs the frames the window
// runs now, polling the task until its result comes. The two sides
// alternate, three rounds; medians are printed.
#include "editor_window.h"
#include "fileio.h"
#include "gui/editor/editor.h"
#include "gui/home/logic/home_logic.h"
#include "model/events.h"
#include "model/meta.h"
#include "model/recording.h"
#include "model/segments.h"
#include "record/synth.h"
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <thread>
#include <vector>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kHeight;
using bench::kWidth;
using bench::ms_since;
using bench::Window;
constexpr int64_t hour_us = 3'600'000'000;
constexpr int kRounds = 3;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One frame of the bench window; gives the milliseconds of `work` alone
// (our own), apart from the toolkit's.
double our_frame(Window& window, const std::function<void()>& work) {
  double ours = 0;
  window.frame([&] {
    const auto start = Clock::now();
    work();
    ours = ms_since(start);
  });
  return ours;
}

// A whole frame that draws one line of text: the toolkit's own cost.
double bare_frame(Window& window) {
  return window.frame([] { ImGui::TextUnformatted("Loading…"); });
}

struct Frames {
  double longest = 0;
  int over_16 = 0;
  void add(double ms) {
    longest = std::max(longest, ms);
    if (ms > 16.0) ++over_16;
  }
};

// Runs frames of `work` until it says it is done (a generous limit only
// stops a hang).
Frames frames_until(Window& window, const std::function<bool()>& work) {
  Frames f;
  bool done = false;
  for (int i = 0; i < 100'000 && !done; ++i) {
    f.add(our_frame(window, [&] { done = work(); }));
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f;
}

// An hour of recording as the recorder leaves it with segments of 10 s:
// 360 segments of the synthetic pictures, the first written and linked
// under the other names, so that the hour costs 10 s to make; the sound of
// the first segment; an hour of events, a move every 2 ms. Gives the
// folder and the length its segments hold.
std::pair<fs::path, int64_t> hour_recording(const fs::path& dir) {
  const fs::path folder = dir / "hour.tavlio";
  if (!write_synth_recording(folder, 10.0)) return {};
  auto meta = parse_meta(*base::read_regular_file(folder / "meta.json"));
  if (!meta) return {};
  std::error_code ec;
  fs::rename(folder / "screen.mp4", folder / "screen-000.mp4", ec);
  if (ec) return {};
  const uint64_t frames = meta->frames;
  // Each segment starts where the one before ends, as the recorder's do.
  const auto measured = measure_segment(folder / "screen-000.mp4");
  if (!measured) return {};
  const int64_t piece_us = measured->end_us;
  meta->segments.clear();
  for (int64_t k = 0; k < hour_us / 10'000'000; ++k) {
    const std::string name = fmt::format("screen-{:03}.mp4", k);
    if (k > 0) fs::create_hard_link(folder / "screen-000.mp4", folder / name, ec);
    if (ec) return {};
    meta->segments.push_back(Segment{name, k * piece_us, frames});
  }
  meta->frames = frames * meta->segments.size();
  meta->duration_us = piece_us * int64_t(meta->segments.size());
  std::vector<Event> events;
  events.reserve(size_t(hour_us / 2'000) + 1);
  for (int64_t t = 0; t < hour_us; t += 2'000)
    events.push_back(event::Move{t, int32_t(100 + (t / 2'000) % 1000), int32_t(100 + (t / 7'000) % 600)});
  if (!save_meta(folder, *meta) || !save_events(folder, events)) return {};
  return {folder, meta->duration_us};
}

struct Sides {
  std::vector<double> before_longest, after_longest, before_over, after_over;
};

void print(const char* what, const Sides& s, double bare) {
  std::printf("%-44s before: longest %8.1f ms, %5.0f over 16 ms | after: longest %6.1f ms, %5.0f over 16 ms"
              " | bare toolkit frame %5.2f ms\n",
              what, median(s.before_longest), median(s.before_over), median(s.after_longest),
              median(s.after_over), bare);
}

void record(Sides& s, bool before, const Frames& f) {
  (before ? s.before_longest : s.after_longest).push_back(f.longest);
  (before ? s.before_over : s.after_over).push_back(double(f.over_16));
}

// (a) Opening.
Frames open_before(Window& window, const fs::path& folder, const fs::path& config, JobKeeper& keeper) {
  std::unique_ptr<Editor> editor;
  Frames f = frames_until(window, [&] {
    OpenOptions options;
    options.config_folder = config;
    options.jobs = &keeper;
    auto opened = open_editor(folder, options);
    if (!opened) return true;
    editor = std::move(*opened);
    // The first preview frame built the whole scene.
    editor->scene = Scene::build(editor->recording, editor->edit, 720, 60, editor->faces);
    return true;
  });
  editor.reset();
  return f;
}

Frames open_after(Window& window, const fs::path& folder, const fs::path& config, JobKeeper& keeper) {
  auto task = base::Task<base::Result<LoadedRecording>>("bench-open", [&](base::TaskControl& control) {
    return load_for_editor(folder, config, true, &control);
  });
  std::unique_ptr<Editor> editor;
  Frames f = frames_until(window, [&] {
    ImGui::TextUnformatted("Loading…");
    if (!task.finished()) return false;
    auto loaded = task.join();
    if (!loaded) return true;
    OpenOptions options;
    options.jobs = &keeper;
    editor = make_editor(std::move(*loaded), options);
    return true;
  });
  // Closed as the window closes it, so the next round's lock is free.
  auto done = std::make_shared<std::latch>(1);
  (void)close_editor(std::move(editor), keeper, done);
  done->wait();
  return f;
}

// (b) Returning home with the sound server stopped.
// The sound server stopped (SIGSTOP) for 5 s from now.
class StoppedServer {
public:
  explicit StoppedServer(testenv::Sound& sound) : sound_(sound) {
    sound_.freeze();
    resume_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      sound_.resume();
    });
  }
  ~StoppedServer() { resume_.join(); }

private:
  testenv::Sound& sound_;
  std::thread resume_;
};

Frames home_before(Window& window, testenv::Sound& sound, const Settings& settings) {
  HomeState home;
  StoppedServer stopped(sound);
  return frames_until(window, [&] {
    refresh_home(home, settings);
    return true;
  });
}

Frames home_after(Window& window, testenv::Sound& sound, const Settings& settings) {
  HomeState home;
  StoppedServer stopped(sound);
  bool asked = false;
  return frames_until(window, [&] {
    if (!asked) {
      request_home_refresh(home, settings);
      asked = true;
      return false;
    }
    return poll_home_refresh(home);
  });
}

// (c) Seeking during playback.
std::unique_ptr<Editor> playing_editor(const fs::path& folder, const fs::path& config, JobKeeper& keeper) {
  OpenOptions options;
  options.config_folder = config;
  options.jobs = &keeper;
  options.start_player = false;
  auto opened = open_editor(folder, options);
  if (!opened) return nullptr;
  std::unique_ptr<Editor> editor = std::move(*opened);
  editor->scene = Scene::build(editor->recording, editor->edit, 360, 60, editor->faces);
  return editor;
}

Frames seek_before(Window& window, Editor& editor) {
  editor.play_started = editor.now();
  int seeks = 0;
  Frames f = frames_until(window, [&] {
    // The old restart: the running sound joined, the mix opened, here.
    editor.audio.reset();
    editor.playhead = (seeks * 137'000) % 2'500'000;
    SoundStart start = start_sound(editor.recording, editor.edit, &*editor.scene, editor.playhead);
    if (start.audio) editor.audio = make_box<AudioPreview>(std::move(*start.audio));
    return ++seeks == 20;
  });
  editor.play_started.reset();
  editor.audio.reset();
  return f;
}

Frames seek_after(Window& window, Editor& editor) {
  toggle_play(editor);
  int seeks = 0;
  Frames f = frames_until(window, [&] {
    poll_sound(editor);
    if (seeks < 20) seek_to(editor, (seeks * 137'000) % 2'500'000);
    ++seeks;
    return seeks > 20 && !editor.sound_start.started();
  });
  toggle_play(editor);
  return f;
}

// (d) Closing while the tracks rebuild.
std::unique_ptr<Editor> rebuilding_editor(const fs::path& folder, const fs::path& config, JobKeeper& keeper) {
  OpenOptions options;
  options.config_folder = config;
  options.jobs = &keeper;
  auto loaded = load_for_editor(folder, config, true);
  if (!loaded) return nullptr;
  std::unique_ptr<Editor> editor = make_editor(std::move(*loaded), options);
  // A smoothing change: the preview starts the tracks again on a task.
  Edit inputs;
  inputs.cursor = editor->edit.cursor;
  inputs.cursor.smooth = 0.9f;
  editor->tracks_task =
      base::Task<SceneTracks>("editor-tracks", [recording = editor->recording, inputs = std::move(inputs)] {
        return build_scene_tracks(recording, inputs);
      });
  return editor;
}

Frames close_before(Window& window, std::unique_ptr<Editor> editor) {
  return frames_until(window, [&] {
    save_and_wait(*editor);
    editor.reset();
    return true;
  });
}

Frames close_after(Window& window, std::unique_ptr<Editor> editor, JobKeeper& keeper) {
  auto done = std::make_shared<std::latch>(1);
  Frames f = frames_until(window, [&] {
    if (editor) {
      (void)close_editor(std::move(editor), keeper, done);
      return false;
    }
    return done->try_wait();
  });
  return f;
}

void run() {
  testenv::Sound sound; // before the display: the window's connections use it
  testenv::Display display(kWidth, kHeight);
  if (!sound.ok() || !display.ok()) {
    std::printf("no display or sound server\n");
    return;
  }
  testenv::TempDir dir;
  const auto [folder, hour_held] = hour_recording(dir.path());
  const fs::path short_folder = dir / "short.tavlio";
  if (folder.empty() || !write_synth_recording(short_folder, 3.0)) {
    std::printf("could not write the recordings\n");
    return;
  }
  // The hour is what opens, not cut to the video it holds.
  if (auto loaded = load_recording(folder); !loaded || loaded->meta.duration_us != hour_held) {
    std::printf("the hour's recording opens at %.1f s, not the %.1f s its segments hold\n",
                loaded ? double(loaded->meta.duration_us) / 1e6 : 0.0, double(hour_held) / 1e6);
    return;
  } else {
    std::printf("the hour's recording: %zu segments, %.1f s of video\n", loaded->meta.segments.size(),
                double(loaded->meta.duration_us) / 1e6);
  }
  Window window;
  if (!window.ok()) {
    std::printf("no window\n");
    return;
  }
  JobKeeper keeper;
  const fs::path config = dir / "config";
  Settings settings;
  settings.library = dir.path();

  std::vector<double> bare;
  for (int i = 0; i < 60; ++i)
    bare.push_back(bare_frame(window));
  const double bare_ms = median(bare);

  Sides opening, home, seeking, closing;
  for (int round = 0; round < kRounds; ++round) {
    // Each round alternates which side goes first.
    for (int side = 0; side < 2; ++side) {
      const bool before = (side == 0) == (round % 2 == 0);
      record(opening, before,
             before ? open_before(window, folder, config, keeper)
                    : open_after(window, folder, config, keeper));
      record(home, before,
             before ? home_before(window, sound, settings) : home_after(window, sound, settings));
      if (auto editor = playing_editor(short_folder, config, keeper))
        record(seeking, before, before ? seek_before(window, *editor) : seek_after(window, *editor));
      if (auto editor = rebuilding_editor(folder, config, keeper))
        record(closing, before,
               before ? close_before(window, std::move(editor))
                      : close_after(window, std::move(editor), keeper));
    }
  }
  std::printf(
      "frames of our own work, medians of %d rounds (the machine is shared: loaded by other builds)\n",
      kRounds);
  print("(a) opening an hour's recording", opening, bare_ms);
  print("(b) home, sound server stopped for 5 s", home, bare_ms);
  print("(c) 20 seeks while playing", seeking, bare_ms);
  print("(d) closing while the tracks rebuild", closing, bare_ms);
}

} // namespace

int main() {
  run();
  return 0;
}
