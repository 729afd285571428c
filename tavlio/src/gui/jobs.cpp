#include "gui/jobs.h"

#include "denoise.h"
#include "i18n.h"
#include "log.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

namespace tavlio::gui {

namespace {

// The owner of cancelled jobs that still run: it joins each once it has
// ended, so no thread is ever left unjoined, and at exit it cancels and
// joins the rest (a job may then stop early).
class CancelledJobs {
public:
  ~CancelledJobs() {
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
    std::vector<base::Task<void>> ended;
    {
      std::lock_guard held(lock_);
      tasks_.push_back(std::move(task));
      ended = take_ended();
    }
  }
  size_t running() {
    std::vector<base::Task<void>> ended;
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

CancelledJobs& cancelled_jobs() {
  static CancelledJobs jobs;
  return jobs;
}

} // namespace

JobReceiver& JobReceiver::operator=(JobReceiver&& other) noexcept {
  if (this != &other) {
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
    cancelled_jobs().add(std::move(task_));
  }
  task_ = {};
}

size_t running_cancelled_jobs() { return cancelled_jobs().running(); }

Job start_job(base::ThreadName name, std::string_view label, std::shared_ptr<const Recording> recording,
              JobWork work) {
  auto progress = std::make_shared<JobProgress>();
  auto channel = std::make_shared<JobChannel>(1);
  std::string text(tr(label));
  base::Task<void> task(name, std::string(name.c_str()),
                        [channel, progress, recording = std::move(recording),
                         work = std::move(work)](base::TaskControl& control) mutable {
                          JobOutcome outcome = work(*recording, *progress, control);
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

std::string job_percent(float progress) { return fmt::format("{:.0f}%", double(progress) * 100.0); }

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
  paint_galley(painter, title, {start.x, start.y + (row - title.extent.y) / 2}, palette.text);
  paint_galley(painter, percent, {start.x + title.extent.x + gap, start.y + (row - percent.extent.y) / 2},
               palette.text_faint);
  // The button at the right end of the row, as wide as its text (the kit's
  // size 0: "sans-medium" 11.5 with 8 points of padding each side).
  const Galley cancel_text = layout_text(cancel, FontId{FontFamily::SansMedium, 11.5f});
  const float button_width = cancel_text.extent.x + 2 * 8;
  ImGui::SetCursorScreenPos({std::max(start.x, right - button_width), start.y});
  if (button(icons, spec, palette).clicked) cancel_pressed = true;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({right - start.x, row});
  ImGui::PopID();
}

} // namespace tavlio::gui
