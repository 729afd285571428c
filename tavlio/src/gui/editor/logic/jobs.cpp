/*
 * Starts editor jobs on their own threads, looks after threads whose Job was dropped, and draws
 * the cards for a running and a failed job. start_job gives the thread and the returned Job shared
 * references to one progress cell and one channel, so either side may go first. A dropped thread
 * that still runs passes through join_when_ended to a single process-wide Keeper, which later
 * calls sweep for ended tasks. finish_background_tasks empties that Keeper by cancelling and
 * joining.
 */
#include "gui/editor/logic/jobs.h"

#include "denoise.h"
#include "gui/home/home.h"
#include "i18n.h"
#include "log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tavlio::gui {

namespace {

// At exit a job may stop early: its task is cancelled before it is joined.
class Keeper {
public:
  ~Keeper() { finish(); }
  void finish() {
    // Taking the whole list under the lock keeps the waiting outside it. Each task is cancelled
    // before the first is joined, so the total wait is not one full wind-down after another.
    std::vector<base::Task<void>> left;
    {
      std::lock_guard held(lock_);
      left.swap(tasks_);
    }
    for (base::Task<void>& task : left)
      task.cancel();
    // Each task's destructor joins it.
  }
  void add(base::Task<void> task) {
    // Outlives the inner block, so the ended tasks are joined after the lock is released.
    std::vector<base::Task<void>> ended;
    {
      std::lock_guard held(lock_);
      tasks_.push_back(std::move(task));
      ended = take_ended();
    }
  }
  size_t running() {
    std::vector<base::Task<void>> ended;
    // Declared after the list, so the lock is released before the list joins its tasks; the count
    // is read while it is still held.
    std::lock_guard held(lock_);
    ended = take_ended();
    return tasks_.size();
  }

private:
  // Joined when the caller's list goes, which for ended tasks does not wait.
  std::vector<base::Task<void>> take_ended() {
    std::vector<base::Task<void>> ended;
    for (size_t i = 0; i < tasks_.size();) {
      if (tasks_[i].finished()) {
        ended.push_back(std::move(tasks_[i]));
        tasks_.erase(tasks_.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
    return ended;
  }

  std::mutex lock_;
  std::vector<base::Task<void>> tasks_;
};

Keeper& keeper() {
  // Built on first use and destroyed at exit, where the destructor calls finish().
  static Keeper kept;
  return kept;
}

} // namespace

JobReceiver& JobReceiver::operator=(JobReceiver&& other) noexcept {
  if (this != &other) {
    // Closing tells the old job's thread that its outcome is unwanted; it holds the channel too,
    // so dropping this pointer would not.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<JobOutcome> JobReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  return channel_->try_receive();
}

void JobReceiver::close() {
  if (channel_) channel_->close_receiver();
  channel_.reset();
}

JobThread& JobThread::operator=(JobThread&& other) noexcept {
  if (this != &other) {
    // The task held until now must be joined or handed on before the new one takes its place.
    release();
    task_ = std::move(other.task_);
  }
  return *this;
}

void JobThread::release() {
  if (!task_.started()) return;
  if (task_.finished()) {
    (void)task_.join();
  } else {
    join_when_ended(std::move(task_));
  }
  // Leaves an unstarted task, so a later release() returns at its first check.
  task_ = {};
}

void join_when_ended(base::Task<void> task) {
  if (task.started()) keeper().add(std::move(task));
}

size_t tasks_left_running() { return keeper().running(); }

void finish_background_tasks() { keeper().finish(); }

Job start_job(base::ThreadName name, std::string_view label, std::shared_ptr<const Recording> recording,
              JobWork work) {
  auto progress = std::make_shared<JobProgress>();
  auto channel = std::make_shared<JobChannel>(1);
  // Translated once, on the caller's thread: a job keeps the label of the language it was started
  // in.
  std::string text(tr(label));
  base::Task<void> task(name, std::string(name.c_str()),
                        [channel, progress, recording = std::move(recording),
                         work = std::move(work)](base::TaskControl& control) mutable {
                          JobOutcome outcome = work(*recording, *progress, control);
                          // The thread gives up its share of the recording before the outcome can
                          // be seen by the editor.
                          recording.reset();
                          // False when the Job was dropped: the outcome is discarded.
                          channel->try_send(std::move(outcome));
                          base::wake();
                        });
  return Job{JobReceiver(std::move(channel)), std::move(text), std::move(progress),
             JobThread(std::move(task))};
}

bool store_job_progress(JobProgress& cell, float fraction) {
  cell.store(fraction);
  return true;
}

JobOutcome run_denoise_job(const Recording& recording, JobProgress& progress,
                           const base::TaskControl* control) {
  auto cleaned = denoise_mic(recording, [&](float fraction) {
    store_job_progress(progress, fraction);
    // Only the end of the program stops it; a Cancel in the editor does not.
    return !control || !control->cancelled();
  });
  if (!cleaned) return job_outcome::Failed{cleaned.error().line()};
  return job_outcome::Denoised{};
}

Job start_denoise_job(std::shared_ptr<const Recording> recording) {
  return start_job("job-denoise", "Removing noise…", std::move(recording),
                   [](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
                     return run_denoise_job(recording, progress, &control);
                   });
}

// The value is rounded, so 0.426 gives "43%", and 1.2 gives "120%".
std::string job_percent(float progress) { return fmt::format("{:.0f}%", double(progress) * 100.0); }

// cancel_pressed is only ever set to true here, so the caller must clear it beforehand.
void job_card(std::string_view label, float progress, bool& cancel_pressed, IconCache& icons,
              const Palette& palette) {
  ImGui::PushID("job-card");
  const Galley title = layout_text(label, FontId{FontFamily::SansMedium, 12});
  const Galley percent = layout_text(job_percent(progress), FontId{FontFamily::Proportional, 11.5f});
  const std::string cancel(tr("Cancel"));
  ButtonSpec spec;
  spec.label = cancel;
  spec.kind = ButtonKind::Ghost;
  spec.size = 0;
  const float row = 24; // the button's height
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Each text centred on the row, on the pixel grid.
  auto top = [&](const Galley& g) { return std::floor(start.y + (row - g.extent.y) / 2 + 0.5f); };
  // For a text 15 high in the row of 24 at y 100, top gives floor(100 + 4.5 + 0.5) = 105.
  paint_galley(painter, title, {std::floor(start.x + 0.5f), top(title)}, palette.text);
  paint_galley(painter, percent, {std::floor(start.x + title.extent.x + gap + 0.5f), top(percent)},
               palette.text_faint);
  // The button at the right end of the row, as wide as its text (the kit's
  // size 0: "sans-medium" 11.5 with 8 points of padding each side).
  const Galley cancel_text = layout_text(cancel, FontId{FontFamily::SansMedium, 11.5f});
  const float button_width = cancel_text.extent.x + 2 * 8;
  // Flush right, but never left of the row's start when the panel is narrower than the button.
  ImGui::SetCursorScreenPos({std::max(start.x, right - button_width), start.y});
  if (button(icons, spec, palette).clicked) cancel_pressed = true;
  // The pieces were placed by hand, so the cursor goes back and one Dummy claims the whole row;
  // what follows is then laid out below it.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({right - start.x, row});
  ImGui::PopID();
}

bool job_failure_card(std::string_view message, IconCache& icons, const Palette& palette) {
  ImGui::PushID("job-failure");
  ButtonSpec spec;
  spec.label = tr("Dismiss");
  spec.kind = ButtonKind::Ghost;
  spec.size = 0;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float button_w = button_width(spec);
  // The icon, then the message wrapped beside it, clear of the button.
  const FontId font{FontFamily::Proportional, 12};
  // The text starts 6 past the 16-wide icon and stops 8 before the button. From x 0 to 300 with a
  // button 60 wide that leaves 300 - 60 - 8 - 22 = 210; in a very narrow panel the width stays at
  // 40 and the text may run under the button.
  const float text_left = start.x + 22, text_w = std::max(right - button_w - 8 - text_left, 40.0f);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  app::paint_icon(icons, painter, 41, {start.x, start.y + 4}, {start.x + 16, start.y + 20},
                  to_imu32(palette.warning_text));
  ImGui::SetCursorScreenPos({text_left, start.y + 4});
  wrapped_label(message, font, text_w, palette.text);
  // Must be read straight after the message, since it asks for the last item's rectangle and the
  // button would replace it. A short message still gets the height of 24.
  const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + 24);
  ImGui::SetCursorScreenPos({right - button_w, start.y});
  const bool dismissed = button(icons, spec, palette).clicked;
  // Claims the full height of the card, so a message of several lines pushes down what follows.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({right - start.x, bottom - start.y});
  ImGui::PopID();
  return dismissed;
}

} // namespace tavlio::gui
