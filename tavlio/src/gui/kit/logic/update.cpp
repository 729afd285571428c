/*
 * Compares version numbers, fetches the latest one with curl on a background thread, and derives a
 * notice, a badge and web addresses from the stored state. start_update_check puts a receiver into
 * a slot, its thread writes the answer into Shared under the lock, and try_receive reads it there.
 * apply_update_answer then stores that answer in the State that update_badge reads. Separately,
 * queue_link collects links in a locked list until open_queued_links passes them to the desktop.
 */
#include "gui/kit/logic/update.h"
#include "text.h"

#include "json.h"
#include "log.h"
#include "numbers.h"
#include "platform/desktop/process.h"
#include "platform/desktop/shell.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace tavlio::gui {

namespace {

std::optional<uint64_t> parse_part(std::string_view part) {
  auto value = base::parse_decimal<uint64_t>(part);
  if (!value) return std::nullopt;
  return *value;
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = brennik_core::trim_white_space(text);
  uint64_t parts[3] = {0, 0, 0};
  size_t count = 0;
  for (;;) {
    size_t dot = text.find('.');
    if (count == 3) return std::nullopt;
    // Without a further dot, `dot` is npos and substr takes the whole rest.
    auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string latest_document_url() {
  return std::string(site_address) + "/tavlio/download/Tavlio-latest.json";
}

std::optional<std::string> check_latest_version(const std::atomic<bool>* cancel) {
  // An unreadable value here counts as a failed check; no request is made in its place.
  if (const char* forced = std::getenv("TAVLIO_QA_LATEST")) {
    if (parse_version(forced)) return std::string(forced);
    return std::nullopt;
  }
  auto child = tavlio::platform::Child::start({"curl", "-fsSL", "--max-time", "15", latest_document_url()});
  if (!child) return std::nullopt;
  auto result = child->finish(cancel);
  // The flag is read again because a cancelled check must give nothing even when curl had already
  // ended with status 0.
  if (result.status != 0 || (cancel != nullptr && cancel->load())) return std::nullopt;
  auto document = base::json::parse(result.out);
  if (!document || !document->is_object()) return std::nullopt;
  const base::json::Value* version = document->find("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  // Parsed only as a test: the text is passed on unchanged, and later readers parse it again.
  if (!parse_version(version->as_string())) return std::nullopt;
  return version->as_string();
}

struct UpdateReceiver::Shared {
  std::mutex lock;
  bool done = false;
  std::optional<std::string> answer;
  std::atomic<bool> cancel{false};
};

UpdateReceiver::UpdateReceiver() : shared_(std::make_shared<Shared>()) {}

UpdateReceiver::~UpdateReceiver() {
  // Set before the join, so that the wait is not for curl's 15 second limit.
  shared_->cancel.store(true);
  if (task_.started()) (void)task_.join();
}

std::optional<std::optional<std::string>> UpdateReceiver::try_receive() {
  std::lock_guard held(shared_->lock);
  // The outer optional tells whether the check has ended, the inner one whether it found a
  // version.
  if (!shared_->done) return std::nullopt;
  return shared_->answer;
}

void start_update_check(std::unique_ptr<UpdateReceiver>& slot) {
  // The old receiver goes first: its destructor cancels and joins, so two checks of one slot never
  // overlap.
  slot.reset();
  std::unique_ptr<UpdateReceiver> receiver(new UpdateReceiver());
  auto shared = receiver->shared_;
  receiver->task_ = base::Task<void>("update-check", [shared] {
    auto answer = check_latest_version(&shared->cancel);
    std::lock_guard held(shared->lock);
    shared->answer = std::move(answer);
    shared->done = true;
  });
  // No thread: the check counts as failed (a body that ran set `done`).
  if (receiver->task_.finished()) {
    std::lock_guard held(shared->lock);
    shared->done = true;
  }
  slot = std::move(receiver);
}

StartupUpdate update_at_start(tavlio::State& state, bool test_script, bool qa_latest_set, bool packaged,
                              uint64_t now) {
  StartupUpdate result;
  if (test_script && !qa_latest_set) return result;
  // A first start has no `seen` and gives no notice. The comparison has to come before `seen` is
  // overwritten below.
  if (state.seen) {
    auto seen = parse_version(*state.seen);
    auto running = parse_version(running_version);
    if (seen && running && *running > *seen) result.whats_new = std::string(running_version);
  }
  state.seen = std::string(running_version);
  // With the clock set back, now lies before checked; unsigned subtraction would wrap to a huge
  // number and make a check due, so this counts as 0 seconds.
  uint64_t since = now > state.checked ? now - state.checked : 0;
  result.start_check = !packaged && since >= check_interval_secs;
  return result;
}

bool apply_update_answer(tavlio::State& state, UpdateStatus& status,
                         const std::optional<std::string>& version, uint64_t now) {
  // `checked` keeps its old value, so a failed check does not put off the next automatic one.
  if (!version) {
    if (status == UpdateStatus::Checking) status = UpdateStatus::Failed;
    return false;
  }
  state.checked = now;
  state.latest = *version;
  // An answer that arrives while the status is not Checking leaves it alone. A newer version sets
  // Idle, as update_badge reports it from state.latest.
  if (status == UpdateStatus::Checking) {
    auto latest = parse_version(*version);
    // running_version must stay readable by parse_version, since the result is dereferenced
    // without a test.
    bool newer = latest && *latest > *parse_version(running_version);
    status = newer ? UpdateStatus::Idle : UpdateStatus::UpToDate;
  }
  return true;
}

std::optional<Badge> update_badge(const tavlio::State& state, const std::optional<std::string>& whats_new) {
  // A stored offer lapses by itself after the upgrade: a stored 1.1.0 gives no Update badge in
  // version 1.1.0.
  if (state.latest) {
    auto latest = parse_version(*state.latest);
    auto running = parse_version(running_version);
    if (latest && running && *latest > *running) return Badge{Badge::Kind::Update, *state.latest};
  }
  if (whats_new) return Badge{Badge::Kind::WhatsNew, *whats_new};
  return std::nullopt;
}

std::string help_url(tavlio::Lang lang) {
  using tavlio::Lang;
  std::string url = std::string(site_address) + "/tavlio/help";
  // Stays null for English, whose guide has no language part in its address.
  const char* code = nullptr;
  switch (lang) {
  case Lang::En:
    break;
  case Lang::Ko:
    code = "ko";
    break;
  case Lang::Ja:
    code = "ja";
    break;
  case Lang::ZhHans:
    code = "zh-Hans";
    break;
  case Lang::ZhHant:
    code = "zh-Hant";
    break;
  case Lang::De:
    code = "de";
    break;
  case Lang::Es:
    code = "es";
    break;
  case Lang::Fr:
    code = "fr";
    break;
  case Lang::It:
    code = "it";
    break;
  case Lang::Pt:
    code = "pt-BR";
    break;
  }
  if (code != nullptr) url += std::string("/") + code;
  return url;
}

std::string help_url() { return help_url(tavlio::current_language()); }

std::string update_notes_url(std::optional<std::string>& whats_new, bool whats_new_notes) {
  if (!whats_new_notes) return help_url() + "#update";
  whats_new.reset();
  return help_url() + "#whats-new";
}

bool is_packaged_in(const char* flatpak_id, bool flatpak_info_exists) {
  return (flatpak_id != nullptr && *flatpak_id != '\0') || flatpak_info_exists;
}

bool is_packaged() {
  static const bool packaged = [] {
    // With an error_code, exists gives false on failure instead of throwing.
    std::error_code ec;
    return is_packaged_in(std::getenv("FLATPAK_ID"), std::filesystem::exists("/.flatpak-info", ec));
  }();
  return packaged;
}

namespace {

std::mutex links_lock;
std::vector<std::string>& queued_links() {
  static std::vector<std::string> links;
  return links;
}

bool web_address(std::string_view url) {
  std::string head(url.substr(0, 8));
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  return head.starts_with("http://") || head.starts_with("https://");
}

} // namespace

void queue_link(std::string url) {
  std::lock_guard held(links_lock);
  queued_links().push_back(std::move(url));
}

void open_queued_links() {
  // The list is swapped out under the lock and worked through after it, so a slow opener does not
  // hold up queue_link.
  std::vector<std::string> links;
  {
    std::lock_guard held(links_lock);
    links.swap(queued_links());
  }
  for (const auto& url : links) {
    if (!web_address(url)) {
      base::logger("tavlio::update")->warn("open {}: {}", url, "not a web address");
      continue;
    }
    if (auto started = tavlio::platform::open_with_desktop(url); !started)
      base::logger("tavlio::update")->warn("open {}: {}", url, started.error().line());
  }
}

} // namespace tavlio::gui
