// The update check, the web addresses of the user guide, and opening links
// in the browser.
#pragma once

#include "i18n/i18n.h"
#include "model/settings.h"
#include "threads.h"

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio::gui {

inline constexpr std::string_view running_version = "1.1.0";
// The scheme and host of the web site every address here is built on.
inline constexpr std::string_view site_address = "https://tavlio.app";
// An automatic check runs at most once in this many seconds.
inline constexpr uint64_t check_interval_secs = 86'400;

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.2.3", "2" (2.0.0), " +1.2 " (1.2.0); nothing for anything else.
std::optional<Version> parse_version(std::string_view text);

// The reply document: {"version": "…"}.
std::string latest_document_url();

// The body of a check: TAVLIO_QA_LATEST when set, otherwise the reply document
// fetched with the system's curl. Nothing on every failure (no curl, a
// failed request, a document without a readable version). When `cancel`
// turns true, curl is stopped and nothing is returned.
std::optional<std::string> check_latest_version(const std::atomic<bool>* cancel = nullptr);

// The receiving end of one running check. Dropping it stops the check (curl
// is ended) and joins its thread.
class UpdateReceiver {
public:
  ~UpdateReceiver();
  UpdateReceiver(const UpdateReceiver&) = delete;
  UpdateReceiver& operator=(const UpdateReceiver&) = delete;

  // Nothing while the check runs; then once its answer, a version or
  // nothing (failed).
  std::optional<std::optional<std::string>> try_receive();

private:
  struct Shared;
  UpdateReceiver();
  std::shared_ptr<Shared> shared_;
  base::Task<void> task_;
  friend void start_update_check(std::unique_ptr<UpdateReceiver>& slot);
};

// Starts a check on a thread of its own and puts its receiver into the slot;
// the receiver there before is dropped, so its answer is never seen.
void start_update_check(std::unique_ptr<UpdateReceiver>& slot);

// A check started by hand in the settings window, as the App keeps it.
enum class UpdateStatus : uint8_t { Idle, Checking, UpToDate, Failed };

// What the start of the windowed program does with the stored update state.
struct StartupUpdate {
  std::optional<std::string> whats_new; // the pending "What's new" notice
  bool start_check = false;
};

// The start-up rules: with a test script and no TAVLIO_QA_LATEST nothing
// changes; otherwise an upgrade since the last start gives the notice,
// "seen" becomes the running version, and a check is due when the last
// one that delivered a version is at least a day old (never when packaged).
StartupUpdate update_at_start(tavlio::State& state, bool test_script, bool qa_latest_set, bool packaged,
                              uint64_t now);

// The frame loop's handling of a check's answer (a version, or nothing for
// a failed or lost check). Gives whether the settings must be saved.
bool apply_update_answer(tavlio::State& state, UpdateStatus& status,
                         const std::optional<std::string>& version, uint64_t now);

struct Badge {
  enum class Kind { Update, WhatsNew };
  Kind kind = Kind::Update;
  std::string version;
  bool operator==(const Badge&) const = default;
};

// `Update` when the stored latest version is newer than this one, else
// `WhatsNew` while the notice is pending, else nothing.
std::optional<Badge> update_badge(const tavlio::State& state, const std::optional<std::string>& whats_new);

// The user guide in the current interface language (or the given one).
std::string help_url();
std::string help_url(tavlio::Lang lang);

// The release notes: "#update", or with `whats_new_notes` "#whats-new",
// which also clears the pending notice.
std::string update_notes_url(std::optional<std::string>& whats_new, bool whats_new_notes);

// Whether this is a packaged install: only inside a Flatpak (FLATPAK_ID or
// /.flatpak-info). Worked out once per process.
bool is_packaged();
// The rule itself.
bool is_packaged_in(const char* flatpak_id, bool flatpak_info_exists);

// Widgets queue the web addresses they open; the frame loop hands them to
// xdg-open once per frame, in order. Only http and https addresses open;
// every failure is logged as "open {}: {}" under "tavlio::update".
void queue_link(std::string url);
void open_queued_links();

} // namespace tavlio::gui
