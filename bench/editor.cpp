// The editor's per-frame cost in a 1280 x 800 window on this machine's GL
// (a private Xvfb display): a one-hour recording with an edit of 500 zooms,
// 2,000 captions and 100 hidden areas, each figure beside a bare toolkit
// frame of the same window from the same run.
// - the frame loop (editor frame, toolkit render, preview render), idle and
//   playing;
// - one change as a slider step pays it: copy, edit_equals and the scene
//   made again at preview size (Scene::build, and Scene::rebuild as the
//   preview does it).
// With the argument "items", only the whole screen's frame against the
// number of splits, cuts and zooms (see item_counts); with "history", only
// the undo step of a one-clip change at 100,000 cut clips (see history_rows).
#include "gui/editor/editor.h"
#include "editor_window.h"
#include "fileio.h"
#include "gui/editor/editor_panels.h"
#include "gui/kit/style.h"
#include "model/events.h"
#include "model/meta.h"
#include "record/synth.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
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

struct Figures {
  double mean = 0, p95 = 0;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  for (double x : v)
    f.mean += x;
  f.mean /= double(v.size());
  f.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return f;
}

// A one-hour recording: a short synthetic video stands for the segments (the
// frame loop never decodes) under an hour of synthetic events.
fs::path hour_recording(const fs::path& dir) {
  const fs::path folder = dir / "hour.tavlio";
  if (!write_synth_recording(folder, 3.0)) return {};
  auto meta = parse_meta(*base::read_regular_file(folder / "meta.json"));
  meta->duration_us = hour_us;
  meta->audio.clear(); // the sound files are 3 s long; the frame loop plays none
  if (!save_meta(folder, *meta) || !save_events(folder, synth_events(hour_us))) return {};
  return folder;
}

// 2000 captions of four words over the hour, the second word a filler.
void add_hour_captions(Edit& e) {
  for (int i = 0; i < 2000; ++i) {
    const int64_t t = int64_t(i) * 1'800'000;
    Caption c;
    c.span = {t, t + 1'500'000};
    c.text = "these are four words";
    for (int w = 0; w < 4; ++w)
      c.words.push_back(Word{{t + w * 375'000, t + (w + 1) * 375'000}, "word", w == 1});
    e.captions.push_back(std::move(c));
  }
}

Edit heavy_edit() {
  Edit e;
  e.auto_zoom = false;
  for (int i = 0; i < 500; ++i) {
    const int64_t t = int64_t(i) * 7'200'000;
    e.zooms.push_back(Zoom{{t, t + 2'000'000}, 2.0f, std::nullopt, false});
  }
  add_hour_captions(e);
  for (int i = 0; i < 100; ++i) {
    const int64_t t = int64_t(i) * 36'000'000;
    e.redactions.push_back(
        Redaction{{t, t + 10'000'000}, {100, 100, 500, 160}, RedactionKind::Mosaic, "E-mail"});
  }
  return e;
}

// One bare toolkit frame of the window: the reference beside each figure.
double bare_frame(Window& window) {
  return window.frame([] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({float(kWidth), float(kHeight)});
    ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::End();
  });
}

// The editor on `folder`, its playhead at `at`, once the preview shows the
// first picture; none (said why) when it does not open or show.
std::unique_ptr<Editor> editor_showing(const fs::path& folder, const fs::path& config, Window& window,
                                       const EditorContext& context, int64_t at) {
  OpenOptions options;
  options.config_folder = config;
  auto opened = open_editor(folder, options);
  if (!opened) {
    std::printf("open: %s\n", opened.error().line().c_str());
    return nullptr;
  }
  Editor& editor = **opened;
  seek_to(editor, at);
  for (int i = 0; i < 400 && !(editor.have_frame && !editor.needs_frame); ++i) {
    window.frame([&] { editor_screen(editor, context); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!editor.have_frame) {
    std::printf("the preview never got a picture\n");
    return nullptr;
  }
  return std::move(*opened);
}

// The frame loop idle and playing, each beside bare frames taken in turn,
// and the compositor alone; gives the idle side's bare frame.
Figures frame_loop(Editor& editor, Window& window, const EditorContext& context) {
  const int frames = 240;
  std::vector<double> bare, idle, playing, bare_playing;
  for (int i = 0; i < 20; ++i)
    window.frame([&] { editor_screen(editor, context); });
  // Taking turns, so both sides see the same machine.
  for (int i = 0; i < frames; ++i) {
    bare.push_back(bare_frame(window));
    idle.push_back(window.frame([&] { editor_screen(editor, context); }));
  }
  toggle_play(editor);
  // Taking turns here too: the playing figure has its own reference.
  for (int i = 0; i < frames; ++i) {
    bare_playing.push_back(bare_frame(window));
    playing.push_back(window.frame([&] { editor_screen(editor, context); }));
  }
  toggle_play(editor);

  // What the playing frame spends in the compositor alone: plan and render
  // of successive frames at the preview's size, finished.
  std::vector<double> compositor;
  for (int i = 0; i < 60; ++i) {
    const auto start = Clock::now();
    FramePlan plan = editor.scene->frame_plan(30'000'000 + int64_t(i) * 16'666);
    if (!editor.renderer->render(plan)) break;
    glFinish();
    compositor.push_back(ms_since(start));
  }
  const Figures co = figures(compositor);
  const Figures b = figures(bare), id = figures(idle), pl = figures(playing), bp = figures(bare_playing);
  std::printf("preview %ux%u, scene height %u, %zu zooms, %zu captions, %zu hidden areas, %zu events\n",
              editor.preview_texture ? editor.preview_texture->width : 0,
              editor.preview_texture ? editor.preview_texture->height : 0, editor.scene_height,
              editor.edit.zooms.size(), editor.edit.captions.size(), editor.edit.redactions.size(),
              editor.recording->events.size());
  std::printf(
      "frame, idle:     mean %6.2f ms  p95 %6.2f ms   bare toolkit frame: mean %6.2f ms  p95 %6.2f ms   "
      "(goal under 16 ms)\n",
      id.mean, id.p95, b.mean, b.p95);
  std::printf(
      "frame, playing:  mean %6.2f ms  p95 %6.2f ms   bare toolkit frame: mean %6.2f ms  p95 %6.2f ms\n",
      pl.mean, pl.p95, bp.mean, bp.p95);
  std::printf("  of which the compositor alone (plan + render, finished): mean %6.2f ms  p95 %6.2f ms\n",
              co.mean, co.p95);

  return b;
}

// One change as a slider step pays it.
void one_change(Editor& editor, const Figures& b) {
  std::vector<double> built, rebuilt;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    Edit before = clone_edit(editor.edit);
    editor.edit.padding = 0.05f + 0.001f * float(i);
    const bool changed = !edit_equals(editor.edit, before);
    Scene scene = Scene::build(editor.recording, editor.edit, editor.scene_height, 60);
    built.push_back(ms_since(start));
    start = Clock::now();
    before = clone_edit(editor.edit);
    editor.edit.padding += 0.0005f;
    const bool changed_again = !edit_equals(editor.edit, before);
    Scene again = Scene::rebuild(scene, editor.edit, editor.scene_height, 60);
    rebuilt.push_back(ms_since(start));
    if (!changed || !changed_again || again.time_map.duration <= 0) std::printf("(unexpected)\n");
  }
  const Figures bu = figures(built), re = figures(rebuilt);
  std::printf("one change, Scene::build:    mean %8.2f ms   bare toolkit frame: %6.2f ms\n", bu.mean, b.mean);
  std::printf("one change, Scene::rebuild:  mean %8.2f ms   bare toolkit frame: %6.2f ms\n", re.mean, b.mean);
}

// A zoom's end dragged on the timeline, one step per frame, as the
// timeline hands it to apply_action. Today's frame: the tracks made on a
// task while the preview shows the old ones. The frame before: the same
// change with the scene (and its zoom camera) made again in the frame.
void zoom_drag(Editor& editor, Window& window, const EditorContext& context, int drag_frames) {
  std::vector<double> dragged, dragged_before, bare_drag;
  const Span first = editor.edit.zooms[250].span;
  auto drag_to = [&](int i, uint64_t gesture) {
    apply_action(
        editor, {EditorAction::SetItemSpan{1, 250, {first.start, first.end + int64_t(i) * 20'000}}, gesture});
  };
  // Before first, then today's, each with bare frames taken in turn.
  std::vector<double> bare_before;
  const uint64_t drag_before = new_gesture(editor);
  for (int i = 1; i <= drag_frames; ++i) {
    bare_before.push_back(bare_frame(window));
    drag_to(i, drag_before);
    dragged_before.push_back(window.frame([&] {
      editor.scene = Scene::rebuild(*editor.scene, editor.edit, editor.scene_height, 60);
      editor.scene_revision = editor.revision;
      editor_screen(editor, context);
    }));
  }
  const uint64_t drag = new_gesture(editor);
  for (int i = 1; i <= drag_frames; ++i) {
    bare_drag.push_back(bare_frame(window));
    drag_to(drag_frames + i, drag);
    dragged.push_back(window.frame([&] { editor_screen(editor, context); }));
  }
  // The tracks of the last step come in; the drag's result is on screen.
  for (int i = 0; i < 200 && editor.tracks_task.started(); ++i) {
    window.frame([&] { editor_screen(editor, context); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Figures dr = figures(dragged), db = figures(dragged_before), bd = figures(bare_drag),
                bb = figures(bare_before);
  std::printf("zoom drag frame, tracks on a task:        mean %6.2f ms  p95 %6.2f ms  max %6.2f ms   "
              "bare toolkit frame: mean %6.2f ms  (goal: ours under 16 ms beside it)\n",
              dr.mean, dr.p95, *std::max_element(dragged.begin(), dragged.end()), bd.mean);
  std::printf("zoom drag frame, tracks in the frame (before): mean %6.2f ms  p95 %6.2f ms  max %6.2f ms   "
              "bare toolkit frame: mean %6.2f ms\n",
              db.mean, db.p95, *std::max_element(dragged_before.begin(), dragged_before.end()), bb.mean);
}

// An inspector slider's drag: the edit copies its frames make and what a
// frame costs. Today's: one ChangeEdit a frame of one gesture, the
// preview's scene taking over the edit of the scene before. The preview
// before: the same with the scene rebuilt from a copy of the edit. The
// panels before: each copied the edit and compared it every frame (keys,
// inspector host, timeline).
void slider_drag(Editor& editor, Window& window, const EditorContext& context, int drag_frames) {
  auto slide_to = [&](int i, uint64_t gesture) {
    apply_action(
        editor,
        {EditorAction::ChangeEdit{[v = 0.02f + 0.001f * float(i)](Edit& e) { e.padding = v; }}, gesture});
  };
  std::vector<double> slid, slid_copying, bare_slide;
  const uint64_t slide = new_gesture(editor);
  const uint64_t copies_at = edit_clones();
  for (int i = 0; i < drag_frames; ++i) {
    slide_to(i, slide);
    slid.push_back(window.frame([&] { editor_screen(editor, context); }));
  }
  const uint64_t copies = edit_clones() - copies_at;
  const uint64_t slide_copying = new_gesture(editor);
  const uint64_t copying_at = edit_clones();
  for (int i = 0; i < drag_frames; ++i) {
    bare_slide.push_back(bare_frame(window));
    slide_to(drag_frames + i, slide_copying);
    slid_copying.push_back(window.frame([&] {
      editor.scene =
          Scene::rebuild(*editor.scene, editor.edit, editor.scene_height, 60, editor.scene->tracks);
      editor.scene_revision = editor.revision;
      editor_screen(editor, context);
    }));
  }
  const uint64_t copies_copying = edit_clones() - copying_at;
  const uint64_t copies_before_at = edit_clones();
  for (int i = 0; i < drag_frames; ++i) {
    for (int panel = 0; panel < 3; ++panel) {
      const Edit before = clone_edit(editor.edit);
      if (panel == 1) editor.edit.padding = 0.1f + 0.001f * float(i);
      if (edit_equals(editor.edit, before)) continue;
    }
    window.frame([&] { editor_screen(editor, context); });
  }
  const uint64_t copies_before = edit_clones() - copies_before_at;
  const Figures sl = figures(slid), sc = figures(slid_copying), bs = figures(bare_slide);
  std::printf("slider drag of %d frames: %llu edit copies (the undo step's)   preview copying the edit "
              "(before): %llu copies   panels copying it (before): %llu copies\n",
              drag_frames, static_cast<unsigned long long>(copies),
              static_cast<unsigned long long>(copies_copying),
              static_cast<unsigned long long>(copies_before));
  std::printf(
      "slider drag frame:  mean %6.2f ms  p95 %6.2f ms   preview copying the edit (before): mean %6.2f "
      "ms  p95 %6.2f ms   bare toolkit frame: mean %6.2f ms\n",
      sl.mean, sl.p95, sc.mean, sc.p95, bs.mean);
}

void run() {
  testenv::Display display(kWidth, kHeight);
  if (!display.ok()) {
    std::printf("no display\n");
    return;
  }
  testenv::TempDir dir;
  const fs::path folder = hour_recording(dir.path());
  if (folder.empty()) {
    std::printf("could not write the recording\n");
    return;
  }
  {
    const Edit edit = heavy_edit();
    if (!tavlio::save_edit(folder, edit)) return;
  }
  Window window;
  if (!window.ok()) {
    std::printf("no window\n");
    return;
  }
  EditorContext context = window.context();
  // Inside a zoom, a caption and a hidden area.
  auto shown = editor_showing(folder, dir / "config", window, context, 30'000'000);
  if (!shown) return;
  Editor& editor = *shown;
  editor.tab = InspectorTab::Privacy;

  const Figures b = frame_loop(editor, window, context);
  one_change(editor, b);
  const int drag_frames = 60;
  zoom_drag(editor, window, context, drag_frames);
  slider_drag(editor, window, context, drag_frames);
}

// ---- Item counts ------------------------------------------------------------------
// The idle editor frame against the number of items of one kind in the
// edit (an edit a script wrote, or hours of editing): splits, cuts alone,
// cut clips as the editor makes them (two splits and a cut each) and
// overlapping zooms (each a tenth of the hour long, every other one
// automatic), at 100 to 100,000 over the hour. The edit is handed to
// the editor as one change; the first frame after it (the scene made again)
// and the settled frames are timed, the settled ones taking turns with a
// bare toolkit frame. Rows that are slow stop after a time limit.

enum class Items : uint8_t { Splits, Cuts, CutClips, Zooms };

const char* items_name(Items kind) {
  switch (kind) {
  case Items::Splits:
    return "splits";
  case Items::Cuts:
    return "cuts";
  case Items::CutClips:
    return "cut clips";
  case Items::Zooms:
    return "zooms";
  }
  return "?";
}

Edit edit_with(Items kind, int n) {
  Edit e;
  e.auto_zoom = false;
  // Captions over the hour, as a transcribed talk has: the scene finds
  // which of their words the cuts leave.
  add_hour_captions(e);
  const int64_t step = hour_us / n;
  for (int i = 0; i < n; ++i) {
    const int64_t t = int64_t(i) * step;
    switch (kind) {
    case Items::Splits:
      if (i > 0) e.splits.push_back(t);
      break;
    case Items::Cuts:
      e.cuts.push_back({t + step / 3, t + 2 * step / 3});
      break;
    case Items::CutClips:
      e.splits.push_back(t + step / 3);
      e.splits.push_back(t + 2 * step / 3);
      e.cuts.push_back({t + step / 3, t + 2 * step / 3});
      break;
    case Items::Zooms:
      // Each lasts a tenth of the hour: a tenth of them overlap at any time.
      e.zooms.push_back(Zoom{{t, std::min(hour_us, t + hour_us / 10)}, 2.0f, std::nullopt, i % 2 == 0});
      break;
    }
  }
  return e;
}

long resident_mib() {
  auto status = base::read_regular_file("/proc/self/status");
  if (!status) return -1;
  const size_t at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6) / 1024;
}

// `only`: the one kind of item to count ("splits", "cuts", "cut clips",
// "zooms"); empty: all.
void item_counts(std::string_view only) {
  testenv::Display display(kWidth, kHeight);
  if (!display.ok()) {
    std::printf("no display\n");
    return;
  }
  testenv::TempDir dir;
  const fs::path folder = hour_recording(dir.path());
  if (folder.empty() || !tavlio::save_edit(folder, edit_with(Items::Splits, 1))) {
    std::printf("could not write the recording\n");
    return;
  }
  Window window;
  if (!window.ok()) {
    std::printf("no window\n");
    return;
  }
  // The whole screen: the panels around the preview too.
  const EditorPanels panels = make_editor_panels();
  EditorContext context = window.context();
  context.panels = &panels;
  auto shown = editor_showing(folder, dir / "config", window, context, 30'000'000);
  if (!shown) return;
  Editor& editor = *shown;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // Inside a window filling the screen, as the application draws it: the
  // panels are regions of that window.
  auto screen_frame = [&] {
    return window.frame([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({float(kWidth), float(kHeight)});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
      ImGui::Begin("##screen", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                       ImGuiWindowFlags_NoMove);
      ImGui::PopStyleVar(3);
      editor_screen(editor, context);
      ImGui::End();
    });
  };
  std::printf("editor frame %dx%d, 1 h recording, idle, timeline fitted; median of up to 30 frames "
              "(fewer past 20 s)\n",
              kWidth, kHeight);
  for (Items kind : {Items::Splits, Items::Cuts, Items::CutClips, Items::Zooms})
    for (int n : {100, 1'000, 10'000, 100'000}) {
      if (!only.empty() && only != items_name(kind)) continue;
      Edit e = edit_with(kind, n);
      apply_action(editor, {EditorAction::ChangeEdit{[&e](Edit& edit) { edit = std::move(e); }}});
      editor.selection = Selection::none();
      const double change = screen_frame();
      // The tracks made on their task come in.
      const auto settle = Clock::now();
      while (editor.tracks_task.started() && ms_since(settle) < 60'000) {
        screen_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::vector<double> ours, bare;
      const auto start = Clock::now();
      for (int i = 0; i < 30 && (i < 1 || ms_since(start) < 20'000); ++i) {
        bare.push_back(bare_frame(window));
        ours.push_back(screen_frame());
      }
      const int vertices = ImGui::GetDrawData()->TotalVtxCount;
      std::printf("%-10s %7d: frame %9.2f ms  (%zu frames)  first frame after the change %9.2f ms  "
                  "%7d vertices  resident %5ld MiB   bare toolkit frame %6.2f ms\n",
                  items_name(kind), n, median(ours), ours.size(), change, vertices, resident_mib(),
                  median(bare));
      std::fflush(stdout);
    }
}

// One change of one clip at 100,000 cut clips with the hour's captions, as
// apply_action makes it (the range edit, the state from before taken and
// compared, the step recorded), beside the full copy a history of whole
// edits took for the same change (clone, edit, compare, keep), in turns.
void history_rows() {
  constexpr int rounds = 21;
  EditorCore core;
  core.edit = edit_with(Items::CutClips, 100'000);
  Edit plain = edit_with(Items::CutClips, 100'000);
  Edit bare = edit_with(Items::CutClips, 100'000);
  const std::vector<Span> clips = plain.cuts;
  std::deque<Edit> plain_undo;
  std::vector<double> ours, whole, edit_only;
  for (int i = 0; i < rounds; ++i) {
    // Brought back in even rounds, cut again in odd ones: a change each time.
    const Span clip = clips[size_t(i / 2)];
    const ClipState state = i % 2 == 0 ? ClipState::Normal : ClipState::Cut;
    auto shared_step = [&] {
      const auto start = Clock::now();
      apply_action(core, {EditorAction::SetRangeState{clip.start, clip.end, state, 1.0f}});
      ours.push_back(ms_since(start));
    };
    auto whole_step = [&] {
      const auto start = Clock::now();
      Edit before = clone_edit(plain);
      set_range_state(plain, clip.start, clip.end, state);
      if (!edit_equals(plain, before)) plain_undo.push_back(std::move(before));
      whole.push_back(ms_since(start));
    };
    // The sides take turns going first.
    if (i % 4 < 2) {
      shared_step();
      whole_step();
    } else {
      whole_step();
      shared_step();
    }
    // The range edit alone, without any history: what both sides pay anyway.
    const auto start = Clock::now();
    set_range_state(bare, clip.start, clip.end, state);
    edit_only.push_back(ms_since(start));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("one-clip change at 100,000 cut clips and the hour's captions, median of %d: "
              "%.2f ms (shared history)   full-copy history %.2f ms   the range edit alone %.2f ms   "
              "(%zu / %zu steps)\n",
              rounds, median(ours), median(whole), median(edit_only), core.history.undo_steps().size(),
              plain_undo.size());
}

} // namespace

// With "items" (and optionally one kind of item): only the frame against
// the number of items.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "items")
    item_counts(argc > 2 ? argv[2] : "");
  else if (argc > 1 && std::string_view(argv[1]) == "history")
    history_rows();
  else
    run();
  return 0;
}
