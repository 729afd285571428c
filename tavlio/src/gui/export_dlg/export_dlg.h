// The export dialog: a modal window over the editor in which the open
// recording with its edit becomes an MP4 or GIF file. Four stages: choosing
// the options (kept in the settings), exporting (a thread runs the export
// while the window shows its progress), done and failed.
#pragma once

#include "export/export.h"
#include "gui/kit/kit.h"
#include "gui/kit/logic/file_dialog.h"
#include "gui/kit/style.h"
#include "model/edit.h"
#include "model/recording.h"
#include "model/settings.h"
#include "threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio::gui {

// The one message of an export thread: how the export ended.
struct ExportOutcome {
  enum class Kind : uint8_t { Ended, Error };
  Kind kind = Kind::Ended;
  bool finished = false; // Ended: ran to its end (else it was cancelled)
  std::string message;   // Error: the error chain on one line
  static ExportOutcome ended(bool finished) { return {Kind::Ended, finished, {}}; }
  static ExportOutcome error(std::string message) { return {Kind::Error, false, std::move(message)}; }
  bool operator==(const ExportOutcome&) const = default;
};

using ExportOutcomeChannel = base::Channel<ExportOutcome>;

namespace export_stage {

struct Choosing {};

struct Exporting {
  std::shared_ptr<ExportOutcomeChannel> outcome; // one message, sent by the thread
  std::filesystem::path out;
  std::string label; // "W × H · F fps"
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<float>> progress; // 0 to 1, written by the thread
  std::shared_ptr<std::atomic<bool>> cancel;    // set by the dialog
  // Set by the thread as its very last act, after any send: a thread that
  // ended without an outcome is told apart from one still running.
  std::shared_ptr<std::atomic<bool>> ended;
};

struct Done {
  std::filesystem::path out;
};

struct Failed {
  std::string message; // the error chain in English, said in the language when drawn
};

} // namespace export_stage

using ExportStage =
    std::variant<export_stage::Choosing, export_stage::Exporting, export_stage::Done, export_stage::Failed>;

// What an open native file dialog is for.
enum class PickerFor : uint8_t { SaveFile, Folder };

struct PendingPicker {
  PickerFor kind = PickerFor::SaveFile;
  std::string file_name; // Folder: the output's file name when it was opened
  tavlio::gui::DialogSlot dialog;
};

// Export threads outlive the stage that started them (a replaced stage's
// thread finishes on its own) and the dialog, so the application owns them
// here: finished ones are joined at every dialog frame, and at exit every
// one is cancelled and joined, so no partial file is left behind.
class ExportThreads {
public:
  ExportThreads() = default;
  ~ExportThreads(); // stop()
  ExportThreads(const ExportThreads&) = delete;
  ExportThreads& operator=(const ExportThreads&) = delete;

  void add(base::Task<void> task, std::shared_ptr<std::atomic<bool>> cancel);
  // Joins those that ended.
  void reap();
  // Cancels every one and joins it.
  void stop();
  size_t running();

private:
  struct Thread {
    base::Task<void> task;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  std::mutex lock_;
  std::vector<Thread> threads_;
};

// Kept by the application while the window is open.
struct ExportDialog {
  explicit ExportDialog(ExportThreads& owner) : threads(&owner) {}
  ExportThreads* threads; // where its exports run: the application's
  ExportStage stage = export_stage::Choosing{};
  std::optional<std::filesystem::path> chosen; // picked by the user; else beside the recording
  std::optional<PendingPicker> pending;
  bool copied = false; // "Copy file" worked

  // What the stage on screen works out once, not every frame: the output
  // path (a free name beside the recording takes looks into the folder) and
  // the exported file's size. Made again when the stage, the format or the
  // chosen path change.
  struct StageFigures {
    size_t stage = SIZE_MAX; // the stage's index in ExportStage
    bool gif = false;
    std::optional<std::filesystem::path> chosen;
    std::filesystem::path out;
    std::optional<uintmax_t> size;
  };
  StageFigures figures;
  // The edit's output length, worked out again only when the trim, cuts,
  // speeds or the recording's length change: a long edit's time map is
  // costly to build.
  struct OutputLength {
    bool made = false;
    int64_t source_duration = 0;
    std::optional<Span> trim;
    std::vector<Span> cuts;
    std::vector<SpeedRange> speeds;
    double seconds = 0;
  };
  OutputLength output_length;
  // The settings' export choices changed and are not written yet: written
  // once a click or a drag is over, or when the stage ends.
  bool settings_unsaved = false;
};

// ---- the frame --------------------------------------------------------------

// Draws the window for one frame into the current toolkit window (the modal
// layer), advances its stage and answers whether it asks to be closed.
bool show_export_dialog(ExportDialog& dialog, Settings& settings,
                        const std::shared_ptr<const Recording>& recording, const Edit& edit, IconCache& icons,
                        const Palette& palette);

// Takes the answer of the open file dialog, if there is one now: a saved
// file becomes `chosen`; a folder becomes `chosen` with the kept file name
// and the stage Choosing. A cancelled dialog changes nothing.
void poll_export_picker(ExportDialog& dialog, const tavlio::gui::RepaintWaker& wake);

// What the application does on an editor frame while a dialog exists: polls
// the file dialog, opens the modal layer (backdrop, window frame, shadow)
// centred in the display and shows the dialog inside. True: drop the dialog.
bool export_dialog_layer(ExportDialog& dialog, Settings& settings,
                         const std::shared_ptr<const Recording>& recording, const Edit& edit,
                         IconCache& icons, const Palette& palette);

// The windowed program's way to ask for a frame after a delay (the
// Exporting stage keeps its figures moving); nothing is asked without it.
void set_export_repaint_hook(std::function<void(std::chrono::milliseconds)> hook);

// ---- choosing ---------------------------------------------------------------

// True when the close icon was clicked.
bool export_dialog_header(IconCache& icons, const Palette& palette, const Recording& recording,
                          double output_seconds);
void export_format_cards(float card_width, ExportFormat& format, const Palette& palette, IconCache& icons);
void export_size_row(Settings& settings, const Palette& palette);
void export_fps_row(Settings& settings, const Palette& palette);
void export_quality_row(Settings& settings, const Palette& palette);
void gif_note(IconCache& icons, const Palette& palette);
void export_folder_row(IconCache& icons, const Palette& palette, const std::filesystem::path& out);

// Estimated file size in bytes for an output duration in seconds.
double estimate_export_bytes(uint32_t width, uint32_t height, uint32_t fps, float quality, bool gif,
                             double seconds);

// "{stem} · m:ss" under the title.
std::string export_subtitle(const std::filesystem::path& recording_dir, double output_seconds);
// "{:.1} MB" below 10 MB, else "{:.0} MB".
std::string megabytes_text(double bytes);
// The segment each row shows selected for the stored values.
size_t size_segment(const Settings& settings);
size_t quality_segment(float quality);

// ---- starting ---------------------------------------------------------------

// Where the file goes: `chosen` with the format's extension, else beside
// the recording folder under its stem, numbered " 2", " 3"… when taken.
std::filesystem::path export_output_path(const ExportDialog& dialog,
                                         const std::filesystem::path& recording_dir, bool gif);
// The output picture size for an aspect, the recorded size and a short side.
std::pair<uint32_t, uint32_t> export_frame_size(Aspect aspect, uint32_t source_width, uint32_t source_height,
                                                uint32_t short_side);
// The options the settings give, writing to `out`.
ExportOptions export_options_from(const Settings& settings, std::filesystem::path out, bool cap_gif);

// Starts the export thread ("export-dialog") and returns the stage that
// watches it.
export_stage::Exporting start_export(ExportThreads& threads, std::shared_ptr<const Recording> recording,
                                     Edit edit, ExportOptions options);

// The cells the export's callback reaches.
struct ExportProgressCells {
  std::shared_ptr<std::atomic<float>> progress;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The thread's body: runs the export, sends one outcome and wakes the loop.
void export_dialog_worker(std::shared_ptr<const Recording> recording, Edit edit, ExportOptions options,
                          ExportProgressCells cells, std::shared_ptr<ExportOutcomeChannel> outcome);

// Stores the fraction; answers whether to go on.
bool report_export_progress(const ExportProgressCells& cells, float fraction);

// ---- progress and result ----------------------------------------------------

void export_progress_header(const Palette& palette, const std::filesystem::path& out,
                            const std::string& label, float progress);
void export_progress_footer(std::chrono::steady_clock::time_point started, float progress,
                            const Palette& palette, IconCache& icons, std::atomic<bool>& cancel);
void export_done_summary(IconCache& icons, const Palette& palette, const std::filesystem::path& out);
// The same with the file's size at hand (0 when it cannot be had).
void export_done_summary(IconCache& icons, const Palette& palette, const std::filesystem::path& out,
                         uintmax_t size);
void export_done_actions(bool& copied, IconCache& icons, const Palette& palette,
                         const std::filesystem::path& out, bool& close);
void paint_status_icon(IconCache& icons, uint8_t icon, Rgba disc, Rgba ink);

// The time line under the bar: "Starting…" up to 2 %, then the seconds left.
std::string export_time_left_text(float elapsed_seconds, float progress);
// A path with the home folder (HOME, else USERPROFILE) shown as "~".
std::string display_path(const std::filesystem::path& path);
// The text before the first line feed, without a carriage return before it.
std::string first_line(const std::string& message);

} // namespace tavlio::gui
