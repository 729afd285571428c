#include "gui/editor/editor.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace tavlio::gui {
namespace {

// A bare toolkit context: one frame at a time with S held down.
struct Toolkit {
  Toolkit() {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(400, 300);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~Toolkit() { ImGui::DestroyContext(context); }
  // Draws one frame with S down (when asked) and a text field (when asked),
  // and gives the keys the editor read in it.
  EditorKeys frame(bool s_down, bool with_field) {
    ImGui::GetIO().KeysDown['S'] = s_down;
    ImGui::NewFrame();
    ImGui::Begin("w");
    if (with_field) {
      if (!focused) ImGui::SetKeyboardFocusHere();
      focused = true;
      ImGui::InputText("name", text, sizeof text);
    }
    ImGui::End();
    EditorKeys keys = read_editor_keys();
    ImGui::Render();
    return keys;
  }
  ImGuiContext* context = ImGui::CreateContext();
  char text[32] = "";
  bool focused = false;
};

TEST(EditorKeys, NoShortcutWhileATextFieldHasFocus) {
  Toolkit toolkit;
  toolkit.frame(false, false);
  EXPECT_EQ(toolkit.frame(true, false).s, 1) << "S splits without a text field";
  toolkit.frame(false, false);
  toolkit.frame(false, true);
  toolkit.frame(false, true);
  EXPECT_EQ(toolkit.frame(true, true).s, 0) << "typing s into a field does not split";
}

} // namespace
} // namespace tavlio::gui
