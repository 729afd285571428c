#include "gui/app.h"
#include "gui/editor/editor_panels.h"
#include "gui/editor/logic/job_runs.h"
#include "gui/home/home.h"
#include "gui/home/settings_window.h"
#include "gui/kit/kit.h"
#include "gui/kit/logic/appicon.h"
#include "gui/session/window_picker.h"
#include "gui/session_app.h"
#include "i18n/i18n.h"
#include "log.h"
#include "numbers.h"
#include "ops.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/shell.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <new>

namespace tavlio::gui {

namespace fs = std::filesystem;

namespace {
auto log() { return base::logger("tavlio::gui"); }
} // namespace

uint64_t wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? uint64_t(seconds) : 0;
}

void apply_hotkey(App& app) { platform::apply_hotkey(app.hotkey, app.settings.hotkey, request_repaint); }

std::unique_ptr<App> App::create(ImGuiContext* context, Window& window, Settings settings,
                                 std::optional<fs::path> open, std::optional<std::string> qa_text) {
  std::unique_ptr<App> app(new App());
  app->context = context;
  app->window = &window;
  app->settings = std::move(settings);
  Settings& s = app->settings;

  // The desktop's scheme comes later; until then the system theme is light.
  app->palette = &apply_style(context, s, false, nullptr, std::nullopt);
  app->ask_system_theme();

  // The update bookkeeping: with a test script it stays as read unless
  // the script names the latest version itself.
  const bool qa_latest = std::getenv("TAVLIO_QA_LATEST") != nullptr;
  const auto start = tavlio::gui::update_at_start(s.update, qa_text.has_value(), qa_latest,
                                                  tavlio::gui::is_packaged(), wall_clock_seconds());
  app->whats_new = start.whats_new;
  if (start.start_check) tavlio::gui::start_update_check(app->update_rx);

  save_settings(s);

  // The library loader lives as long as the App, which joins it.
  auto [loader, cache] = LibraryLoader::start(request_repaint, gl_card_texture);
  app->library_loader_ = std::move(loader);
  app->home.thumbnails = std::move(cache);
  request_home_refresh(app->home, s);

  app->applied_lang = s.lang;
  app->applied_theme = s.theme;
  app->qa =
      tavlio::qa::QaScript::from_argument(qa_text ? std::optional<std::string_view>(*qa_text) : std::nullopt);
  app->screen = screen::Home{};
  app->home.picker_parts = window_picker_parts(gl_card_texture);
  apply_hotkey(*app);

  // The panels around the editor's preview.
  app->editor_panels = make_editor_panels();
  // The editor opens a recording named on the command line.
  if (open) open_recording(*app, *open);
  return app;
}

App::~App() = default;

void App::ask_system_theme() {
  if (settings.theme != Theme::System || theme_query.started()) return;
  theme_query = base::Task<std::optional<SystemTheme>>("system-theme", [] { return system_theme(); });
}

void App::raw_input_hook(RawInput& input) {
  // The desktop answered: its scheme is the palette while the setting follows it.
  bool theme_answered = false;
  if (theme_query.finished()) {
    auto answer = theme_query.join();
    system_theme_known = answer ? *answer : std::nullopt;
    theme_query = {};
    theme_answered = settings.theme == Theme::System;
  }
  // A changed language or theme (and the hotkey with them) is applied
  // between frames, where the font atlas may be rebuilt.
  if (theme_answered || settings.lang != applied_lang || settings.theme != applied_theme) {
    if (settings.theme != applied_theme) ask_system_theme();
    set_current_language(settings.lang.value_or(system_language()));
    bool rebuilt = false;
    palette = &apply_style(context, settings, all_fonts, &rebuilt, system_theme_known);
    input.fonts_rebuilt |= rebuilt;
    applied_lang = settings.lang;
    applied_theme = settings.theme;
    apply_hotkey(*this);
  }
  // Every language's own name in its own script, once the settings window
  // has been opened.
  if (home.settings_open && !all_fonts) {
    all_fonts = true;
    input.fonts_rebuilt |= install_fonts(context, settings.lang.value_or(system_language()), true);
  }
  if (!qa.active()) return;
  input.focused = true;
  input.events = tavlio::qa::take_frame_input(qa);
  input.frame_seconds = 1.0f / 60;
}

void App::update(Window& w, const RawInput& input) {
  window = &w;
  ++frame_count;
  retired_view.reset();
  std::erase_if(closing, [](const std::shared_ptr<std::latch>& done) { return done->try_wait(); });
  const uint64_t now = wall_clock_seconds();

  if (update_rx) {
    if (auto answer = update_rx->try_receive()) {
      log()->debug("update check answered: {}", answer->value_or("no version"));
      if (tavlio::gui::apply_update_answer(settings.update, update_status, *answer, now))
        save_settings(settings);
      update_rx.reset();
    }
  }
  if (update_rx) w.request_repaint_after(std::chrono::milliseconds(500));

  hotkey_pressed = false;
  if (hotkey) hotkey_pressed = platform::hotkey_pressed(hotkey->take_events());
  if (hotkey_pressed) log()->debug("global hotkey pressed");

  // The screen fills the whole window, in a panel without margin or fill.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##screen", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar(3);
  // What came back from the tasks: a recording opened, the home lists.
  drew_while_opening |= opening.has_value();
  drew_while_listing |= home.refresh_task.started();
  poll_opening();
  poll_home_refresh(home);
  // One branch per screen.
  std::visit(
      [&](auto& shown) {
        using S = std::decay_t<decltype(shown)>;
        if constexpr (std::is_same_v<S, screen::Home>) update_home();
        if constexpr (std::is_same_v<S, SessionState>) update_session(*this, shown);
        if constexpr (std::is_same_v<S, AreaSelectState>) update_area_select(*this, shown);
        if constexpr (std::is_same_v<S, screen::Editor>) update_editor(*shown.editor);
      },
      screen);
  ImGui::End();
  if (opening) draw_opening();

  // The settings window over the home screen (and the editor).
  if (home.settings_open &&
      (std::holds_alternative<screen::Home>(screen) || std::holds_alternative<screen::Editor>(screen)))
    settings_window(settings, home, icons, *palette, UpdateCheck{update_rx, whats_new, update_status},
                    request_repaint);

  tavlio::gui::open_queued_links();

  if (!qa.active()) return;
  // A script keeps frames coming without user input.
  w.request_repaint_after(std::chrono::milliseconds(0));
  // The texts cut short this frame, named after a picture of the frame
  // before: a still screen draws the same texts in both.
  const std::vector<std::string> cut = take_cut_texts();
  for (const auto& shot : input.screenshots) {
    tavlio::qa::finish_shot(qa, shot.name, shot.width, shot.height, shot.rgba, shot.error);
    for (const std::string& text : cut)
      qa.say("qa: cut " + text);
  }
  qa.busy = update_rx || opening || home.refresh_task.started() ||
            (export_dialog && std::holds_alternative<export_stage::Exporting>(export_dialog->stage));
  if (!qa.until.empty()) qa.state_holds = qa_state(qa.until);
  const tavlio::qa::QaTick tick = tavlio::qa::next_step(qa, frame_count);
  if (std::holds_alternative<tavlio::qa::QaClose>(tick)) {
    w.send(window_command::Close{});
  } else if (const auto* run = std::get_if<tavlio::qa::QaRun>(&tick)) {
    run_qa_step(run->step, tavlio::qa::perform_step(qa, run->step));
  }
}

void App::update_home() {
  HomeAction action = home_screen(settings, home, *palette, icons, whats_new);
  if (hotkey_pressed) action = record_action(home, settings);
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, home_action::None>) {
        } else if constexpr (std::is_same_v<A, home_action::Record>) {
          begin_session(*this, std::move(a.request));
        } else if constexpr (std::is_same_v<A, home_action::ChooseArea>) {
          choose_area(*this, a.monitor);
        } else if constexpr (std::is_same_v<A, home_action::PickWindow>) {
          refresh_window_picker(home, gl_card_texture);
        } else if constexpr (std::is_same_v<A, home_action::Open>) {
          open_recording(*this, a.folder);
        }
      },
      action);
}

void App::update_editor(gui::Editor& editor) {
  // The hotkey starts a recording from the editor too (begin_session saves the edit).
  if (hotkey_pressed) {
    HomeAction action = record_action(home, settings);
    if (auto* start = std::get_if<home_action::Record>(&action)) {
      begin_session(*this, std::move(start->request));
      return;
    }
  }
  EditorContext context;
  context.palette = palette;
  context.icons = &icons;
  context.gpu = true; // the window draws with OpenGL
  context.pixels_per_point = window->pixels_per_point();
  context.repaint = [w = window](std::chrono::milliseconds after) { w->request_repaint_after(after); };
  context.crosshair = [w = window] { w->set_cursor(CursorShape::Crosshair); };
  context.panels = &editor_panels;
  switch (editor_screen(editor, context)) {
  case EditorExit::Stay:
    break;
  case EditorExit::Back:
    // Saved and closed on a task; nothing of the editor is touched after this.
    close_editor();
    screen = screen::Home{};
    request_home_refresh(home, settings);
    drew_while_listing = false;
    return;
  case EditorExit::Export:
    export_dialog.emplace(export_threads);
    break;
  }
  if (!export_dialog) return;
  set_export_repaint_hook(context.repaint);
  if (export_dialog_layer(*export_dialog, settings, editor.recording, editor.edit, icons, *palette))
    export_dialog.reset();
}

namespace {

// The script's job names, as the editor's commands.
void run_qa_job(gui::Editor& editor, tavlio::qa::action::JobName job) {
  using J = tavlio::qa::action::JobName;
  switch (job) {
  case J::Scan:
    return apply_action(editor, {EditorAction::FindSensitive{}});
  case J::Faces:
    return apply_action(editor, {EditorAction::FindFace{}});
  case J::Denoise:
    return apply_action(editor, {EditorAction::RemoveNoise{}});
  case J::Captions:
    return apply_action(editor, {EditorAction::MakeCaptions{}});
  case J::Silences:
    return apply_action(editor, {EditorAction::CutSilences{}});
  case J::Fillers:
    return apply_action(editor, {EditorAction::CutFillerWords{}});
  }
}

} // namespace

gui::Editor* App::open_editor() {
  auto* shown = std::get_if<screen::Editor>(&screen);
  return shown ? shown->editor.get() : nullptr;
}

void App::close_editor() {
  auto* shown = std::get_if<screen::Editor>(&screen);
  if (!shown || !shown->editor) return;
  auto done = std::make_shared<std::latch>(1);
  closing.push_back(done);
  retired_view = gui::close_editor(std::move(shown->editor), jobs, std::move(done));
}

void App::start_opening(const fs::path& folder) {
  cancel_opening();
  drew_while_opening = false;
  OpenOptions options;
  Opening next;
  next.folder = folder;
  next.task = base::Task<base::Result<LoadedRecording>>(
      "editor-open", "open recording",
      [folder, config = options.config_folder, wait_for = closing](base::TaskControl& control) {
        // An editor of this folder that is closing writes its edit and lets
        // its lock go first.
        for (const auto& done : wait_for)
          done->wait();
        // Memory that runs out here is the task's "not enough memory".
        return load_for_editor(folder, config, true, &control);
      });
  opening = std::move(next);
}

void App::cancel_opening() {
  if (!opening) return;
  opening->task.cancel();
  // Joined off the frame: the events of a long recording may still load.
  jobs.keep(base::Task<void>("editor-open-end",
                             [task = std::move(opening->task)]() mutable { (void)task.join(); }));
  opening.reset();
}

void App::poll_opening() {
  if (!opening || !opening->task.finished()) return;
  const fs::path folder = opening->folder;
  auto loaded = opening->task.join();
  opening.reset();
  if (!loaded) {
    base::logger("tavlio::gui::editor")->warn("open {}: {}", folder.string(), loaded.error().line());
    home.notice = open_failure_notice(folder, loaded.error());
    return;
  }
  OpenOptions options;
  options.jobs = &jobs;
  std::unique_ptr<gui::Editor> editor;
  try {
    editor = make_editor(std::move(*loaded), options);
  } catch (const std::bad_alloc&) {
    // Memory ran out while the editor was being made: the home screen says so.
    home.notice = open_failure_notice(folder, base::Error("not enough memory"));
    return;
  }
  editor->clock = [clock = &this->clock] { return (*clock)->now(); };
  // The previous screen (another editor among them) goes first.
  close_editor();
  screen = screen::Home{};
  screen = screen::Editor{std::move(editor)};
}

void App::draw_opening() {
  modal_window("opening", *palette, 320, [&] {
    ImGui::TextUnformatted(one_line_text(lossy_text(opening->folder.stem().string())).c_str());
    ImGui::TextDisabled("%s", std::string(tr("Loading…")).c_str());
    ButtonSpec cancel;
    cancel.label = tr("Cancel");
    cancel.shortcut = "Esc";
    if (button(icons, cancel, *palette).clicked || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
      cancel_opening();
  });
  // The loader wakes the loop when it ends; the card needs no other frame.
}

void App::run_qa_step(const std::string& step, const tavlio::qa::QaAction& action) {
  namespace qa_action = tavlio::qa::action;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, qa_action::None>) {
        } else if constexpr (std::is_same_v<A, qa_action::Close>) {
          window->send(window_command::Close{});
        } else if constexpr (std::is_same_v<A, qa_action::Shot>) {
          window->send(window_command::Screenshot{a.file});
        } else if constexpr (std::is_same_v<A, qa_action::Home>) {
          leave_session_window(*this);
          close_editor();
          cancel_opening();
          screen = screen::Home{};
          // As Back does it.
          request_home_refresh(home, settings);
          drew_while_listing = false;
        } else if constexpr (std::is_same_v<A, qa_action::Export>) {
          if (open_editor())
            export_dialog.emplace(export_threads);
          else
            qa.say(fmt::format("qa: {} needs an open recording", step));
        } else if constexpr (std::is_same_v<A, qa_action::Windows>) {
          refresh_window_picker(home, gl_card_texture);
        } else if constexpr (std::is_same_v<A, qa_action::Settings>) {
          home.settings_open = true;
        } else if constexpr (std::is_same_v<A, qa_action::Open>) {
          leave_session_window(*this);
          open_recording(*this, a.folder);
        } else if constexpr (std::is_same_v<A, qa_action::Seek>) {
          if (gui::Editor* editor = open_editor(); editor && a.micros) seek_to(*editor, *a.micros);
        } else if constexpr (std::is_same_v<A, qa_action::Lang>) {
          settings.lang = language_from_tag(a.tag);
        } else if constexpr (std::is_same_v<A, qa_action::Theme>) {
          settings.theme = a.theme == qa_action::ThemeChoice::Dark ? Theme::Dark : Theme::Light;
        } else if constexpr (std::is_same_v<A, qa_action::Reveal>) {
          platform::reveal_path(a.path);
        } else if constexpr (std::is_same_v<A, qa_action::Source>) {
          home.source = a.source == qa_action::SourceChoice::Area     ? RecordSource::Area
                        : a.source == qa_action::SourceChoice::Window ? RecordSource::Window
                                                                      : RecordSource::Screen;
        } else if constexpr (std::is_same_v<A, qa_action::Tab>) {
          if (gui::Editor* editor = open_editor(); editor && a.tab) editor->tab = InspectorTab(*a.tab);
        } else if constexpr (std::is_same_v<A, qa_action::Job>) {
          if (gui::Editor* editor = open_editor(); editor && a.job) run_qa_job(*editor, *a.job);
        } else if constexpr (std::is_same_v<A, qa_action::Bar>) {
          start_bar_preview(*this, a.mic, a.system);
        } else if constexpr (std::is_same_v<A, qa_action::Clock>) {
          if (clock != &held_clock) {
            held_clock.set(clock->now());
            clock = &held_clock;
          }
          held_clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(a.advance_seconds)));
        }
      },
      action);
}

std::optional<bool> App::qa_state(const std::string& name) {
  // The home screen with its list shown: every card's picture answered, no
  // folder chooser open.
  if (name == "home")
    return std::holds_alternative<screen::Home>(screen) && !home.folder_dialog && !opening &&
           !home.refresh_task.started() && home.thumbnails.waiting() == 0;
  // The editor at rest: the playhead's picture drawn, no seek or job under
  // way, no chooser open.
  if (name == "editor") {
    const gui::Editor* editor = open_editor();
    // Another recording on its way replaces this editor.
    if (!editor || opening || !editor->have_frame || editor->needs_frame || editor->job ||
        editor->image_dialog)
      return false;
    if (!editor->player) return true;
    const PlayerShared& player = *editor->player;
    return player.answered.load() == player.asked.load() && player.picture.empty();
  }
  // Work the window waits for off its frame thread: a frame was drawn
  // while a recording was being opened (since the last open), while the
  // home lists were being made (since the last return home). They stay
  // true once seen, so a slow machine cannot miss them.
  if (name == "drew-while-opening") return drew_while_opening;
  // The home screen listing exactly N recordings (a folder still being
  // read is not among them).
  if (name.rfind("cards=", 0) == 0) {
    const auto count = base::parse_decimal<size_t>(std::string_view(name).substr(6));
    if (!count) return std::nullopt;
    return std::holds_alternative<screen::Home>(screen) && home.recordings.size() == *count;
  }
  if (name == "drew-while-listing") return drew_while_listing;
  // A recording's countdown on screen, its window as large as the monitor.
  if (name == "countdown") {
    const auto* session = std::get_if<SessionState>(&screen);
    if (!session || !std::holds_alternative<Countdown>(session->phase)) return false;
    const auto inner = window->inner_rect();
    const auto monitor = window->monitor_size();
    return inner && monitor && inner->width == monitor->width && inner->height == monitor->height;
  }
  return std::nullopt;
}

std::array<float, 4> App::clear_color() const {
  if (session_shows_desktop(*this)) return {0, 0, 0, 0};
  const Rgba fill = palette ? palette->page_fill : Rgba{};
  return {fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f, fill.a / 255.0f};
}

void App::on_exit() {
  // What is the user's first: the edit, the settings, a recording under way.
  if (gui::Editor* editor = open_editor()) save_and_wait(*editor);
  save_settings(settings);
  end_session_at_exit(*this);
  // From here on only threads are joined. One stuck where its cancel check
  // does not reach (a read that never returns) is left to the process's end.
  if (exit_deadline) exit_deadline->arm(kExitPatience, 0);
  // A running export is cancelled and waited for, so it leaves no partial file.
  export_threads.stop();
  platform::stop_clipboard();
}

void modal_window(const char* id, const Palette& palette, float width, const std::function<void()>& content) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  // Where the window was last frame: its shadow is painted on the scrim.
  const ImVec2 last_min(storage->GetFloat(key + 1, 0), storage->GetFloat(key + 2, 0));
  const ImVec2 last_max(storage->GetFloat(key + 3, 0), storage->GetFloat(key + 4, 0));

  const std::string scrim_id = fmt::format("##scrim-{}", id);
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(scrim_id.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImDrawList* under = ImGui::GetWindowDrawList();
  under->AddRectFilled(viewport->Pos, viewport->Pos + viewport->Size, to_imu32(palette.scrim));
  if (last_max.x > last_min.x)
    paint_shadow(under, last_min, last_max, ImGui::GetStyle().WindowRounding, palette.popup_shadow);
  ImGui::End();

  ImGui::SetNextWindowPos(viewport->Pos + viewport->Size * 0.5f, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (width > 0) ImGui::SetNextWindowContentSize(ImVec2(width, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, palette.popup_border.width);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imu32(palette.control));
  ImGui::PushStyleColor(ImGuiCol_Border, to_imu32(palette.popup_border.color));
  const std::string window_id = fmt::format("##modal-{}", id);
  ImGui::Begin(window_id.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  content();
  const ImVec2 min = ImGui::GetWindowPos(), max = min + ImGui::GetWindowSize();
  storage->SetFloat(key + 1, min.x);
  storage->SetFloat(key + 2, min.y);
  storage->SetFloat(key + 3, max.x);
  storage->SetFloat(key + 4, max.y);
  ImGui::End();
}

base::Status run_gui(std::optional<fs::path> open, std::optional<std::string> qa) {
  // Outlives the App, whose threads it bounds the joining of.
  base::ExitDeadline exit_deadline;
  Settings settings = load_settings();
  set_current_language(settings.lang.value_or(system_language()));

  WindowOptions options;
  if (auto icon = draw_app_icon(256, false)) {
    brennik_core::Image rgba = brennik_core::pixmap_to_rgba(*icon);
    options.icon_size = rgba.width;
    options.icon_rgba = std::move(rgba.rgba);
  }
  base::Status shown =
      run_window(options, [&](ImGuiContext* context, Window& window) -> std::unique_ptr<WindowApp> {
        auto app = App::create(context, window, std::move(settings), std::move(open), std::move(qa));
        app->exit_deadline = &exit_deadline;
        return app;
      });
  return shown;
}

void open_recording(App& app, const std::filesystem::path& folder) { app.start_opening(folder); }

} // namespace tavlio::gui
