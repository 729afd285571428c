#include "headless.h"

namespace tavlio::gui::testing {

ImTextureID fake_texture(const uint8_t*, uint32_t, uint32_t) {
  return reinterpret_cast<ImTextureID>(intptr_t(1));
}

Headless::Headless(Lang lang, float width, float height)
    : context_(ImGui::CreateContext()), icons_([this](const tavlio::gui::IconMask&, const std::string&) {
        // Counting first gives the handles 1, 2 and so on, never null. The counter is declared
        // after the cache, so this must not run while the cache is being constructed.
        ++uploads_;
        return reinterpret_cast<ImTextureID>(intptr_t(uploads_));
      }) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = context_->IO;
  io.IniFilename = nullptr;
  io.DisplaySize = {width, height};
  io.DeltaTime = 1.0f / 60;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.KeyMap[ImGuiKey_Tab] = kTab;
  io.KeyMap[ImGuiKey_LeftArrow] = kLeft;
  io.KeyMap[ImGuiKey_RightArrow] = kRight;
  io.KeyMap[ImGuiKey_UpArrow] = kUp;
  io.KeyMap[ImGuiKey_DownArrow] = kDown;
  io.KeyMap[ImGuiKey_Space] = kSpace;
  io.KeyMap[ImGuiKey_Enter] = kEnter;
  io.KeyMap[ImGuiKey_Escape] = kEscape;
  set_texture_uploader(fake_texture);
  Settings settings;
  settings.lang = lang;
  settings.theme = Theme::Dark;
  apply_style(context_, settings, false);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Fetching the pixels builds the font atlas, which NewFrame requires; the pixels themselves are
  // not used.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
}

Headless::~Headless() {
  forget_fonts(context_);
  ImGui::DestroyContext(context_);
}

void Headless::frame(const std::function<void()>& draw) {
  // Several instances can be alive at once, so each frame selects its own context.
  ImGui::SetCurrentContext(context_);
  if (refresh_fonts()) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  }
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io().DisplaySize);
  ImGui::Begin("test", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  draw();
  ImGui::End();
  ImGui::Render();
}

// Runs draw twice, so results stored by it are those of the release frame.
void Headless::keys(std::initializer_list<Key> keys, const std::function<void()>& draw) {
  for (Key k : keys)
    io().KeysDown[k] = true;
  frame(draw);
  for (Key k : keys)
    io().KeysDown[k] = false;
  frame(draw);
}

} // namespace tavlio::gui::testing
