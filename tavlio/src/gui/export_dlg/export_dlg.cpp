/*
 * Draws the export dialog and runs its exports on worker threads, one stage at a time: choosing
 * options, exporting, done or failed. On a frame, export_dialog_layer first takes a finished file
 * picker's answer, then show_export_dialog draws the current stage and installs the next one that
 * the stage function hands back. start_export gives the worker its own copy of the edit. From then
 * on the two threads share only atomics for progress, cancel and end, and a channel that holds the
 * one outcome. ExportThreads keeps the running tasks so that they can be cancelled and joined even
 * when their stage is gone.
 */
#include "gui/export_dlg/export_dlg.h"

#include "gui/kit/widgets.h"
#include "i18n/i18n.h"
#include "log.h"
#include "model/time_map.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace tavlio::gui {

namespace fs = std::filesystem;
using namespace export_stage;

namespace {

// Icons of the kit's set that the dialog shows.
constexpr uint8_t kIconVideo = 15, kIconFolder = 23, kIconCheck = 37, kIconClose = 38, kIconRetry = 40,
                  kIconAlert = 41, kIconInfo = 42, kIconCopy = 43, kIconGif = 60;

// In points. The sections, the painted box and the centring in export_dialog_layer all rest on
// this one width.
constexpr float kDialogWidth = 440;

// A function-local static, so it exists from the first call on, whichever of the setter and
// repaint_after comes first. It stays empty until set_export_repaint_hook fills it.
std::function<void(std::chrono::milliseconds)>& delayed_repaint_hook() {
  static std::function<void(std::chrono::milliseconds)> hook;
  return hook;
}

// Does nothing while no hook is set. The progress display then moves only when something else
// causes a frame.
void repaint_after(std::chrono::milliseconds delay) {
  if (auto& hook = delayed_repaint_hook()) hook(delay);
}

// ---- layout -----------------------------------------------------------------

struct Margins {
  // Call sites fill this with bare braces, so the order counts: {20, 12, 16, 4} is 20 left, 12
  // right, 16 above and 4 below.
  float left, right, top, bottom;
};

// A block without fill: its own inner margins and item spacing. The right
// margin narrows the region the kit's widgets take as "available".
class Section {
public:
  // Lasts for a C++ scope: everything drawn until the destructor sits inside the margins. Sections
  // may nest, as output_box does, because each one saves the right edges it found and puts the
  // same values back.
  Section(Margins m, ImVec2 spacing) : margins_(m), spacing_(spacing), window_(ImGui::GetCurrentWindow()) {
    saved_region_ = window_->ContentRegionRect.Max.x;
    saved_work_ = window_->WorkRect.Max.x;
    window_->ContentRegionRect.Max.x -= m.right;
    window_->WorkRect.Max.x -= m.right;
    // The top margin is the section's own, not the outer spacing too.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {spacing.x, 0});
    ImGui::Dummy({0, m.top});
    ImGui::PopStyleVar();
    ImGui::Indent(m.left);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  }
  // Undoes the constructor in reverse. The section's spacing is popped first, so the bottom margin
  // below is laid out with the outer spacing: nothing extra between the dialog's top-level
  // sections, where it is 0, but 14 inside `choices`, which output_box has to subtract again.
  ~Section() {
    ImGui::PopStyleVar();
    // The last line added the section's spacing below itself.
    window_->DC.CursorPos.y -= spacing_.y;
    ImGui::Unindent(margins_.left);
    ImGui::Dummy({0, margins_.bottom});
    window_->ContentRegionRect.Max.x = saved_region_;
    window_->WorkRect.Max.x = saved_work_;
  }
  // A copy would pop the style and unindent a second time.
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

private:
  Margins margins_;
  ImVec2 spacing_;
  ImGuiWindow* window_;
  float saved_region_ = 0, saved_work_ = 0;
};

// Held at 0 because widths are computed from it, and a cursor beyond the right edge would
// otherwise give a negative one.
float avail() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }
ImDrawList* painter() { return ImGui::GetWindowDrawList(); }
ImVec2 cursor() { return ImGui::GetCursorScreenPos(); }
float spacing_x() { return ImGui::GetStyle().ItemSpacing.x; }
float spacing_y() { return ImGui::GetStyle().ItemSpacing.y; }

// Claims a row's whole rectangle after its parts were placed by hand, so the
// next line starts below it.
void claim(ImVec2 top_left, ImVec2 size) {
  // The cursor has to go back first: Dummy grows the layout from wherever the last hand-placed
  // part left it.
  ImGui::SetCursorScreenPos(top_left);
  ImGui::Dummy(size);
}

// One line of text at the cursor (cut with "…" when wider than max_width).
ImRect text_line(std::string_view text, FontId f, Rgba color, float max_width = INFINITY) {
  const Galley g = layout_text(text, f, max_width);
  const ImVec2 at = cursor();
  ImGui::Dummy(g.extent);
  paint_galley(painter(), g, at, color);
  return {at, at + g.extent};
}

// Measures what paint_wrapped will draw, so both must get the same font and wrap width. Empty text
// still takes one line's height. The width is held to at least 1 because the toolkit reads a wrap
// width of 0 as "do not wrap".
ImVec2 wrapped_size(std::string_view text, FontId f, float wrap_width) {
  if (text.empty()) return {0, f.size};
  note_text(text);
  ImFont* face = font(f);
  return face->CalcTextSizeA(f.size, FLT_MAX, std::max(wrap_width, 1.0f), text.data(),
                             text.data() + text.size());
}

// Paints only and leaves the layout alone: the caller has already claimed the space, usually from
// wrapped_size.
void paint_wrapped(ImVec2 at, std::string_view text, FontId f, Rgba color, float wrap_width) {
  if (text.empty()) return;
  painter()->AddText(font(f), f.size, at, to_imu32(color), text.data(), text.data() + text.size(),
                     std::max(wrap_width, 1.0f));
}

ButtonSpec dialog_button(std::string_view label, ButtonKind kind, uint8_t icon = kNoIcon) {
  ButtonSpec s;
  s.label = label;
  s.kind = kind;
  s.icon = icon;
  s.size = 1;
  return s;
}

// Buttons laid from the right edge leftwards; gives which were clicked.
std::vector<bool> right_to_left(std::span<const ButtonSpec> buttons, IconCache& icons, const Palette& p) {
  const ImVec2 start = cursor();
  float right = start.x + avail();
  std::vector<bool> clicked;
  // The first spec lands at the far right, and the answers keep the order of the specs. So
  // clicked[0] in the callers is the primary button at the right edge.
  for (const ButtonSpec& spec : buttons) {
    const float w = button_width(spec);
    right -= w;
    ImGui::SetCursorScreenPos({right, start.y});
    clicked.push_back(button(icons, spec, p).clicked);
    right -= spacing_x();
  }
  claim(start, {0, 28});
  return clicked;
}

// A widget of the toolkit that senses clicks on a rectangle already drawn.
struct Hit {
  bool hovered = false, pressed = false, clicked = false, focus = false;
};
// The cursor must stand at bb.Min, since ItemSize advances the layout from the cursor and not from
// the rectangle. A rectangle that is clipped away returns an empty Hit, so it can't be clicked.
Hit sense(const ImRect& bb, ImGuiID id) {
  Hit h;
  ImGui::ItemSize(bb.GetSize());
  if (!ImGui::ItemAdd(bb, id)) return h;
  h.clicked = ImGui::ButtonBehavior(bb, id, &h.hovered, &h.pressed);
  const ImGuiContext& g = *GImGui;
  // True only when keyboard navigation is what is showing the focus, so a mouse click alone draws
  // no ring.
  h.focus = g.NavId == id && !g.NavDisableHighlight && g.IO.NavVisible;
  return h;
}

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true); }

// Rounds halves away from zero and clamps below at 0.
uint64_t whole_seconds(double seconds) {
  // 125.5 gives 126. NaN fails the comparison and gives 0, which also keeps it out of the integer
  // cast.
  const double r = std::round(seconds);
  return r > 0 ? uint64_t(r) : 0;
}

std::string lossy(const fs::path& p) { return p.string(); }

// The output duration of the edit, in seconds.
double output_seconds(ExportDialog::OutputLength& cache, const Recording& recording, const Edit& edit) {
  // The cache key is the source duration plus the three parts of the edit compared here. If
  // build_time_map came to depend on another part of the edit, that part would have to join the
  // key, or the dialog would go on showing an old length.
  const int64_t source = recording.meta.duration_us;
  if (cache.made && cache.source_duration == source && cache.trim == edit.trim && cache.cuts == edit.cuts &&
      cache.speeds == edit.speeds)
    return cache.seconds;
  cache.seconds = double(build_time_map(edit, source).duration) / 1'000'000.0;
  cache.source_duration = source;
  cache.trim = edit.trim;
  cache.cuts = edit.cuts;
  cache.speeds = edit.speeds;
  cache.made = true;
  return cache.seconds;
}

// ---- the export threads -------------------------------------------------------

} // namespace

// Blocks until every export thread has ended, because stop joins them.
ExportThreads::~ExportThreads() { stop(); }

// `cancel` must not be null: stop writes through it without a check. It has to be the same flag
// that the task polls, otherwise the join in stop waits for the whole export.
void ExportThreads::add(base::Task<void> task, std::shared_ptr<std::atomic<bool>> cancel) {
  std::lock_guard held(lock_);
  threads_.push_back({std::move(task), std::move(cancel)});
}

// Takes the list under the lock but joins outside it, so other calls are not held up by a long
// join. All flags are raised before the first join, which lets several exports wind down at the
// same time instead of one after the other.
void ExportThreads::stop() {
  std::vector<Thread> taken;
  {
    std::lock_guard held(lock_);
    taken.swap(threads_);
  }
  for (Thread& t : taken)
    t.cancel->store(true);
  for (Thread& t : taken)
    (void)t.task.join();
}

// Called on each frame of the dialog, so it must not wait on a running export: only tasks that
// already report finished are taken out and joined. The partition puts the running ones first and
// keeps their order.
void ExportThreads::reap() {
  std::vector<Thread> ended;
  {
    std::lock_guard held(lock_);
    auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                       [](const Thread& t) { return !t.task.finished(); });
    std::move(split, threads_.end(), std::back_inserter(ended));
    threads_.erase(split, threads_.end());
  }
  for (Thread& t : ended)
    (void)t.task.join();
}

// Counts the tasks in the list, including one that has finished but has not been reaped yet.
size_t ExportThreads::running() {
  std::lock_guard held(lock_);
  return threads_.size();
}

// Replaces the earlier hook. An empty function turns the delayed repaints off.
void set_export_repaint_hook(std::function<void(std::chrono::milliseconds)> hook) {
  delayed_repaint_hook() = std::move(hook);
}

// ---- estimates and texts ----------------------------------------------------

double estimate_export_bytes(uint32_t width, uint32_t height, uint32_t fps, float quality, bool gif,
                             double seconds) {
  // A GIF ignores `fps` and `quality`: the sum is pixels × 20 frames a second × seconds × 0.04
  // bytes. 1280 × 720 for 10 s gives 7,372,800 bytes, shown as "7.4 MB".
  if (gif) return double(width) * double(height) * 20.0 * seconds * 0.04;
  // Bits per second, held between 4 and 80 million. The width is widened first so that the product
  // can't overflow 32 bits. 1920 × 1080 at 60 fps gives 124,416,000 / 8 = 15,552,000.
  const uint64_t rate = std::clamp<uint64_t>(uint64_t(width) * fps * height / 8, 4'000'000, 80'000'000);
  // A quality that is not a number counts as the lowest.
  const double q = std::isnan(quality) ? 0.25 : std::clamp(double(quality), 0.25, 3.0);
  // The fixed 128,000 bits per second are not scaled by quality, and 0.125 turns bits into bytes.
  // Going on with 15,552,000 at quality 1: 9,331,200 + 128,000 = 9,459,200 bits per second, so a
  // minute comes to 70,944,000 bytes, "71 MB".
  return (q * double(rate) * 0.6 + 128'000.0) * seconds * 0.125;
}

// Decimal megabytes, with a tenth below ten million bytes. The choice is made before rounding, so
// 9,960,000 reads "10.0 MB" and 10,000,000 reads "10 MB".
std::string megabytes_text(double bytes) {
  const double mb = bytes / 1'000'000.0;
  return bytes < 10'000'000.0 ? fmt::format("{:.1f} MB", mb) : fmt::format("{:.0f} MB", mb);
}

// 125.4 seconds reads "2:05". There is no hours part: an hour reads "60:00".
std::string export_subtitle(const fs::path& recording_dir, double seconds) {
  const uint64_t s = whole_seconds(seconds);
  return fmt::format("{} · {}:{:02}", lossy(recording_dir.stem()), s / 60, s % 60);
}

// The index into the size labels and kSides of export_size_row, so the two lists must keep the
// same order. A GIF shows 720p whatever the stored size is, and a stored size that is not in the
// list shows as 1080p.
size_t size_segment(const Settings& settings) {
  if (settings.export_format == ExportFormat::Gif) return 0;
  constexpr uint32_t kSides[] = {720, 1080, 1440, 2160};
  for (size_t i = 0; i < 4; ++i)
    if (settings.export_short == kSides[i]) return i;
  return 1;
}

// The index into kValues of export_quality_row, which must hold the same values in the same order.
// The tolerance absorbs float noise: 0.62 still counts as 0.6. Anything further off, 1.3 or NaN
// for example, shows as the middle segment while the stored value stays as it is.
size_t quality_segment(float quality) {
  constexpr float kValues[] = {0.6f, 1.0f, 1.8f};
  for (size_t i = 0; i < 3; ++i)
    if (std::fabs(kValues[i] - quality) < 0.05f) return i;
  return 1;
}

// Assumes the rest goes at the average speed so far: 30 s elapsed at 0.25 gives 30 / 0.25 - 30 =
// 90 s left. Up to 2 % there is too little to go by, and the negated comparison sends NaN the same
// way. The floor at 0 covers a progress above 1, which would make the cast negative.
std::string export_time_left_text(float elapsed, float p) {
  if (!(p > 0.02f)) return std::string(tr("Starting…"));
  const float left = std::max(elapsed / p - elapsed, 0.0f);
  return trf("About {} s left. You can keep editing.", uint64_t(left));
}

std::string display_path(const fs::path& path) {
  const std::string text = lossy(path);
  auto home_from = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // USERPROFILE is asked only when HOME is not set at all; an empty HOME leaves the path
  // unshortened. With HOME at /home/me, /home/me/Videos/a.mp4 becomes ~/Videos/a.mp4. The result
  // is for display and can't be opened as a path.
  std::optional<std::string> home = home_from("HOME");
  if (!home) home = home_from("USERPROFILE");
  if (!home || home->empty() || !text.starts_with(*home)) return text;
  return "~" + text.substr(home->size());
}

// Handles both line endings: "a\r\nb" and "a\nb" give "a". Text without a line feed comes back
// unchanged.
std::string first_line(const std::string& message) {
  const size_t lf = message.find('\n');
  if (lf == std::string::npos) return message;
  std::string line = message.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- starting -----------------------------------------------------------------

fs::path export_output_path(const ExportDialog& dialog, const fs::path& recording_dir, bool gif) {
  const char* ext = gif ? "gif" : "mp4";
  // A place the user picked is taken as it is, with no search for a free name. Only the extension
  // follows the format, so switching between MP4 and GIF after picking still gives a matching
  // name.
  if (dialog.chosen) {
    fs::path out = *dialog.chosen;
    out.replace_extension(ext);
    return out;
  }
  std::string stem = lossy(recording_dir.stem());
  if (stem.empty()) stem = "Tavlio";
  fs::path folder = recording_dir.parent_path();
  if (folder.empty()) folder = ".";
  // symlink_status looks at the link itself, so a link to a missing target still counts as taken.
  // An error counts as free, which lets the numbering loop end in a folder that can't be read.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
  };
  fs::path candidate = folder / fmt::format("{}.{}", stem, ext);
  // Numbers start at 2: with "Demo.mp4" present the next name is "Demo 2.mp4". Nothing is created
  // here, so a later call can return another name.
  for (uint64_t n = 2; taken(candidate); ++n)
    candidate = folder / fmt::format("{} {}.{}", stem, n, ext);
  return candidate;
}

// `short_side` becomes the smaller side, the other follows from the aspect, and both are rounded
// up to even numbers. Wide at 720 gives 1280 × 720 and Vertical at 1080 gives 1080 × 1920. A 1366
// × 768 source at 720 has ratio 1.7786, so the width is 1280.6, rounded to 1281 and raised to
// 1282.
std::pair<uint32_t, uint32_t> export_frame_size(Aspect aspect, uint32_t source_width, uint32_t source_height,
                                                uint32_t short_side) {
  float r = 1.0f;
  switch (aspect) {
  case Aspect::Source:
    // A source without height counts as 1 high, which avoids dividing by zero.
    r = float(source_width) / float(source_height == 0 ? 1 : source_height);
    break;
  case Aspect::Wide:
    r = 1.7777778f;
    break;
  case Aspect::Vertical:
    r = 0.5625f;
    break;
  case Aspect::Square:
    r = 1.0f;
    break;
  case Aspect::Classic:
    r = 1.3333334f;
    break;
  }
  const float s = float(short_side);
  float w = s, h = s;
  if (r >= 1)
    w = std::round(r * s);
  else
    h = std::round(s / r); // r = 0 (a source without width) gives infinity, held below
  // Zero, negative and NaN give 0. The cap is the largest even 32-bit number: it takes in the
  // infinity from above and keeps u + 1 from wrapping to 0.
  auto even = [](float v) -> uint32_t {
    if (!(v > 0)) return 0;
    const uint32_t u = v >= 4294967294.0f ? 4294967294u : uint32_t(v);
    return (u + 1) & ~1u;
  };
  return {even(w), even(h)};
}

// `height` carries the short side, not the frame's height: start_export hands it to
// export_frame_size as such. Frame rate and quality are copied from the settings for a GIF too.
// `cap_gif` limits only the size, and choosing_stage passes true for it where failed_stage passes
// false.
ExportOptions export_options_from(const Settings& settings, fs::path out, bool cap_gif) {
  ExportOptions o;
  o.out = std::move(out);
  o.gif = settings.export_format == ExportFormat::Gif;
  o.height = o.gif && cap_gif ? std::min(settings.export_short, kGifMaxHeight) : settings.export_short;
  o.fps = settings.export_fps;
  o.quality = settings.export_quality;
  return o;
}

// Runs on the export thread as the exporter's progress callback. False asks the export to stop, so
// a cancel takes effect at the next progress report. Relaxed order is enough because neither value
// announces other data.
bool report_export_progress(const ExportProgressCells& cells, float fraction) {
  cells.progress->store(fraction, std::memory_order_relaxed);
  return !cells.cancel->load(std::memory_order_relaxed);
}

// The body of the export thread. An export that ends without an error but not as Finished is sent
// as ended(false), which exporting_stage turns back into the choosing stage; an error travels as
// one line of text.
void export_dialog_worker(std::shared_ptr<const Recording> recording, Edit edit, ExportOptions options,
                          ExportProgressCells cells, std::shared_ptr<ExportOutcomeChannel> outcome) {
  auto result = export_recording(std::move(recording), edit, options, [&cells](float fraction) {
    return report_export_progress(cells, fraction);
  });
  ExportOutcome message = result ? ExportOutcome::ended(*result == tavlio::ExportOutcome::Finished)
                                 : ExportOutcome::error(result.error().line());
  (void)outcome->try_send(std::move(message)); // a dialog that has gone takes nothing
  // The interface may be idle, so it is woken to draw the frame that picks the outcome up.
  base::wake();
}

// Starts the thread and returns the stage that watches it. The caller must put that stage into the
// dialog, or nobody receives the outcome. Failing to start is reported through the same channel,
// so callers need no separate error path.
export_stage::Exporting start_export(ExportThreads& threads, std::shared_ptr<const Recording> recording,
                                     Edit edit, ExportOptions options) {
  // The label applies the GIF limits itself, because failed_stage passes options whose height is
  // not capped.
  const uint32_t s = options.gif ? std::min(options.height, kGifMaxHeight) : options.height;
  const uint32_t fps = options.gif ? kGifMaxFps : options.fps;
  const auto [w, h] = export_frame_size(edit.aspect, recording->meta.width, recording->meta.height, s);
  Exporting stage;
  stage.label = fmt::format("{} × {} · {} fps", w, h, fps);
  stage.progress = std::make_shared<std::atomic<float>>(0.0f);
  stage.cancel = std::make_shared<std::atomic<bool>>(false);
  stage.ended = std::make_shared<std::atomic<bool>>(false);
  // One slot is enough, since an export sends a single outcome.
  stage.outcome = std::make_shared<ExportOutcomeChannel>(1, base::OnSend::Wake);
  // Must come before the task is built: its lambda moves `options` away. The same holds for the
  // label above, which reads `recording` and `edit`.
  stage.out = options.out;

  ExportProgressCells cells{stage.progress, stage.cancel};
  base::Task<void> task(
      "export-dialog", "export",
      [recording = std::move(recording), edit = std::move(edit), options = std::move(options), cells,
       outcome = stage.outcome, ended = stage.ended]() mutable {
        // Marks the end even when the body throws.
        struct Ended {
          // The release store pairs with the acquire load in exporting_stage: whoever sees the
          // flag set also sees an outcome sent before it. `mark` is built before the worker call,
          // so its destructor runs after the send.
          std::atomic<bool>& flag;
          ~Ended() { flag.store(true, std::memory_order_release); }
        } mark{*ended};
        export_dialog_worker(std::move(recording), std::move(edit), std::move(options), cells, outcome);
      });
  stage.started = std::chrono::steady_clock::now();
  // The body sets `ended` before the task can finish, so a finished task without the flag never
  // ran. The order of the two reads matters: with `ended` read first, a very short export could
  // end between them and be reported as not started.
  if (task.finished() && !stage.ended->load(std::memory_order_acquire)) {
    // The thread could not be started: the body never ran.
    auto joined = task.join();
    (void)stage.outcome->try_send(ExportOutcome::error(
        joined ? std::string("the export thread could not start") : joined.error().line()));
    // Leaves the stage as a real thread would, with an outcome waiting and the end marked. The
    // next frame turns it into Failed. The task is already joined, so it does not go into
    // `threads`.
    stage.ended->store(true, std::memory_order_release);
    return stage;
  }
  // The list shares the cancel flag with the stage, so stop can still cancel the export after the
  // dialog has dropped the stage.
  threads.add(std::move(task), stage.cancel);
  return stage;
}

// ---- choosing -----------------------------------------------------------------

bool export_dialog_header(IconCache& icons, const Palette& p, const Recording& recording, double seconds) {
  const ImVec2 start = cursor();
  const float width = avail();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  ImGui::BeginGroup();
  text_line(tr("Export"), {FontFamily::SansSemibold, 15}, p.text, width - 40);
  text_line(export_subtitle(recording.dir, seconds), {FontFamily::Proportional, 11.5f}, p.text_faint,
            width - 40);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // The row is as high as the two text lines, but at least the 28 of the close button. The texts
  // are cut 40 short of the right edge: the button plus a gap of 12.
  const float height = std::max(ImGui::GetItemRectSize().y, 28.0f);
  ImGui::SetCursorScreenPos({start.x + width - 28, start.y});
  const bool closed = icon_button(icons, kIconClose, tr("Close"), "Esc", true, p).clicked;
  claim(start, {width, height});
  return closed;
}

// Two passes: the first wraps the subtitles and settles one height for both cards, the second
// draws them. A card can't be drawn before both are measured, or the pair could differ in height.
void export_format_cards(float card_width, ExportFormat& format, const Palette& p, IconCache& icons) {
  struct Card {
    uint8_t icon;
    std::string_view title, subtitle;
    ExportFormat value;
    const char* id;
  };
  const Card cards[] = {{kIconVideo, tr("MP4 video"), tr("With sound"), ExportFormat::Mp4, "##card-mp4"},
                        {kIconGif, "GIF", tr("Loops in docs and chat"), ExportFormat::Gif, "##card-gif"}};
  const ImVec2 start = cursor();
  // 42 is where the text starts (12 margin, 20 icon, 10 gap), and 8 stays free at the right.
  const float text_width = card_width - 42 - 8;
  const FontId sub_font{FontFamily::Proportional, 11.5f};
  // A subtitle too long for one line (German) takes two, and both cards grow.
  std::vector<std::vector<std::string>> sub_lines;
  float height = 52;
  for (const Card& card : cards) {
    std::vector<std::string> lines = wrap_lines(card.subtitle, sub_font, text_width);
    // Two lines are the limit: everything from the second line on is joined again and cut to the
    // card's width.
    if (lines.size() > 2) {
      std::string rest = lines[1];
      for (size_t i = 2; i < lines.size(); ++i)
        rest += " " + lines[i];
      lines.resize(2);
      lines[1] = layout_text(rest, sub_font, text_width).text;
    }
    // Margins of 10, the title, a gap of 2 and two lines come to 34.5 plus twice the line height.
    // This passes the basic 52 once a line is higher than 8.75.
    if (lines.size() > 1) height = std::max(height, 10 + 12.5f + 2 + 2 * wrapped_line_height(sub_font) + 10);
    sub_lines.push_back(std::move(lines));
  }
  float x = start.x;
  for (size_t k = 0; k < std::size(cards); ++k) {
    const Card& card = cards[k];
    const ImRect bb({x, start.y}, {x + card_width, start.y + height});
    ImGui::SetCursorScreenPos(bb.Min);
    const Hit hit = sense(bb, ImGui::GetID(card.id));
    // Applied before `selected` is read, so the clicked card looks chosen in this same frame.
    if (hit.clicked) format = card.value;
    const bool selected = format == card.value;
    ImDrawList* d = painter();
    const Rgba fill = selected ? p.accent_tint : hit.hovered ? p.raised : p.control;
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(fill), 9);
    if (selected)
      d->AddRect(bb.Min + ImVec2(0.5f, 0.5f), bb.Max - ImVec2(0.5f, 0.5f), to_imu32(p.accent), 9, 0, 2);
    else
      d->AddRect(bb.Min, bb.Max, to_imu32(p.pressed), 9, 0, 1);
    const float cy = bb.GetCenter().y;
    tavlio::gui::paint_icon(icons, d, card.icon, {bb.Min.x + 12, cy - 10}, {bb.Min.x + 32, cy + 10},
                            to_imu32(selected ? p.accent_text : p.text_muted));
    const Galley title = layout_text(card.title, {FontFamily::SansSemibold, 12.5f}, text_width);
    if (sub_lines[k].size() <= 1) {
      paint_galley(d, title, {bb.Min.x + 42, std::floor(cy - 1 - title.extent.y)}, p.text);
      const Galley sub = layout_text(card.subtitle, sub_font, text_width);
      paint_galley(d, sub, {bb.Min.x + 42, std::floor(cy + 1)}, p.text_faint);
    } else {
      const float line_h = wrapped_line_height(sub_font);
      const float top = std::floor(cy - (title.extent.y + 2 + 2 * line_h) / 2 + 0.5f);
      paint_galley(d, title, {bb.Min.x + 42, top}, p.text);
      float y = top + title.extent.y + 2;
      for (const std::string& line : sub_lines[k]) {
        paint_galley(d, layout_text(line, sub_font), {bb.Min.x + 42, y}, p.text_faint);
        y += line_h;
      }
    }
    // focus_ring wants a Response, which sense does not give, so one is filled with just the
    // fields for the rectangle and the focus.
    if (hit.focus) {
      Response r;
      r.rect = bb;
      r.focus = true;
      focus_ring(r, 9, p.accent);
    }
    x += card_width + spacing_x();
  }
  // The loop leaves x one gap beyond the last card, hence the subtraction. With 400 available and
  // a gap of 8, the cards are 196 wide and the claim is 196 + 8 + 196 = 400.
  claim(start, {x - start.x - spacing_x(), height});
}

namespace {

// A 92-point label cell (a long label on two lines), then the control in
// the rest of the row.
template <typename Control>
void export_section_label(std::string_view label, const Palette& p, Control&& control) {
  // `control` runs with the cursor already in the second column, so its own avail() is the rest of
  // the row: of 400 points 92 go to the label and 8 + 4 to the gap, leaving 296.
  const ImVec2 start = cursor();
  ImGui::Dummy({92, 28});
  paint_label_lines(painter(), label, {FontFamily::Proportional, 12}, 92, start.x, start.y + 14,
                    p.text_muted);
  ImGui::SameLine(0, spacing_x() + 4);
  control();
}

} // namespace

void export_size_row(Settings& settings, const Palette& p) {
  export_section_label(tr("Size"), p, [&] {
    constexpr std::string_view kLabels[] = {"720p", "1080p", "1440p", "4K"};
    constexpr uint32_t kSides[] = {720, 1080, 1440, 2160};
    const bool gif = settings.export_format == ExportFormat::Gif;
    // Position and width are taken before the control moves the cursor; the veil below is painted
    // over this same rectangle.
    const ImVec2 at = cursor();
    const float w = avail();
    if (gif) ImGui::BeginDisabled();
    const std::optional<size_t> picked = segmented(kLabels, size_segment(settings), w, p);
    if (gif) {
      ImGui::EndDisabled();
      // The toolkit's disabled look: the control shows through a veil of the window's fill.
      painter()->AddRectFilled(at, {at.x + w, at.y + 28}, to_imu32(scale_color(p.control, 0.55f)), 8);
    }
    // The stored size is left alone for a GIF, so switching back to MP4 brings the earlier choice
    // back.
    if (picked && !gif) settings.export_short = kSides[*picked];
  });
}

// For a GIF it shows one fixed segment and leaves export_fps as it is. For MP4 a stored rate below
// 60 shows as 30 fps, but it is rewritten only when a segment is picked.
void export_fps_row(Settings& settings, const Palette& p) {
  export_section_label(tr("Frame rate"), p, [&] {
    if (settings.export_format == ExportFormat::Gif) {
      constexpr std::string_view kOnly[] = {"20 fps"};
      (void)segmented(kOnly, 0, avail(), p);
      return;
    }
    constexpr std::string_view kLabels[] = {"30 fps", "60 fps"};
    const std::optional<size_t> picked = segmented(kLabels, settings.export_fps >= 60 ? 1 : 0, avail(), p);
    if (picked) settings.export_fps = *picked == 0 ? 30 : 60;
  });
}

void export_quality_row(Settings& settings, const Palette& p) {
  export_section_label(tr("Quality"), p, [&] {
    const std::string_view labels[] = {tr("Smaller file"), tr("Standard"), tr("Best")};
    constexpr float kValues[] = {0.6f, 1.0f, 1.8f};
    // quality_segment only chooses the highlight. A quality between the steps is kept until the
    // user clicks one.
    const std::optional<size_t> picked =
        segmented(labels, quality_segment(settings.export_quality), avail(), p);
    if (picked) settings.export_quality = kValues[*picked];
  });
}

void gif_note(IconCache& icons, const Palette& p) {
  const std::string_view text =
      tr("GIFs are 720p and 20 fps, and have no sound. Use MP4 for anything longer than a minute.");
  const ImVec2 start = cursor();
  const float width = avail();
  const FontId f{FontFamily::Proportional, 12};
  // Two side margins of 12, the 16 icon and a gap of 8. The text is measured at this width first
  // because the fill has to be painted before the text and needs the height.
  const float wrap = width - 24 - 16 - 8;
  const ImVec2 size = wrapped_size(text, f, wrap);
  const float height = std::max(size.y, 16.0f) + 20;
  ImGui::Dummy({width, height});
  ImDrawList* d = painter();
  d->AddRectFilled(start, {start.x + width, start.y + height}, to_imu32(p.hover), 9);
  const ImVec2 inner{start.x + 12, start.y + 10};
  tavlio::gui::paint_icon(icons, d, kIconInfo, inner, inner + ImVec2(16, 16), to_imu32(p.text_faint));
  paint_wrapped({inner.x + 16 + 8, inner.y}, text, f, p.text_muted, wrap);
}

// Draws only: "Change…" has no click of its own, as output_box senses the whole box around this
// row. A long path wraps in what is left beside the icon (14 + 5) and the 70 kept for "Change…".
void export_folder_row(IconCache& icons, const Palette& p, const fs::path& out) {
  const ImVec2 start = cursor();
  const float width = avail();
  const FontId f{FontFamily::Proportional, 11.5f};
  const float wrap = width - 14 - 5 - 70;
  const std::string shown = display_path(out);
  const ImVec2 size = wrapped_size(shown, f, wrap);
  const float height = std::max(size.y, 14.0f);
  ImGui::Dummy({width, height});
  ImDrawList* d = painter();
  tavlio::gui::paint_icon(icons, d, kIconFolder, start, start + ImVec2(14, 14), to_imu32(p.text_faint));
  paint_wrapped({start.x + 14 + 5, start.y}, shown, f, p.text_faint, wrap);
  const Galley change = layout_text(tr("Change…"), f, 70);
  paint_galley(d, change, {start.x + width - change.extent.x, start.y}, p.accent_text);
}

namespace {

// The box with the estimate and the output path; true when clicked.
bool output_box(IconCache& icons, const Palette& p, const std::string& estimate, const fs::path& out) {
  const ImVec2 start = cursor();
  const float width = avail();
  ImDrawList* d = painter();
  // The content is drawn first because the box's height is known only afterwards. Two channels let
  // the frame and its click area come later in the code and still lie underneath the content.
  d->ChannelsSplit(2);
  d->ChannelsSetCurrent(1);
  {
    Section inner({12, 12, 10, 10}, {spacing_x(), 3});
    text_line(estimate, {FontFamily::SansMedium, 12.5f}, p.text, avail());
    export_folder_row(icons, p, out);
  }
  // The inner section's bottom margin was laid out with the outer spacing, which moved the cursor
  // one gap too far. Taking it off ends the frame exactly at that margin.
  const ImRect bb(start, {start.x + width, cursor().y - spacing_y()});
  d->ChannelsSetCurrent(0);
  // sense claims layout from the cursor, so it has to return to the top of the box. Otherwise the
  // box would count a second time below its content.
  ImGui::SetCursorScreenPos(start);
  const Hit hit = sense(bb, ImGui::GetID("##output-box"));
  d->AddRect(bb.Min, bb.Max, to_imu32(hit.hovered ? p.border : p.pressed), 9, 0, 1);
  d->ChannelsMerge();
  return hit.clicked;
}

// Looks only at the four export fields, so changes to other settings don't make this dialog write
// the file.
bool export_settings_differ(const Settings& a, const Settings& b) {
  // A quality that is not a number never equals itself, so it counts as changed.
  return a.export_format != b.export_format || a.export_short != b.export_short ||
         a.export_fps != b.export_fps || !(a.export_quality == b.export_quality);
}

// Opens the picker in the output's folder with its file name suggested. It returns a slot at once,
// and poll_export_picker asks it for the answer on later frames.
tavlio::gui::DialogSlot start_save_dialog(const fs::path& out, bool gif) {
  std::vector<platform::ChooserFilter> filters{{gif ? "GIF" : "MP4", {gif ? "gif" : "mp4"}}};
  fs::path folder = out.parent_path();
  if (folder.empty()) folder = ".";
  return tavlio::gui::pick_save_file(folder, lossy(out.filename()), std::move(filters));
}

// What a stage function asks for. It must not replace dialog.stage itself, because
// exporting_stage, done_stage and failed_stage are called with references into that very variant.
// show_export_dialog installs `next` after they have returned.
struct StageResult {
  bool close = false;
  std::optional<ExportStage> next;
};

// The stage's figures, worked out again only when what they depend on moved.
ExportDialog::StageFigures& stage_figures(ExportDialog& dialog, const fs::path& recording_dir, bool gif) {
  // Finding a free name asks the file system, which should not happen on every frame. The key is
  // the stage, the format and the chosen path; a change in any of them clears all figures, the
  // file size included.
  ExportDialog::StageFigures& f = dialog.figures;
  if (f.stage != dialog.stage.index() || f.gif != gif || f.chosen != dialog.chosen) {
    f = {};
    f.stage = dialog.stage.index();
    f.gif = gif;
    f.chosen = dialog.chosen;
    f.out = export_output_path(dialog, recording_dir, gif);
  }
  return f;
}

StageResult choosing_stage(ExportDialog& dialog, Settings& settings,
                           const std::shared_ptr<const Recording>& rec, const Edit& edit, IconCache& icons,
                           const Palette& p) {
  StageResult result;
  // Kept to see at the end of the frame whether a row changed an export setting.
  const Settings before = clone_settings(settings);
  const double seconds = output_seconds(dialog.output_length, *rec, edit);
  {
    Section header({20, 12, 16, 4}, {0, 0});
    if (export_dialog_header(icons, p, *rec, seconds)) result.close = true;
  }
  {
    Section choices({20, 20, 12, 4}, {8, 14});
    export_format_cards((avail() - 8) * 0.5f, settings.export_format, p, icons);
    export_size_row(settings, p);
    export_fps_row(settings, p);
    // Read after the cards, so a click on one already changes the rows below it in this frame.
    const bool gif = settings.export_format == ExportFormat::Gif;
    if (gif)
      gif_note(icons, p);
    else
      export_quality_row(settings, p);
    const uint32_t s = gif ? kGifMaxHeight : settings.export_short;
    const uint32_t fps = gif ? kGifMaxFps : settings.export_fps;
    const auto [w, h] = export_frame_size(edit.aspect, rec->meta.width, rec->meta.height, s);
    const double bytes = estimate_export_bytes(w, h, fps, settings.export_quality, gif, seconds);
    const std::string estimate = trf("{} × {} · {} fps · about {}", w, h, fps, megabytes_text(bytes));
    const fs::path out = stage_figures(dialog, rec->dir, gif).out;
    // While a picker is open further clicks on the box are ignored, because dialog.pending holds
    // just one.
    if (output_box(icons, p, estimate, out) && !dialog.pending)
      dialog.pending = PendingPicker{PickerFor::SaveFile, {}, start_save_dialog(out, gif)};
  }
  bool start = false;
  {
    Section buttons({20, 20, 16, 20}, {8, 0});
    ButtonSpec export_button = dialog_button(tr("Export"), ButtonKind::Primary);
    export_button.shortcut = "⏎";
    const ButtonSpec row[] = {export_button, dialog_button(tr("Cancel"), ButtonKind::Secondary)};
    const std::vector<bool> clicked = right_to_left(row, icons, p);
    start = clicked[0];
    if (clicked[1]) result.close = true;
  }
  // Escape and Enter do nothing while a file picker is open, so a key meant for the picker can't
  // close the dialog or start an export. The buttons still work.
  if (!dialog.pending) {
    if (key_pressed(ImGuiKey_Escape)) result.close = true;
    if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) start = true;
  }
  // Closing wins when both are asked for in one frame. The path is worked out again instead of
  // taken from the figures, so a file that has appeared since then moves the export to the next
  // free number.
  if (start && !result.close) {
    const bool gif = settings.export_format == ExportFormat::Gif;
    ExportOptions options = export_options_from(settings, export_output_path(dialog, rec->dir, gif), true);
    result.next = start_export(*dialog.threads, rec, clone_edit(edit), std::move(options));
  }
  if (export_settings_differ(before, settings)) dialog.settings_unsaved = true;
  // Once a click or a drag is over: a slider's drag writes the file once.
  if (dialog.settings_unsaved && (result.close || result.next || !ImGui::IsAnyMouseDown())) {
    save_settings(settings);
    dialog.settings_unsaved = false;
  }
  return result;
}

StageResult exporting_stage(Exporting& stage, IconCache& icons, const Palette& p) {
  StageResult result;
  // Read once, so that the percentage, the bar and the remaining time agree within the frame.
  const float progress = stage.progress->load(std::memory_order_relaxed);
  {
    Section body({24, 24, 24, 20}, {12, 16});
    export_progress_header(p, stage.out, stage.label, progress);
    // The bar.
    const ImVec2 at = cursor();
    const float width = avail();
    ImGui::Dummy({width, 6});
    ImDrawList* d = painter();
    d->AddRectFilled(at, {at.x + width, at.y + 6}, to_imu32(p.pressed), 3);
    // clamp would pass NaN through, so it is turned into 0 first.
    const float fill = width * std::clamp(std::isnan(progress) ? 0.0f : progress, 0.0f, 1.0f);
    if (fill > 0) d->AddRectFilled(at, {at.x + fill, at.y + 6}, to_imu32(p.accent), 3);
    export_progress_footer(stage.started, progress, p, icons, *stage.cancel);
  }
  // An export that ended unfinished, as after a cancel, returns to the choices and not to an
  // error.
  auto take = [&](ExportOutcome outcome) {
    if (outcome.kind == ExportOutcome::Kind::Error) {
      base::logger("tavlio::gui::export")->warn("export: {}", outcome.message);
      result.next = Failed{outcome.message};
    } else if (outcome.finished)
      result.next = Done{stage.out};
    else
      result.next = Choosing{};
  };
  // The second receive closes a gap: the worker may send and mark its end between the first
  // receive and the load of `ended`. Without it such an outcome would be lost and a good export
  // shown as failed.
  if (auto outcome = stage.outcome->try_receive()) {
    take(std::move(*outcome));
  } else if (stage.ended->load(std::memory_order_acquire)) {
    // Ended after a send is seen, or it never sent: a thread that ended
    // without an outcome leaves through Failed with no text.
    if (auto late = stage.outcome->try_receive())
      take(std::move(*late));
    else
      result.next = Failed{};
  }
  // Asks for about ten frames a second, so the bar and the remaining time move without any input.
  repaint_after(std::chrono::milliseconds(100));
  return result;
}

// A top-down column of centred items.
void centred(float width, const std::function<void()>& item) {
  // Remembers the left edge and restores it afterwards, so the next item starts at the column's
  // edge and not under the centred one.
  const float x = cursor().x;
  ImGui::SetCursorScreenPos({x + std::floor((avail() - width) / 2), cursor().y});
  item();
  ImGui::SetCursorScreenPos({x, cursor().y});
}

// The toolkit can wrap text but not centre it, so the lines are broken and painted by hand here.
// The space is claimed from wrapped_size, which wraps the same text at the same width.
void centred_text(std::string_view text, FontId f, Rgba color) {
  const float width = avail();
  const ImVec2 size = wrapped_size(text, f, width);
  const float x = cursor().x;
  const ImVec2 at{x + std::floor((width - size.x) / 2), cursor().y};
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(size);
  // Each wrapped line is centred on its own.
  ImFont* face = font(f);
  const char* s = text.data();
  const char* end = s + text.size();
  float y = at.y;
  while (s < end) {
    // The toolkit wants the scale relative to the font's own size, not the size in points.
    const char* line_end = face->CalcWordWrapPositionA(f.size / face->FontSize, s, end, width);
    // When not even one character fits, the wrap position is the start itself. Stepping one byte
    // on keeps the loop from running forever.
    if (line_end == s) line_end = s + 1;
    const char* cut = line_end;
    // Blanks at the end of a line would count in its width and push the visible text to the left.
    while (cut > s && (cut[-1] == ' ' || cut[-1] == '\n'))
      --cut;
    const float w = face->CalcTextSizeA(f.size, FLT_MAX, 0, s, cut).x;
    painter()->AddText(face, f.size, {x + std::floor((width - w) / 2), y}, to_imu32(color), s, cut);
    y += f.size;
    s = line_end;
    // The blanks at the break are not carried to the next line. Several line feeds in a row fall
    // together too, so empty lines inside the text are not drawn.
    while (s < end && (*s == ' ' || *s == '\n'))
      ++s;
  }
  ImGui::SetCursorScreenPos({x, cursor().y});
}

StageResult done_stage(ExportDialog& dialog, const Done& stage, IconCache& icons, const Palette& p) {
  StageResult result;
  {
    Section body({24, 24, 28, 20}, {spacing_x(), 12});
    centred(48, [&] { paint_status_icon(icons, kIconCheck, p.success_tint, p.success_text); });
    centred_text(tr("Exported"), {FontFamily::SansSemibold, 15}, p.text);
    // `false` is a fixed key here, since only the figures' size is used in this stage. It keeps
    // the file from being asked for its size on every frame.
    ExportDialog::StageFigures& figures = stage_figures(dialog, stage.out.parent_path(), false);
    if (!figures.size) {
      std::error_code ec;
      const uintmax_t length = fs::file_size(stage.out, ec);
      // A size that can't be read counts as 0 and shows "0.0 MB". It is stored as well, so the
      // read is not tried again on each frame.
      figures.size = ec ? 0 : length;
    }
    export_done_summary(icons, p, stage.out, *figures.size);
  }
  {
    Section actions({20, 20, 4, 20}, {8, 0});
    export_done_actions(dialog.copied, icons, p, stage.out, result.close);
  }
  if (key_pressed(ImGuiKey_Escape)) result.close = true;
  return result;
}

StageResult failed_stage(ExportDialog& dialog, const Failed& stage, Settings& settings,
                         const std::shared_ptr<const Recording>& rec, const Edit& edit, IconCache& icons,
                         const Palette& p) {
  StageResult result;
  {
    Section body({24, 24, 28, 16}, {spacing_x(), 10});
    centred(48, [&] { paint_status_icon(icons, kIconAlert, p.danger_tint, p.danger_text); });
    centred_text(tr("Export didn't finish"), {FontFamily::SansSemibold, 15}, p.text);
    // Just the first line is shown; exporting_stage has already written the full message to the
    // log.
    centred_text(first_line(error_in_language(stage.message)), {FontFamily::Proportional, 13}, p.text_muted);
  }
  Section buttons({20, 20, 8, 20}, {8, 0});
  const ButtonSpec row[] = {dialog_button(tr("Try again"), ButtonKind::Primary, kIconRetry),
                            dialog_button(tr("Choose folder…"), ButtonKind::Secondary),
                            dialog_button(tr("Close"), ButtonKind::Secondary)};
  const std::vector<bool> clicked = right_to_left(row, icons, p);
  const bool gif = settings.export_format == ExportFormat::Gif;
  // Starts again with the current settings and a newly computed path, without going through the
  // choices.
  if (clicked[0]) {
    ExportOptions options = export_options_from(settings, export_output_path(dialog, rec->dir, gif), false);
    result.next = start_export(*dialog.threads, rec, clone_edit(edit), std::move(options));
  }
  // A folder picker returns no file name, so the present one is kept beside it. poll_export_picker
  // joins the two and goes back to the choosing stage.
  if (clicked[1] && !dialog.pending) {
    const fs::path out = export_output_path(dialog, rec->dir, gif);
    dialog.pending =
        PendingPicker{PickerFor::Folder, lossy(out.filename()), tavlio::gui::pick_folder(std::nullopt)};
  }
  if (clicked[2]) result.close = true;
  return result;
}

} // namespace

// ---- progress and result ------------------------------------------------------

void export_progress_header(const Palette& p, const fs::path& out, const std::string& label, float progress) {
  const ImVec2 start = cursor();
  const float width = avail();
  // Laid out before the texts because its width decides how much they get. Of 392 points, 72 go to
  // the tile, 24 to two gaps of 12 and, say, 40 to the percentage, which leaves 256.
  const Galley percent =
      layout_text(fmt::format("{:.0f}%", double(progress) * 100.0), {FontFamily::SansSemibold, 20});
  brand_gradient(72, 40);
  ImGui::SameLine();
  const float column = width - 72 - spacing_x() * 2 - percent.extent.x;
  ImGui::BeginGroup();
  text_line(trf("Exporting {}", lossy(out.filename())), {FontFamily::SansSemibold, 14}, p.text, column);
  text_line(label, {FontFamily::Proportional, 11.5f}, p.text_faint, column);
  ImGui::EndGroup();
  const float height = std::max(40.0f, ImGui::GetItemRectMax().y - start.y);
  paint_galley(
      painter(), percent,
      {start.x + width - percent.extent.x, std::floor(start.y + height / 2 - percent.extent.y / 2 + 0.5f)},
      p.text);
  claim(start, {width, height});
}

void export_progress_footer(std::chrono::steady_clock::time_point started, float progress, const Palette& p,
                            IconCache& icons, std::atomic<bool>& cancel) {
  const ImVec2 start = cursor();
  const float width = avail();
  const auto now = std::chrono::steady_clock::now();
  const float elapsed =
      now > started ? std::chrono::duration_cast<std::chrono::duration<float>>(now - started).count() : 0.0f;
  const ButtonSpec spec = dialog_button(tr("Cancel"), ButtonKind::Secondary);
  const float button_w = button_width(spec);
  const Galley line = layout_text(export_time_left_text(elapsed, progress), {FontFamily::Proportional, 11.5f},
                                  width - button_w - spacing_x());
  paint_galley(painter(), line, {start.x, std::floor(start.y + 14 - line.extent.y / 2 + 0.5f)}, p.text_faint);
  ImGui::SetCursorScreenPos({start.x + width - button_w, start.y});
  // Only raises the flag. The stage stays until the worker has answered, so the dialog keeps
  // showing progress for a moment after the click.
  if (button(icons, spec, p).clicked) cancel.store(true, std::memory_order_relaxed);
  claim(start, {width, 28});
}

// Takes 48 by 48 points, the width that done_stage and failed_stage give to `centred`; another
// size here has to change there too.
void paint_status_icon(IconCache& icons, uint8_t icon, Rgba disc, Rgba ink) {
  const ImVec2 at = cursor();
  ImGui::Dummy({48, 48});
  const ImVec2 c = at + ImVec2(24, 24);
  painter()->AddCircleFilled(c, 24, to_imu32(disc), 48);
  tavlio::gui::paint_icon(icons, painter(), icon, c - ImVec2(10, 10), c + ImVec2(10, 10), to_imu32(ink));
}

// Asks the file system on every call. done_stage uses the other overload with the size it has
// kept.
void export_done_summary(IconCache& icons, const Palette& p, const fs::path& out) {
  std::error_code ec;
  const uintmax_t length = fs::file_size(out, ec);
  export_done_summary(icons, p, out, ec ? 0 : length);
}

void export_done_summary(IconCache&, const Palette& p, const fs::path& out, uintmax_t length) {
  const std::string size = megabytes_text(double(length));
  const std::string where = fmt::format("{} · {}", size, display_path(out.parent_path()));

  const ImVec2 start = cursor();
  const float width = avail();
  // 24 for the side margins, 64 for the tile and 10 for the gap: 392 points leave 294 for the
  // texts.
  const float column = width - 24 - 64 - 10;
  const FontId small{FontFamily::Proportional, 11.5f};
  const ImVec2 where_size = wrapped_size(where, small, column);
  const float column_h = 12.5f + 2 + where_size.y;
  const float inner_h = std::max(36.0f, column_h);
  const float height = inner_h + 20;
  ImGui::Dummy({width, height});
  ImDrawList* d = painter();
  d->AddRect(start, {start.x + width, start.y + height}, to_imu32(p.pressed), 10, 0, 1);
  const ImVec2 inner = start + ImVec2(12, 10);
  // The tile drawn where it would sit; placed by hand so the row stays one item.
  const ImVec2 keep = cursor();
  // The row was claimed as a whole above. The cursor is moved only to place the tile and then put
  // back, so the tile does not push the next item down.
  ImGui::SetCursorScreenPos({inner.x, inner.y + (inner_h - 36) / 2});
  brand_gradient(64, 36);
  ImGui::SetCursorScreenPos(keep);
  const float text_x = inner.x + 64 + 10;
  const float text_y = inner.y + (inner_h - column_h) / 2;
  const Galley name = layout_text(lossy(out.filename()), {FontFamily::SansMedium, 12.5f}, column);
  paint_galley(d, name, {text_x, text_y}, p.text);
  paint_wrapped({text_x, text_y + 12.5f + 2}, where, small, p.text_faint, column);
}

void export_done_actions(bool& copied, IconCache& icons, const Palette& p, const fs::path& out, bool& close) {
  // Two gaps of 8 come off, then two buttons get one share each and 1.3 shares are left for the
  // wider third. With 400 points a share is 116.4, which leaves about 151.
  const float w = (avail() - 16) / 3.3f;
  ButtonSpec copy = dialog_button(copied ? tr("Copied") : tr("Copy file"), ButtonKind::Secondary, kIconCopy);
  copy.width = ButtonWidth::fixed(w);
  // Follows the result of each try: a copy that fails turns the label back to "Copy file".
  if (button(icons, copy, p).clicked) copied = platform::copy_file_to_clipboard(out);
  ImGui::SameLine();
  ButtonSpec close_button = dialog_button(tr("Close"), ButtonKind::Secondary);
  close_button.width = ButtonWidth::fixed(w);
  if (button(icons, close_button, p).clicked) close = true;
  ImGui::SameLine();
  ButtonSpec show = dialog_button(tr("Show in folder"), ButtonKind::Primary, kIconFolder);
  show.width = ButtonWidth::fixed(INFINITY);
  if (button(icons, show, p).clicked) platform::reveal_path(out);
}

// ---- the frame --------------------------------------------------------------

bool show_export_dialog(ExportDialog& dialog, Settings& settings,
                        const std::shared_ptr<const Recording>& recording, const Edit& edit, IconCache& icons,
                        const Palette& p) {
  // Done on each frame, so that ended export threads are joined while the dialog is open and do
  // not pile up after several exports.
  dialog.threads->reap();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float saved_region = window->ContentRegionRect.Max.x, saved_work = window->WorkRect.Max.x;
  const float left = window->DC.CursorPos.x;
  // Pins the region to the dialog's width, since the surrounding window covers the whole viewport
  // and avail() would otherwise reach its right edge. The old values are restored below.
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x = left + kDialogWidth;
  // Zero spacing lets the sections of a stage meet without gaps; their own margins make the
  // distances.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  StageResult result;
  if (std::holds_alternative<Choosing>(dialog.stage))
    result = choosing_stage(dialog, settings, recording, edit, icons, p);
  else if (auto* exporting = std::get_if<Exporting>(&dialog.stage))
    result = exporting_stage(*exporting, icons, p);
  else if (auto* done = std::get_if<Done>(&dialog.stage))
    result = done_stage(dialog, *done, icons, p);
  else if (auto* failed = std::get_if<Failed>(&dialog.stage))
    result = failed_stage(dialog, *failed, settings, recording, edit, icons, p);
  ImGui::PopStyleVar();
  // Without this the window's content would reach only to its widest row.
  ImGui::SetCursorScreenPos({left, cursor().y});
  ImGui::Dummy({kDialogWidth, 0});
  window->ContentRegionRect.Max.x = saved_region;
  window->WorkRect.Max.x = saved_work;
  // Only now, with the stage function returned: `exporting`, `done` and `failed` point into
  // dialog.stage, and this assignment destroys what they point to.
  if (result.next) dialog.stage = std::move(*result.next);
  return result.close;
}

void poll_export_picker(ExportDialog& dialog, const tavlio::gui::RepaintWaker& wake) {
  if (!dialog.pending) return;
  std::optional<tavlio::gui::Paths> answer = tavlio::gui::poll_dialog(dialog.pending->dialog, wake);
  if (!answer) return;
  // Taken out and cleared before the answer is looked at, so every way out below leaves the dialog
  // free to open another picker.
  PendingPicker picker = std::move(*dialog.pending);
  dialog.pending.reset();
  // An empty answer means nothing was picked; the earlier path and the stage stay as they were.
  if (answer->empty()) return;
  if (picker.kind == PickerFor::SaveFile) {
    dialog.chosen = answer->front();
    return;
  }
  // The folder picker is opened from the failed stage, so its answer also leads back to the
  // choices. The joined path gets its extension from export_output_path like any chosen one.
  dialog.chosen = answer->front() / picker.file_name;
  dialog.stage = Choosing{};
}

bool export_dialog_layer(ExportDialog& dialog, Settings& settings,
                         const std::shared_ptr<const Recording>& recording, const Edit& edit,
                         IconCache& icons, const Palette& p) {
  // Polled before drawing, so a path just picked is shown in this frame already.
  poll_export_picker(dialog, [] { base::wake(); });
  constexpr const char* kLayer = "##export-layer";
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Opens itself on the first call, so the caller only has to call this on each frame for as long
  // as the dialog should be up.
  if (!ImGui::IsPopupOpen(kLayer)) ImGui::OpenPopup(kLayer);
  ImGui::SetNextWindowPos(viewport->Pos);
  // The popup covers the whole viewport and has no background of its own; the backdrop, the shadow
  // and the box are painted by hand inside it.
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  bool close = false;
  if (ImGui::BeginPopupModal(kLayer, nullptr,
                             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    ImGuiWindow* layer = ImGui::GetCurrentWindow();
    // The backdrop is painted here at once: the toolkit's own dimming fades
    // in over frames that an idle loop would never draw.
    GImGui->DimBgRatio = 0;
    // The window's height is the one its content had last frame.
    const ImGuiID height_key = ImGui::GetID("##export-height");
    // The box has to be painted before its content, whose height is known only afterwards. The
    // first frame assumes 300.
    const float height = layer->StateStorage.GetFloat(height_key, 300);
    const ImVec2 centre = viewport->Pos + viewport->Size * 0.5f;
    const ImVec2 min{std::floor(centre.x - kDialogWidth / 2), std::floor(centre.y - height / 2)};
    const ImVec2 max{min.x + kDialogWidth, min.y + height};
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(viewport->Pos, viewport->Pos + viewport->Size, to_imu32(p.scrim));
    paint_shadow(d, min, max, 14, p.popup_shadow);
    d->AddRectFilled(min, max, to_imu32(p.control), 14);
    d->AddRect(min - ImVec2(0.5f, 0.5f), max + ImVec2(0.5f, 0.5f), to_imu32(p.popup_border.color), 14.5f, 0,
               p.popup_border.width);
    ImGui::SetCursorScreenPos(min);
    ImGui::BeginGroup();
    close = show_export_dialog(dialog, settings, recording, edit, icons, p);
    ImGui::EndGroup();
    // Rounded up to a whole number. When it equals the stored height no further frame is asked
    // for, so the extra frames stop once the content keeps its size.
    const float measured = std::ceil(ImGui::GetItemRectSize().y);
    if (measured != height) {
      layer->StateStorage.SetFloat(height_key, measured);
      base::wake(); // one more frame at the new height
    }
    if (close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Outside the `if`, because the three styles were pushed whether or not the popup is drawn.
  ImGui::PopStyleVar(3);
  return close;
}

} // namespace tavlio::gui
