/*
 * Draws a bare home screen: a heading, then the notice in muted text below it when one is set. It
 * returns None in every frame.
 */
#include "gui/home.h"

#include "i18n.h"

#include <imgui.h>

namespace tavlio::gui {

HomeAction home_screen(Settings&, HomeState& home, app::IconCache&, std::optional<std::string>&,
                       const Palette& palette) {
  ImGui::SetCursorPos({24, 20});
  ImGui::PushFont(font(TextStyle::Heading));
  ImGui::TextColored(to_imvec4(palette.text), "Tavlio");
  ImGui::PopFont();
  if (home.notice) {
    ImGui::SetCursorPosX(24);
    ImGui::TextColored(to_imvec4(palette.text_muted), "%s", home.notice->c_str());
  }
  return home_action::None{};
}

} // namespace tavlio::gui
