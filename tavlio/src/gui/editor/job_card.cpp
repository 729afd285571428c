/*
 * Draws the cards at the toolkit's cursor: texts are measured first and the parts then placed by
 * hand, with only the buttons and the wrapped message going through kit widgets. Each card
 * remembers where it began, moves the cursor from part to part, then returns to the start and
 * submits one Dummy over its whole area, so the layout goes on below it. Clicks reach the caller
 * through a flag or the returned choice, and nothing is kept between frames.
 */
#include "gui/editor/job_card.h"

#include "gui/kit/widgets.h"
#include "i18n/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavlio::gui {

// Rounded, not cut off: 0.426 gives "43%", and 1.2 gives "120%".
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
  // Each text centred on the row, on the pixel grid.
  auto top = [&](const Galley& g) { return std::floor(start.y + (row - g.extent.y) / 2 + 0.5f); };
  paint_galley(painter, title, {std::floor(start.x + 0.5f), top(title)}, palette.text);
  paint_galley(painter, percent, {std::floor(start.x + title.extent.x + gap + 0.5f), top(percent)},
               palette.text_faint);
  // The button at the right end of the row, as wide as its text (the kit's
  // size 0: "sans-medium" 11.5 with 8 points of padding each side).
  const Galley cancel_text = layout_text(cancel, FontId{FontFamily::SansMedium, 11.5f});
  // Must equal the width the kit gives the button, or it misses the right edge: a text 40 wide
  // makes 56.
  const float button_width = cancel_text.extent.x + 2 * 8;
  // In a row too narrow for it the button starts at the left edge, not before it.
  ImGui::SetCursorScreenPos({std::max(start.x, right - button_width), start.y});
  // Only ever set here; clearing the flag is left to the caller.
  if (button(icons, spec, palette).clicked) cancel_pressed = true;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({right - start.x, row});
  ImGui::PopID();
}

FailureChoice job_failure_card(std::string_view message, bool try_again, IconCache& icons,
                               const Palette& palette) {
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
  // Room for the icon at the left and 8 points before the button; a narrow panel still leaves the
  // message 40 points to wrap in.
  const float text_left = start.x + 22, text_w = std::max(right - button_w - 8 - text_left, 40.0f);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  tavlio::gui::paint_icon(icons, painter, 41, {start.x, start.y + 4}, {start.x + 16, start.y + 20},
                          to_imu32(palette.warning_text));
  ImGui::SetCursorScreenPos({text_left, start.y + 4});
  wrapped_label(message, font, text_w, palette.text);
  // A one-line message still makes the card as high as its 24-point row.
  float bottom = std::max(ImGui::GetItemRectMax().y, start.y + 24);
  FailureChoice choice = FailureChoice::None;
  if (try_again) {
    ButtonSpec again;
    again.label = tr("Try again");
    again.kind = ButtonKind::Secondary;
    again.size = 0;
    again.icon = 40;
    ImGui::SetCursorScreenPos({text_left, bottom + 8});
    if (button(icons, again, palette).clicked) choice = FailureChoice::TryAgain;
    // Read straight after the button, since the toolkit reports the rectangle of the last item
    // only.
    bottom = ImGui::GetItemRectMax().y;
  }
  ImGui::SetCursorScreenPos({right - button_w, start.y});
  if (button(icons, spec, palette).clicked) choice = FailureChoice::Dismiss;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({right - start.x, bottom - start.y});
  ImGui::PopID();
  return choice;
}

} // namespace tavlio::gui
