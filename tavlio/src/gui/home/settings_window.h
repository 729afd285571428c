// The settings window: language, appearance, the recording hotkey, the
// recordings folder, the web links and the footer with the version, the
// update check and Done. Its parts draw into the current window at the
// cursor; `settings_window` is the whole modal window as the frame loop
// shows it over the home screen and the editor.
#pragma once

#include "gui/kit/logic/file_dialog.h"
#include "gui/home/logic/home_logic.h"
#include "gui/kit/kit.h"
#include "gui/kit/logic/update.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio::gui {

// The App's update check, as the footer sees it.
struct UpdateCheck {
  std::unique_ptr<tavlio::gui::UpdateReceiver>& receiver; // the running check, if any
  std::optional<std::string>& whats_new;            // the pending what's-new notice
  tavlio::gui::UpdateStatus& status;                      // a check started by hand
};

// The title and the close button; sets `close` when that is clicked.
void settings_window_header(IconCache& icons, const Palette& palette, bool& close);
// A 150-wide label, then the row's content.
void settings_row(std::string_view label, const Palette& palette, const std::function<void()>& content);
void language_choice(std::optional<Lang>& lang, IconCache& icons, const Palette& palette);
void theme_choice(Theme& theme, const Palette& palette);
void hotkey_setting(const Palette& palette, bool& hotkey);
// The folder shown, "Change…" (one chooser at a time, into `folder_dialog`)
// and "Open folder". Without any folder chooser "Change…" says so and
// offers the path as text in `typed_folder` instead; Enter or "Use this
// folder" takes an absolute path.
void recordings_folder_setting(Settings& settings, const Palette& palette, IconCache& icons,
                               tavlio::gui::DialogSlot& folder_dialog, std::optional<std::string>& typed_folder);
void settings_links(const Palette& palette);
void link_row(const Palette& palette, std::string_view label, const std::string& address);
void about_section(IconCache& icons, const Palette& palette, bool& close, bool& version_copied,
                   UpdateCheck check, const State& update);

// The addresses of the links (the hosts are settings of the build).
inline constexpr std::string_view kFeedbackAddress = "https://feedback.tavlio.app/feedback";
std::string privacy_address();
std::string terms_address();
// ".../apps?from=tavlio&lang=de" in the current interface language.
std::string more_apps_address();

// The window, while `home.settings_open`: polls the folder chooser (the
// first chosen folder becomes the recordings folder), draws the parts,
// closes on its close button, Done or Escape, and saves the settings when
// the language, theme, hotkey switch or folder changed, rescanning the
// home lists when the folder did. `wake` asks for another frame.
void settings_window(Settings& settings, HomeState& home, IconCache& icons, const Palette& palette,
                     UpdateCheck check, const tavlio::gui::RepaintWaker& wake);

} // namespace tavlio::gui
