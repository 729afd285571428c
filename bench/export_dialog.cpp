// An export started from the export dialog beside the `export` verb on the
// same recording and edit: a synthetic 1080p60 recording, exported to MP4 at
// 1080p60, once through the dialog's thread while the dialog is drawn every
// 100 ms (toolkit frames without a window), once by `tavlio export` as a
// child process. Then the dialog's size estimate beside the real file size
// for MP4 at 720, 1080 and 1440 and for GIF.
//
// bench_export_dialog [SECONDS] [SIZE_SECONDS]   (defaults 60 and 10)
#include "compose/edit_loading.h"
#include "gui/export_dlg/export_dlg.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "log.h"
#include "model/time_map.h"
#include "record/synth.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tavlio;
using namespace tavlio::gui;

namespace {

// Ignores the pixels and hands back the constant handle 1. Nothing is ever drawn to a screen here,
// so the id only has to be non-null; it points at nothing and must not be dereferenced.
ImTextureID no_texture(const uint8_t*, uint32_t, uint32_t) {
  return reinterpret_cast<ImTextureID>(intptr_t(1));
}

// A toolkit context with no window or renderer behind it: frames are laid out and turned into draw
// lists, which nobody draws. The constructor does by hand what a platform backend would: display
// size, time step, key map and font atlas.
struct Ui {
  ImGuiContext* context = ImGui::CreateContext();
  IconCache icons{[](const tavlio::gui::IconMask&, const std::string&) {
    return reinterpret_cast<ImTextureID>(intptr_t(1));
  }};
  Ui() {
    ImGuiIO& io = context->IO;
    // A null name keeps the toolkit from reading or writing its ini file in the working directory.
    io.IniFilename = nullptr;
    io.DisplaySize = {1280, 800};
    // Matches the 100 ms pause between frames in run_dialog, so the toolkit's clock runs at about
    // the real pace.
    io.DeltaTime = 0.1f;
    // Keyboard navigation wants every key mapped; nothing is pressed here.
    for (int k = 0; k < ImGuiKey_COUNT; ++k)
      io.KeyMap[k] = k + 1;
    set_texture_uploader(no_texture);
    Settings s;
    s.lang = Lang::En;
    s.theme = Theme::Dark;
    apply_style(context, s, false);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Called for its side effect: it builds the font atlas, which must exist before the first
    // NewFrame. The pixels themselves are not used.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  ~Ui() {
    // Must come before DestroyContext, as it still needs the live context.
    forget_fonts(context);
    ImGui::DestroyContext(context);
  }
  // Draws one full frame with `draw` inside a borderless window that fills the display. When
  // refresh_fonts reports a change, the atlas is built again first, because NewFrame needs a
  // finished one.
  void frame(const std::function<void()>& draw) {
    if (refresh_fonts()) {
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      context->IO.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    }
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(context->IO.DisplaySize);
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
  }
};

// Monotonic seconds from an arbitrary start, so only differences between two calls mean anything.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the dialog from Choosing to its end; the wall time of the export and
// the finished file.
struct DialogRun {
  double seconds = 0;
  int frames = 0;
  std::optional<fs::path> out;
  std::string error;
};

// The dialog's threads, owned here as the App owns them in the program.
ExportThreads export_threads;

// Drives one export from start to end and returns its time with either the finished file or the
// error text. `settings` is a copy, so nothing done to it here reaches the caller or the next run.
DialogRun run_dialog(Ui& ui, Settings settings, const std::shared_ptr<const Recording>& rec, const Edit& edit,
                     const fs::path& out) {
  ExportDialog dialog(export_threads);
  dialog.chosen = out;
  DialogRun run;
  const Palette& p = dark_palette();
  // One frame in the opening stage, drawn before the clock starts so that first-frame costs stay
  // out of the measured time.
  ui.frame([&] { (void)export_dialog_layer(dialog, settings, rec, edit, ui.icons, p); });
  const double start = now_seconds();
  {
    const bool gif = settings.export_format == ExportFormat::Gif;
    // Starts the export directly instead of simulating a click. The export gets its own clone of
    // the edit, apart from the one the dialog goes on drawing.
    dialog.stage =
        start_export(export_threads, rec, clone_edit(edit),
                     export_options_from(settings, export_output_path(dialog, rec->dir, gif), true));
  }
  // The stage is looked at only between frames, so the measured time is rounded up: an export that
  // ends 10 ms into a pause is noticed some 90 ms later, plus the time of that frame.
  while (std::holds_alternative<export_stage::Exporting>(dialog.stage)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ui.frame([&] { (void)export_dialog_layer(dialog, settings, rec, edit, ui.icons, p); });
    ++run.frames;
  }
  run.seconds = now_seconds() - start;
  if (auto* done = std::get_if<export_stage::Done>(&dialog.stage)) run.out = done->out;
  if (auto* failed = std::get_if<export_stage::Failed>(&dialog.stage)) run.error = failed->message;
  return run;
}

// Gives the wall time of the child, process start included, or -1 when it exits with a non-zero
// code or is killed by a signal.
double run_verb(const fs::path& program, const fs::path& folder, const fs::path& out) {
  std::fflush(stdout); // the child must not print our buffer again
  const double start = now_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    freopen("/dev/null", "w", stdout);
    execl(program.c_str(), program.c_str(), "export", folder.c_str(), "--out", out.c_str(), "--height",
          "1080", "--fps", "60", "--quality", "1", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and static destructors the child
    // inherited from the bench; the code 127 then makes the parent return -1.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return now_seconds() - start;
}

// Gives 0 instead of throwing when the size cannot be read.
uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const double size_seconds = argc > 2 ? std::atof(argv[2]) : 10;
  base::init_logging();
  // The process id keeps two benches running at once out of each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-export-dialog-{}", getpid());
  fs::create_directories(dir);
  // Goes from the bench's own binary to its sibling folder: build/bench/bench_export_dialog leads
  // to build/tavlio/tavlio.
  const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tavlio" / "tavlio";
  Ui ui;
  set_current_language(Lang::En);

  // Writes a synthetic recording and loads it back from disk; null if either step fails.
  auto make = [&](const std::string& name, double length) -> std::shared_ptr<const Recording> {
    const fs::path folder = dir / name;
    if (!write_synth_recording(folder, length)) return nullptr;
    auto loaded = load_recording(folder);
    if (!loaded) return nullptr;
    return std::make_shared<const Recording>(std::move(*loaded));
  };

  std::printf(
      "export from the dialog beside the export verb: %.0f s synthetic 1080p60 recording, MP4 1080p60\n",
      seconds);
  auto rec = make("long.tavlio", seconds);
  if (!rec) {
    std::printf("the synthetic recording could not be made\n");
    return 1;
  }
  const Edit edit = load_edit(*rec);
  Settings settings;
  settings.export_short = 1080;
  settings.export_fps = 60;
  settings.export_quality = 1.0f;
  // Each side twice, taking turns, so that neither pays alone for a cold
  // file cache or a busy moment of a shared machine; the faster run counts.
  DialogRun ours;
  // Negative means no round has succeeded yet. Rounds of -1 and 11.9 leave 11.9; rounds of 12.4
  // and 11.9 leave 11.9 as well.
  double verb = -1;
  for (int round = 0; round < 2; ++round) {
    const double v = run_verb(program, rec->dir, dir / "verb.mp4");
    if (v > 0 && (verb < 0 || v < verb)) verb = v;
    DialogRun d = run_dialog(ui, settings, rec, edit, dir / "dialog.mp4");
    if (!d.out) ours = d;
    if (d.out && (!ours.out || d.seconds < ours.seconds)) ours = d;
  }
  if (!ours.out) std::printf("dialog export failed: %s\n", ours.error.c_str());
  if (verb < 0) std::printf("the export verb failed (%s)\n", program.c_str());
  // Below 1 the dialog was faster. 10.4 s against 10.0 s prints 1.040, within the goal; 10.6 s
  // prints 1.060, outside it.
  if (ours.out && verb > 0)
    std::printf("  dialog %.2f s (%d dialog frames)   verb %.2f s   ratio %.3f (goal within 5 %%)\n",
                ours.seconds, ours.frames, verb, ours.seconds / verb);

  std::printf("\nestimate beside the file: %.0f s of the same recording\n", size_seconds);
  auto short_rec = make("short.tavlio", size_seconds);
  if (!short_rec) return 1;
  const Edit short_edit = load_edit(*short_rec);
  // The length after the edit's time map, turned from microseconds to seconds, since that is what
  // the exported file holds.
  const double out_seconds =
      double(build_time_map(short_edit, short_rec->meta.duration_us).duration) / 1'000'000.0;
  struct Row {
    const char* name;
    ExportFormat format;
    uint32_t side;
  };
  // For GIF the estimate is fixed at 720 and 20 fps below; the row's 1080 reaches only
  // export_short and the file name.
  for (const Row& row :
       {Row{"MP4 720p60", ExportFormat::Mp4, 720}, Row{"MP4 1080p60", ExportFormat::Mp4, 1080},
        Row{"MP4 1440p60", ExportFormat::Mp4, 1440}, Row{"GIF 720p20", ExportFormat::Gif, 1080}}) {
    Settings s = settings;
    s.export_format = row.format;
    s.export_short = row.side;
    const bool gif = row.format == ExportFormat::Gif;
    const auto [w, h] = export_frame_size(short_edit.aspect, short_rec->meta.width, short_rec->meta.height,
                                          gif ? 720 : row.side);
    const double estimate = estimate_export_bytes(w, h, gif ? 20 : 60, s.export_quality, gif, out_seconds);
    const DialogRun run = run_dialog(ui, s, short_rec, short_edit,
                                     dir / fmt::format("size-{}.{}", row.side, gif ? "gif" : "mp4"));
    // A failed export counts as 0 bytes, so its row shows a ratio of 0.00 and is marked as failed.
    const double actual = run.out ? double(size_of(*run.out)) : 0;
    std::printf("  %-12s estimate %8.2f MB   file %8.2f MB   file/estimate %.2f%s\n", row.name,
                estimate / 1e6, actual / 1e6, estimate > 0 ? actual / estimate : 0,
                run.out ? "" : "  (failed)");
  }
  // The export threads stop before the folder goes, so none of them is still writing into it.
  export_threads.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
