/*
 * Builds immediate-mode widgets on Dear ImGui: buttons, pills, toggles, sliders, dropdowns, menu
 * items, text fields and tooltips. Most widgets follow one path: reserve() takes an automatic id
 * and a rectangle, interact() registers the Tab stop and senses the pointer, and the widget then
 * paints itself through the window's draw list unless it is clipped away. Text is measured by
 * layout_text() or wrap_text() before painting, because the sizes decide the rectangle. Tab
 * orders, tooltip timing, the wished frame and the list of shortened texts live in one KitState
 * per ImGui context. Ids come from call order within a window, so widgets must be submitted in a
 * steady order from frame to frame.
 */
#include "gui/kit/kit.h"

#include <algorithm>
#include <cmath>
#include <imgui_stdlib.h>
#include <unordered_map>
#include <utility>

namespace tavlio::gui {

// The id is the number of earlier calls of this `kind` in the current window this frame, plus
// `salt`, hashed with the window's id stack. The third call of a frame has n = 2 and hashes salt +
// 2. A widget that appears or vanishes therefore shifts the ids of the ones after it in the same
// window, along with any focus or stored state tied to them.
ImGuiID next_counted_id(const char* kind, int salt) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage& storage = window->StateStorage;
  const ImGuiID frame_key = ImHashStr(kind), count_key = ImHashStr("##count", 0, frame_key);
  const int frame = ImGui::GetFrameCount();
  // The first call in a new frame restarts the count. The default of -1 matches no frame number,
  // so a window seen for the first time restarts it too.
  if (storage.GetInt(frame_key, -1) != frame) {
    storage.SetInt(frame_key, frame);
    storage.SetInt(count_key, 0);
  }
  const int n = storage.GetInt(count_key, 0);
  storage.SetInt(count_key, n + 1);
  return window->GetID(n + salt);
}

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr std::string_view kEllipsis = "…";

// The kit's automatic identity for the next widget of the window.
ImGuiID next_id() { return next_counted_id("##kit", 0x4b697400); }

enum class Sense : uint8_t { Hover, Click, Drag };

// True when the focus ring should show: the id holds the toolkit's navigation focus in this very
// window and the highlight is switched on. Id 0, which inert widgets carry, is refused first,
// since NavId is also 0 when nothing is focused.
bool keyboard_focus(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  return id != 0 && g.NavId == id && g.NavWindow == ImGui::GetCurrentWindow() && !g.NavDisableHighlight &&
         g.IO.NavVisible;
}

// What the kit keeps per toolkit context beyond the toolkit's own storage:
// the Tab orders of the top-level windows, the tooltip's hover time and
// the frame the kit wishes for. Dropped when the context ends.
struct TabEntry {
  ImGuiID id;
  ImGuiWindow* window;
  ImRect rect;
};
struct TabOrder {
  int frame = -1;
  // tab_stop() moves `drawn` into `before` at the first stop of a new frame, so `before` is a
  // complete list while `drawn` is still growing.
  std::vector<TabEntry> drawn, before; // this frame's stops so far, the last frame's
  // Set back to 0 once the stop has taken the focus, so a second widget with the same id cannot
  // take it again in that frame.
  ImGuiID target = 0;                  // the stop Tab moves to this frame
};
struct KitState {
  std::unordered_map<ImGuiID, TabOrder> tab_orders; // by top-level window
  // The widget the pointer rests on: its id, or a hash of its rectangle when it has none.
  ImGuiID tip_key = 0;
  // The last frame in which tooltip() saw that widget hovered; a gap of more than one frame
  // restarts the wait.
  int tip_frame = -1;
  float tip_hovered = 0; // seconds the pointer has rested on the tooltip's widget
  // Seconds until a frame is needed although no input arrives; the shortest request wins until
  // take_frame_wish() collects it.
  std::optional<float> frame_wish;
  // The full texts that layout_text() had to shorten, each listed once, at most 256 until
  // take_cut_texts() empties the list.
  std::vector<std::string> cut_texts;
};

std::unordered_map<ImGuiContext*, KitState>& kit_states() {
  static std::unordered_map<ImGuiContext*, KitState> states;
  return states;
}

// Finds or creates the state of the current context. The shutdown hook is added once, on creation,
// and erases the entry, so a later context allocated at the same address starts fresh instead of
// inheriting old ids. References into an unordered_map survive later insertions, so a caller may
// hold the result while other contexts are added.
KitState& kit_state() {
  ImGuiContext* context = GImGui;
  auto& states = kit_states();
  auto found = states.find(context);
  if (found != states.end()) return found->second;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = [](ImGuiContext* ended, ImGuiContextHook*) { kit_states().erase(ended); };
  ImGui::AddContextHook(context, &hook);
  return states[context];
}

// Gives `id` the keyboard focus with its ring shown. The order matters: FocusWindow() restores the
// window's own remembered focus, so SetFocusID() has to follow it, and the highlight flags come
// last because SetFocusID() may turn the highlight off. keyboard_focus() reads those flags, so the
// ring can appear in the same frame.
void move_focus(ImGuiID id, ImGuiWindow* window) {
  ImGuiContext& g = *GImGui;
  // A text field that has the keyboard lets go of it.
  if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
  ImGui::FocusWindow(window);
  ImGui::SetFocusID(id, window);
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  g.IO.NavVisible = true;
  // A text field reached this way takes the keyboard when it is drawn next.
  window->RootWindow->StateStorage.SetInt(ImHashStr("##tab-activate"), int(id));
}

// Whether Tab or Shift+Tab moved the focus to the text field `id`; asks once.
bool tabbed_to(ImGuiID id) {
  // The request sits in the root window's storage, so a field inside a child region finds what
  // move_focus() wrote there. The key text must stay the same in both functions.
  ImGuiStorage& s = ImGui::GetCurrentWindow()->RootWindow->StateStorage;
  const ImGuiID key = ImHashStr("##tab-activate");
  if (ImGuiID(s.GetInt(key, 0)) != id) return false;
  s.SetInt(key, 0);
  return true;
}

} // namespace

// Returns indices into `boxes`, line by line from the top and left to right within a line. The
// topmost box not yet placed heads a line, and each other unplaced box whose vertical middle lies
// within the head's height joins it. With A at x 100, y 0 to 30 and B at x 0, y 5 to 25, A heads
// the line, B's middle of 15 falls inside it, and the result is B, A.
std::vector<size_t> reading_order(std::span<const ImRect> boxes) {
  std::vector<size_t> by_top(boxes.size());
  for (size_t i = 0; i < by_top.size(); ++i)
    by_top[i] = i;
  // Stable, so boxes with the same corner keep the order in which they were drawn.
  std::stable_sort(by_top.begin(), by_top.end(), [&](size_t a, size_t b) {
    return boxes[a].Min.y < boxes[b].Min.y || (boxes[a].Min.y == boxes[b].Min.y && boxes[a].Min.x < boxes[b].Min.x);
  });
  std::vector<size_t> order;
  order.reserve(boxes.size());
  std::vector<bool> placed(boxes.size(), false);
  for (size_t k = 0; k < by_top.size(); ++k) {
    const size_t first = by_top[k];
    if (placed[first]) continue;
    const ImRect& head = boxes[first];
    std::vector<size_t> line;
    for (size_t j = k; j < by_top.size(); ++j) {
      const size_t i = by_top[j];
      if (placed[i]) continue;
      const float middle = boxes[i].GetCenter().y;
      // The head joins its own line without the height test, so each pass places at least one box
      // even if a rectangle is inverted.
      if (i == first || (middle >= head.Min.y && middle <= head.Max.y)) {
        line.push_back(i);
        placed[i] = true;
      }
    }
    std::stable_sort(line.begin(), line.end(), [&](size_t a, size_t b) { return boxes[a].Min.x < boxes[b].Min.x; });
    order.insert(order.end(), line.begin(), line.end());
  }
  return order;
}

namespace {

// The window right below `top` on the way up from `window`; none when the
// widget lies in `top` itself.
ImGuiWindow* child_below(ImGuiWindow* window, ImGuiWindow* top) {
  // Climbs parent by parent until the next step would be `top`. If `top` is not an ancestor the
  // climb runs out and also gives null, and read_stops() then treats the widget as lying in `top`
  // itself.
  ImGuiWindow* w = window;
  while (w && w != top && w->ParentWindow != top)
    w = w->ParentWindow;
  return w == top ? nullptr : w;
}

// The stops of `entries`, all inside `top`, in reading order: each child
// region is one block at its place, read inside the same way.
void read_stops(ImGuiWindow* top, const std::vector<const TabEntry*>& entries, std::vector<ImGuiID>& out) {
  // One item to be ordered at this level. Either `stop` is set, or `region` together with
  // `inside`.
  struct Block {
    ImRect rect;
    const TabEntry* stop = nullptr; // a widget of `top` itself
    ImGuiWindow* region = nullptr;  // or a child region and its stops
    std::vector<const TabEntry*> inside;
  };
  std::vector<Block> blocks;
  for (const TabEntry* e : entries) {
    ImGuiWindow* region = child_below(e->window, top);
    if (!region) {
      blocks.push_back({e->rect, e, nullptr, {}});
      continue;
    }
    auto same = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.region == region; });
    if (same == blocks.end()) {
      // A region is placed by its window's rectangle, not by the stops in it, so its stops stay
      // together even when widgets beside it overlap them vertically.
      blocks.push_back({region->Rect(), nullptr, region, {}});
      // push_back() may have moved the blocks, which invalidates the iterator, so it is taken
      // anew.
      same = blocks.end() - 1;
    }
    same->inside.push_back(e);
  }
  std::vector<ImRect> rects;
  for (const Block& b : blocks)
    rects.push_back(b.rect);
  // Recursion ends because each level descends into a window strictly below `top`; the widgets
  // lying in that window itself become plain stops there.
  for (size_t i : reading_order(rects)) {
    if (blocks[i].stop)
      out.push_back(blocks[i].stop->id);
    else
      read_stops(blocks[i].region, blocks[i].inside, out);
  }
}

// The stop Tab or Shift+Tab moves to this frame in the top-level window
// `root`, from the stops of the frame before; 0 for none.
ImGuiID tab_target(const std::vector<TabEntry>& before, ImGuiWindow* root) {
  ImGuiContext& g = *GImGui;
  const bool ours = g.NavWindow && g.NavWindow->RootWindow == root;
  // Tab counts only while the toolkit's navigation is in this top-level window. Ctrl is excluded
  // because Ctrl+Tab is the toolkit's window switcher.
  if (!ours || before.empty() || g.IO.KeyCtrl || !ImGui::IsKeyPressedMap(ImGuiKey_Tab, true)) return 0;
  // An id submitted twice keeps its first rectangle. A repeated id would otherwise trap Tab, since
  // the search below stops at its first occurrence.
  std::vector<const TabEntry*> entries;
  for (const TabEntry& e : before)
    if (e.id != 0 && std::none_of(entries.begin(), entries.end(), [&](const TabEntry* x) { return x->id == e.id; }))
      entries.push_back(&e);
  std::vector<ImGuiID> stops;
  read_stops(root, entries, stops);
  if (stops.empty()) return 0;
  const bool back = g.IO.KeyShift;
  // Without a ring shown nothing has the focus yet, whatever the toolkit keeps.
  const auto at = g.NavDisableHighlight ? stops.end() : std::find(stops.begin(), stops.end(), g.NavId);
  // With no current stop, Tab enters at the first one and Shift+Tab at the last.
  if (at == stops.end()) return back ? stops.back() : stops.front();
  const size_t i = size_t(at - stops.begin()), n = stops.size();
  // Wraps at both ends. With five stops, going back from index 0 gives (0 + 5 - 1) % 5 = 4; adding
  // n first keeps the unsigned arithmetic from passing below zero.
  return stops[back ? (i + n - 1) % n : (i + 1) % n];
}

} // namespace

// Registers a widget as a Tab stop and returns true if Tab moves the focus to it now. Call it for
// each focusable widget in every frame, before submitting the item itself, so that the item
// already sees the new focus. The choice is made from the previous frame's full list but carried
// out when the chosen widget comes up in this one; if it is not drawn this frame, the move is
// dropped.
bool tab_stop(ImGuiID id, const ImRect& rect) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiWindow* root = window->RootWindow;
  TabOrder& order = kit_state().tab_orders[root->ID];
  const int frame = ImGui::GetFrameCount();
  if (order.frame != frame) {
    // The first stop of the frame: the last frame's order is complete.
    order.before = std::exchange(order.drawn, {});
    order.frame = frame;
    // Worked out once per frame, at the first stop, so one key press moves the focus by one stop
    // however many widgets follow.
    order.target = tab_target(order.before, root);
  }
  order.drawn.push_back({id, window, rect});
  if (id == 0 || id != order.target) return false;
  order.target = 0;
  move_focus(id, window);
  ImGui::ScrollToBringRectIntoView(window, rect);
  return true;
}

namespace {

// Interaction with an already reserved rectangle.
Response interact(const ImRect& bb, ImGuiID id, Sense sense, bool enabled) {
  Response r;
  r.rect = bb;
  const bool active = enabled && sense != Sense::Hover;
  r.id = active ? id : 0;
  if (!active) ImGui::PushItemFlag(ImGuiItemFlags_Disabled | ImGuiItemFlags_NoNav, true);
  // Done before ItemAdd() and regardless of its result, because ItemAdd() refuses clipped items: a
  // widget scrolled out of sight stays in the Tab order and tab_stop() scrolls it into view. The
  // flag test leaves out widgets inside a surrounding disabled block.
  if (active && !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled)) tab_stop(id, bb);
  const bool shown = ImGui::ItemAdd(bb, r.id);
  if (active && shown) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed);
    r.focus = keyboard_focus(id);
  } else if (!active) {
    // Hovering is asked for explicitly here, since ButtonBehavior() is skipped; this is what lets
    // a disabled button still show its tooltip.
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  if (!active) ImGui::PopItemFlag();
  return r;
}

// Reserves width x height at the cursor and senses it.
Response reserve(ImVec2 size, Sense sense, bool enabled = true) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Taken for disabled and hover-only widgets as well, so enabling or disabling one does not
  // renumber those after it.
  const ImGuiID id = next_id();
  // Must be read before ItemSize(), which moves the cursor on to the next item.
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  return interact(bb, id, sense, enabled);
}

// Guards painting alone. Widgets test it after sensing, so ids, Tab stops and state advance even
// for clipped ones.
bool visible(const ImRect& bb) { return ImGui::GetCurrentWindow()->ClipRect.Overlaps(bb); }

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

float available_width() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }

// An infinite or NaN width means "fill the space left in the row".
float resolve_width(float width) { return std::isfinite(width) ? width : available_width(); }

// A text's top so that its line is centred on y, on the pixel grid.
float centred_top(const Galley& g, float centre_y) { return std::floor(centre_y - g.extent.y / 2 + 0.5f); }

void paint_icon_in(IconCache& icons, uint8_t icon, ImVec2 centre, float side, Rgba color) {
  if (icon == kNoIcon) return;
  tavlio::gui::paint_icon(icons, painter(), icon, {centre.x - side / 2, centre.y - side / 2},
                  {centre.x + side / 2, centre.y + side / 2}, to_imu32(color));
}

float text_width(ImFont* font, float size, std::string_view text) {
  // An empty view may have no data at all, which the toolkit reads as "up to
  // the terminating zero".
  if (text.empty()) return 0;
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// All in points: `label` is the font size and `padding` applies to the left and right side each.
struct ButtonSize {
  float height, padding, label, radius;
};
// Indexed by ButtonSpec::size, which the callers clamp to 3, so larger values use the last row.
constexpr ButtonSize kButtonSizes[4] = {{24, 8, 11.5f, 6}, {28, 10, 12, 7}, {32, 12, 12, 8}, {36, 14, 13, 9}};

} // namespace

// Replaces control characters with spaces so a label cannot break its line: "a\nb" becomes "a b".
// Other bytes from 0x80 up are left alone, which keeps multi-byte UTF-8 characters whole.
std::string one_line_text(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) {
      out[i] = ' ';
    } else if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      // A C1 control (U+0080 to U+009F): two bytes become one space.
      out.replace(i, 2, " ");
    }
  }
  return out;
}

// Measures one line and, if it is wider than `max_width`, cuts it and appends an ellipsis. The
// extent's height is the font size. With a limit of 50, an ellipsis 10 wide and characters 12
// wide, 40 remain: three characters take 36, a fourth would need 48, so three plus the ellipsis
// are kept at a width of 46.
Galley layout_text(std::string_view raw, FontId id, float max_width) {
  const std::string clean = one_line_text(raw);
  const std::string_view text = clean;
  note_text(text);
  Galley g;
  g.font = font(id);
  g.size = id.size;
  g.text = std::string(text);
  g.extent = {text_width(g.font, g.size, text), g.size};
  max_width = std::max(max_width, 1.0f);
  if (g.extent.x <= max_width) return g;
  // The longest prefix that still leaves room for the ellipsis.
  const float room = max_width - text_width(g.font, g.size, kEllipsis);
  const char* s = text.data();
  const char* end = s + text.size();
  const char* cut = s;
  // If the ellipsis alone exceeds the limit, the room is negative and no character fits. The
  // result is then just the ellipsis, which can be wider than `max_width`.
  float width = 0;
  while (cut < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, cut, end);
    if (n <= 0) break;
    // Advances are stored for the size the font was loaded at, so they are scaled to the size
    // asked for.
    const float advance = g.font->GetCharAdvance(ImWchar(c)) * (g.size / g.font->FontSize);
    if (width + advance > room) break;
    width += advance;
    cut += n;
  }
  g.text = std::string(s, cut) + std::string(kEllipsis);
  // Measured again with the ellipsis, because callers centre and right-align by this width.
  g.extent.x = text_width(g.font, g.size, g.text);
  if (GImGui) {
    // Stores the cleaned full text, not the shortened one. The search is linear, which the cap of
    // 256 entries keeps bounded.
    std::vector<std::string>& cut_texts = kit_state().cut_texts;
    if (std::find(cut_texts.begin(), cut_texts.end(), clean) == cut_texts.end() && cut_texts.size() < 256)
      cut_texts.push_back(clean);
  }
  return g;
}

std::vector<std::string> take_cut_texts() { return GImGui ? std::exchange(kit_state().cut_texts, {}) : std::vector<std::string>{}; }

std::optional<float> take_frame_wish() { return GImGui ? std::exchange(kit_state().frame_wish, std::nullopt) : std::nullopt; }

namespace {

// Whether a line may break right before `c` with no space before it:
// Chinese and Japanese break between characters, Korean only at spaces,
// and closing marks stay on the line of the text they follow.
bool breaks_before(char32_t c) {
  // The CJK blocks: punctuation, kana, ideographs, full-width forms (not
  // the typographic quotes of other scripts, "l’image").
  const bool cjk = (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xF900 && c <= 0xFAFF) ||
                   (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF);
  // U+3130 to U+318F are Korean letters inside the wider range, so they are taken out again; the
  // Hangul syllables from U+AC00 on lie outside the ranges above anyway.
  if (!cjk || (c >= 0x3130 && c <= 0x318F)) return false;
  static constexpr char32_t kNoStart[] = {0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF09, 0x300D, 0x300F, 0xFF01,
                                          0xFF1F, 0x30FC, 0xFF1A, 0xFF1B, 0x2026, 0x201D, 0x3009, 0x300B};
  return std::find(std::begin(kNoStart), std::end(kNoStart), c) == std::end(kNoStart);
}

} // namespace

// Paints wrapped text with the whole block centred on `centre_y` and returns the block's height.
// Three lines at size 12 have a pitch of round(14.4) = 14 and a height of 2 * 14 + 12 = 40, so the
// first starts 20 above the centre.
float paint_label_lines(ImDrawList* d, std::string_view text, FontId id, float width, float left, float centre_y,
                        Rgba color) {
  const std::vector<TextLine> lines = wrap_text(text, id, width);
  const float pitch = std::round(id.size * 1.2f);
  // wrap_text() returns at least one line even for empty text, so size() - 1 does not wrap around.
  const float height = pitch * float(lines.size() - 1) + id.size;
  float top = std::floor(centre_y - height / 2 + 0.5f);
  ImFont* f = font(id);
  for (const TextLine& line : lines) {
    if (!line.text.empty())
      d->AddText(f, id.size, {left, top}, to_imu32(color), line.text.data(), line.text.data() + line.text.size());
    top += pitch;
  }
  return height;
}

float segmented_width(std::span<const std::string_view> labels, float at_least, float at_most) {
  float widest = 0;
  for (std::string_view label : labels)
    widest = std::max(widest, layout_text(label, {FontFamily::SansMedium, 12}).extent.x);
  // A segment keeps 4 points inside its track and 8 around its label.
  const float n = float(labels.size());
  // The inverse of the division in segmented(). Three labels with a widest of 40 need 3 * 52 + 4 +
  // 4 = 164, and segmented() turns 164 back into segments of (164 - 4 - 4) / 3 = 52. Change both
  // together.
  const float needed = n * (widest + 12) + 4 + std::max(n - 1, 0.0f) * 2;
  // The inner max keeps the bounds in order, as std::clamp requires; if they conflict, `at_least`
  // wins.
  return std::clamp(needed, at_least, std::max(at_least, at_most));
}

// Greedy line breaking in one pass. Each paragraph between newlines gives at least one line, so
// empty text gives one empty line and "a\n" gives two. A line breaks at the last remembered
// opportunity, or in the middle of a word if there was none.
std::vector<TextLine> wrap_text(std::string_view text, FontId id, float max_width) {
  note_text(text);
  ImFont* f = font(id);
  const float scale = id.size / f->FontSize;
  max_width = std::max(max_width, 1.0f);
  std::vector<TextLine> lines;
  auto width_of = [&](std::string_view piece) { return text_width(f, id.size, piece); };
  // Trailing blanks are dropped before measuring, so a line's width covers its visible text.
  auto push = [&](std::string_view piece) {
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
      piece.remove_suffix(1);
    lines.push_back({piece, width_of(piece)});
  };
  size_t paragraph = 0;
  while (paragraph <= text.size()) {
    size_t end = text.find('\n', paragraph);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view para = text.substr(paragraph, end - paragraph);
    size_t start = 0;
    float line_w = 0;
    // The last place the line may end (`break_end`) and where the next then
    // starts (`break_resume`).
    std::optional<std::pair<size_t, size_t>> last_break;
    for (size_t i = 0; i < para.size();) {
      unsigned int code = 0;
      // Advances by at least one byte, so malformed input cannot stall the loop.
      const int n = std::max(1, ImTextCharFromUtf8(&code, para.data() + i, para.data() + para.size()));
      const char32_t c = code;
      const bool blank = c == ' ' || c == '\t';
      // Recorded before the width test, so that a character that no longer fits can itself start
      // the next line.
      if (i > start && breaks_before(c)) last_break = {i, i};
      const float advance = f->GetCharAdvance(ImWchar(c)) * scale;
      // `i > start` keeps at least one character on each line, however narrow the limit. Blanks do
      // not force a break; they may hang past the edge and are trimmed by push().
      if (line_w + advance > max_width && i > start && !blank) {
        if (last_break) {
          push(para.substr(start, last_break->first - start));
          start = last_break->second;
        } else {
          push(para.substr(start, i - start));
          start = i;
        }
        // The text between the break and the current character moves to the new line, so its width
        // is measured again. The loop does not go back over those characters.
        line_w = width_of(para.substr(start, i - start));
        last_break.reset();
      }
      line_w += advance;
      i += size_t(n);
      if (blank)
        last_break = {i - size_t(n), i};
      else if (c == '/' && i < para.size() && para[i] != '/' && (i < 2 || para[i - 2] != '/'))
        last_break = {i, i}; // after a path's or an address's slash, not at "//"
    }
    push(para.substr(start));
    // Skips the newline. When none was found this passes text.size() and ends the loop, while `<=`
    // in the condition still admits the empty line after a final newline.
    paragraph = end + 1;
  }
  return lines;
}

Galley small_label_galley(std::string_view text) {
  return layout_text(text, {FontFamily::SansMedium, 10.5f});
}

void paint_galley(ImDrawList* p, const Galley& g, ImVec2 top_left, Rgba color) {
  if (g.text.empty() || !g.font) return;
  p->AddText(g.font, g.size, top_left, to_imu32(color), g.text.data(), g.text.data() + g.text.size());
}

void focus_ring(const Response& r, float radius, Rgba color) {
  if (!r.focus) return;
  // A 2-pixel line whose inner edge is the rectangle grown by 2: its centre
  // lies 3 outside (the painter adds the half pixel of the line itself).
  painter()->AddRect(r.rect.Min - ImVec2(3.5f, 3.5f), r.rect.Max + ImVec2(3.5f, 3.5f), to_imu32(color),
                     radius + 3, 0, 2);
}

ImRect key_cap(const Galley& galley, float x, float centre_y, bool highlighted, Rgba text, const Palette& p) {
  // Ten points of padding around the text, but at least 18 so a single letter gets a square cap.
  // button_width(), button(), tooltip() and menu_item() repeat this formula to reserve space and
  // must change with it.
  const float w = std::max(galley.extent.x + 10, 18.0f);
  const ImRect bb({x, centre_y - 9}, {x + w, centre_y + 9});
  ImDrawList* d = painter();
  Rgba text_color = p.text_faint;
  if (highlighted) {
    const Rgba fill = !p.light && text == p.on_contrast ? Rgba{0, 0, 0, 20} : Rgba{41, 41, 41, 41};
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(fill), 5);
    text_color = scale_color(text, 0.85f);
  } else {
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(p.hover), 5);
    d->AddLine({bb.Min.x + 3, bb.Max.y - 0.5f}, {bb.Max.x - 3, bb.Max.y - 0.5f}, to_imu32(p.border), 1);
  }
  paint_galley(d, galley,
               {std::floor(bb.GetCenter().x - galley.extent.x / 2 + 0.5f), centred_top(galley, centre_y)},
               text_color);
  return bb;
}

// Must give the same sum as `content` in button(), or a caller's layout will not match what is
// drawn. In size 1, a 40-wide label with an icon needs 40 + 20 + 22 = 82; a shortcut 12 wide adds
// max(22, 18) + 6 = 28, making 110.
float button_width(const ButtonSpec& spec) {
  const ButtonSize& sz = kButtonSizes[std::min<uint8_t>(spec.size, 3)];
  float w = layout_text(spec.label, {FontFamily::SansMedium, sz.label}).extent.x + 2 * sz.padding;
  if (spec.icon != kNoIcon) w += 22;
  if (spec.shortcut) w += std::max(small_label_galley(*spec.shortcut).extent.x + 10, 18.0f) + 6;
  return w;
}

Response button(IconCache& icons, const ButtonSpec& spec, const Palette& p) {
  const ButtonSize& sz = kButtonSizes[std::min<uint8_t>(spec.size, 3)];
  const FontId label_font{FontFamily::SansMedium, sz.label};
  Galley label = layout_text(spec.label, label_font);
  const float icon_allowance = spec.icon != kNoIcon ? 22 : 0;
  std::optional<Galley> shortcut;
  float cap_allowance = 0;
  if (spec.shortcut) {
    shortcut = small_label_galley(*spec.shortcut);
    cap_allowance = std::max(shortcut->extent.x + 10, 18.0f) + 6;
  }
  const float content = label.extent.x + 2 * sz.padding + icon_allowance + cap_allowance;
  float width = content;
  bool centred = false;
  if (spec.width.kind == ButtonWidthKind::Fixed) {
    // In a fixed width the label alone gives way: icon and shortcut keep their space and the label
    // is cut to the rest, at least 8. When there is room to spare, the whole content is centred
    // instead.
    width = resolve_width(spec.width.width);
    if (content > width)
      label = layout_text(spec.label, label_font,
                          std::max(width - 2 * sz.padding - icon_allowance - cap_allowance, 8.0f));
    else
      centred = width > content;
  }
  Response r = reserve({width, sz.height}, Sense::Click, spec.enabled);
  if (!visible(r.rect)) return r;

  Rgba fill{0, 0, 0, 0}, ink = p.text;
  switch (spec.kind) {
  case ButtonKind::Primary:
    fill = r.hovered ? p.contrast_hover : p.contrast, ink = p.on_contrast;
    break;
  case ButtonKind::Secondary:
    fill = r.pressed ? p.pressed : r.hovered ? p.hover : p.control;
    break;
  case ButtonKind::Ghost:
    fill = r.pressed ? p.pressed : r.hovered ? p.hover : Rgba{0, 0, 0, 0};
    ink = r.hovered ? p.text : p.text_muted;
    break;
  case ButtonKind::Accent:
    fill = r.hovered ? p.accent_hover : p.accent, ink = p.on_accent;
    break;
  case ButtonKind::Danger:
    fill = r.hovered ? p.danger_hover : p.danger, ink = kWhite;
    break;
  }
  Rgba border = p.border;
  // Applied after the choice by kind, so each kind fades in the same way when disabled.
  if (!spec.enabled) fill = fade(fill), ink = fade(ink), border = fade(border);
  ImDrawList* d = painter();
  if (fill.a) d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), sz.radius);
  if (spec.kind == ButtonKind::Secondary)
    d->AddRect(r.rect.Min, r.rect.Max, to_imu32(border), sz.radius, 0, 1);

  const float cy = r.rect.GetCenter().y;
  // The centred start uses the full content width including padding, so both cases add the same
  // padding next. With a width of 200 and content of 110, the content starts 45 from the left
  // edge.
  float x = centred ? r.rect.GetCenter().x - content / 2 : r.rect.Min.x;
  x += sz.padding;
  if (spec.icon != kNoIcon) {
    paint_icon_in(icons, spec.icon, {x + 8, cy}, 16, ink);
    x += 22;
  }
  paint_galley(d, label, {std::floor(x + 0.5f), centred_top(label, cy)}, ink);
  if (shortcut) {
    const bool filled = spec.kind == ButtonKind::Primary || spec.kind == ButtonKind::Accent ||
                        spec.kind == ButtonKind::Danger;
    key_cap(*shortcut, std::floor(x + label.extent.x + 6 + 0.5f), cy, filled, ink, p);
  }
  focus_ring(r, sz.radius, p.accent);
  return r;
}

Response pill(IconCache& icons, uint8_t icon, std::string_view text, PillTone tone, const Palette& p) {
  const Galley g = layout_text(text, {FontFamily::SansMedium, 11});
  const bool has_icon = icon != kNoIcon;
  // Without an icon, 16 is 8 of padding on each side. With one, 35 adds the 14-wide icon and a gap
  // of 5, matching the step of 19 below.
  Response r = reserve({g.extent.x + (has_icon ? 35 : 16), 22}, Sense::Click);
  if (!visible(r.rect)) return r;
  Rgba fill = p.hover, ink = p.text_muted;
  switch (tone) {
  case PillTone::Neutral:
    break;
  case PillTone::Warning:
    fill = p.warning_tint, ink = p.warning_text;
    break;
  case PillTone::Success:
    fill = p.success_tint, ink = p.success_text;
    break;
  case PillTone::Accent:
    fill = p.accent_tint, ink = p.accent_text;
    break;
  }
  painter()->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), 11);
  const float cy = r.rect.GetCenter().y;
  float x = r.rect.Min.x + 8;
  if (has_icon) {
    paint_icon_in(icons, icon, {x + 7, cy}, 14, ink);
    x += 19;
  }
  paint_galley(painter(), g, {x, centred_top(g, cy)}, ink);
  return r;
}

// Shows a tooltip once the pointer has rested on `r` for kTooltipDelay, and hands `r` back
// unchanged so the call can wrap a widget. It has to be called each frame, since the time is
// summed from the frames in which it sees the widget hovered. With `clear_of` the tooltip is
// placed beside that rectangle; otherwise the toolkit places it.
Response tooltip(const Response& r, std::string_view text, std::optional<std::string_view> shortcut,
                 const Palette& p, std::optional<ImRect> clear_of) {
  if (!r.hovered) return r;
  // The pointer's rest on this widget, in the toolkit's time.
  KitState& state = kit_state();
  // Widgets without an id are told apart by their rectangle, so such a widget starts its wait
  // again if it moves or changes size.
  const ImGuiID key = r.id ? r.id : ImHashData(&r.rect, sizeof r.rect);
  const int frame = ImGui::GetFrameCount();
  // Time is added at most once per frame, even if two calls concern the same widget. The first
  // frame on a widget counts as zero.
  if (state.tip_key != key || state.tip_frame < frame - 1) {
    state.tip_key = key;
    state.tip_hovered = 0;
  } else if (state.tip_frame != frame) {
    state.tip_hovered += ImGui::GetIO().DeltaTime;
  }
  state.tip_frame = frame;
  // (A step's rounding must not cost a whole frame.)
  if (state.tip_hovered + 1e-4f < kTooltipDelay) {
    // A resting pointer sends no input: the frame that shows the tooltip is asked for.
    const float left = kTooltipDelay - state.tip_hovered;
    // Keeps the shorter of two waits, so the earliest need decides when the next frame comes.
    state.frame_wish = state.frame_wish ? std::min(*state.frame_wish, left) : left;
    return r;
  }
  const Galley g = layout_text(text, {FontFamily::SansMedium, 11});
  std::optional<Galley> cap;
  if (shortcut) cap = small_label_galley(*shortcut);
  const float cap_w = cap ? std::max(cap->extent.x + 10, 18.0f) : 0;
  if (clear_of) {
    // Above the rectangle, centred on the pointer and inside the window, or
    // below the rectangle without room above.
    const ImGuiViewport* view = ImGui::GetMainViewport();
    // The last 12 is the window padding of 6 on both sides pushed below; the two must agree for
    // the centring and clamping to hold.
    const float w = g.extent.x + (cap ? 6 + cap_w : 0) + 12;
    const float x = std::clamp(ImGui::GetIO().MousePos.x - w / 2, view->Pos.x, std::max(view->Pos.x, view->Pos.x + view->Size.x - w));
    const bool above = clear_of->Min.y - view->Pos.y >= 40;
    // The last argument is the pivot: 1 makes y the tooltip's bottom edge, 0 its top. Either way 6
    // points stay free beside the rectangle, and "above" needs 40 points of room.
    ImGui::SetNextWindowPos({x, above ? clear_of->Min.y - 6 : clear_of->Max.y + 6}, ImGuiCond_Always,
                            {0.0f, above ? 1.0f : 0.0f});
  }
  ImGui::PushStyleColor(ImGuiCol_PopupBg, to_imvec4(p.tooltip_bg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::BeginTooltip();
  const float h = std::max(g.extent.y, cap ? 18.0f : 0.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the content's size so the tooltip window fits it; text and cap are then painted over
  // this empty item.
  ImGui::Dummy({g.extent.x + (cap ? 6 + cap_w : 0), h});
  ImDrawList* d = ImGui::GetWindowDrawList();
  const float cy = at.y + h / 2;
  paint_galley(d, g, {at.x, centred_top(g, cy)}, p.tooltip_text);
  if (cap) {
    const ImVec2 min{at.x + g.extent.x + 6, cy - 9};
    d->AddRectFilled(min, {min.x + cap_w, cy + 9}, to_imu32({31, 31, 31, 31}), 5);
    paint_galley(d, *cap, {std::floor(min.x + cap_w / 2 - cap->extent.x / 2 + 0.5f), centred_top(*cap, cy)},
                 {201, 205, 213, 255});
  }
  ImGui::EndTooltip();
  ImGui::PopStyleVar(5);
  ImGui::PopStyleColor();
  return r;
}

Response brand_gradient(float width, float height) {
  Response r = reserve({width, height}, Sense::Hover);
  if (!visible(r.rect)) return r;
  const ImU32 tl = IM_COL32(15, 61, 115, 255), tr = IM_COL32(23, 108, 138, 255),
              br = IM_COL32(30, 154, 160, 255), bl = IM_COL32(23, 108, 138, 255);
  ImDrawList* d = painter();
  d->AddRectFilledMultiColor(r.rect.Min, r.rect.Max, tl, tr, br, bl);
  // The white inset keeps its proportions: at 100 x 50 it leaves 12 at each side and 7 above and
  // below.
  d->AddRectFilled({r.rect.Min.x + 0.12f * width, r.rect.Min.y + 0.14f * height},
                   {r.rect.Max.x - 0.12f * width, r.rect.Max.y - 0.14f * height}, IM_COL32_WHITE, 2);
  return r;
}

// Returns an index only in the frame in which a segment other than `selected` is clicked. The
// caller owns the selection and passes it back in.
std::optional<size_t> segmented(std::span<const std::string_view> labels, size_t selected,
                                std::optional<float> width, const Palette& p) {
  const float w = width && std::isfinite(*width) ? *width : available_width();
  // The track alone takes layout space; the segments sense parts of it without moving the cursor.
  Response track = reserve({w, 28}, Sense::Hover);
  const bool shown = visible(track.rect);
  if (shown) painter()->AddRectFilled(track.rect.Min, track.rect.Max, to_imu32(p.hover), 8);
  const size_t n = labels.size();
  // Must precede the division: with no labels, n - 1 would wrap around and the width would be
  // divided by zero.
  if (n == 0) return std::nullopt;
  const float seg_w = (w - 4 - float(n - 1) * 2) / float(n);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  std::optional<size_t> result;
  for (size_t i = 0; i < n; ++i) {
    const ImVec2 min{track.rect.Min.x + 2 + float(i) * (seg_w + 2), track.rect.Min.y + 2};
    const ImRect bb(min, {min.x + seg_w, min.y + 24});
    // The segment's own identity: its index and where the track is.
    const struct {
      // The 64-bit index followed by two floats leaves no padding bytes, so hashing the raw struct
      // covers defined values only.
      uint64_t index;
      float x, y;
    } key{i, track.rect.Min.x, track.rect.Min.y};
    const ImGuiID id = ImHashData(&key, sizeof key, window->IDStack.back());
    Response seg = interact(bb, id, Sense::Click, true);
    if (seg.clicked && i != selected) result = i;
    // Skips painting only. The segments above were still sensed, so they remain Tab stops while
    // clipped.
    if (!shown) continue;
    if (i == selected) {
      paint_shadow(painter(), bb.Min, bb.Max, 6, p.shadow_small);
      painter()->AddRectFilled(bb.Min, bb.Max, to_imu32(p.segment_selected), 6);
      painter()->AddRect(bb.Min, bb.Max, to_imu32(p.pressed), 6, 0, 1);
    }
    Galley g = layout_text(labels[i], {FontFamily::SansMedium, 12});
    if (g.extent.x > seg_w - 8) g = layout_text(labels[i], {FontFamily::SansMedium, 12}, seg_w - 8);
    const ImVec2 c = bb.GetCenter();
    paint_galley(painter(), g, {std::floor(c.x - g.extent.x / 2 + 0.5f), centred_top(g, c.y)},
                 i == selected || seg.hovered ? p.text : p.text_muted);
    focus_ring(seg, 6, p.accent);
  }
  return result;
}

Response toggle(bool& on, const Palette& p) {
  Response r = reserve({30, 18}, Sense::Click);
  // Flips the value before the target is read, so the knob sets off in the same frame as the
  // click.
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  // The knob's travel, kept by the toolkit under the switch's identity:
  // 0.12 s end to end at constant speed, starting where the value is.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  // NAN marks a switch not seen before. It then starts at its current value, so a switch that is
  // already on does not slide in when first shown.
  float* t = storage->GetFloatRef(r.id ? r.id : ImGui::GetCurrentWindow()->GetID("##toggle"), NAN);
  if (std::isnan(*t)) *t = target;
  // The share of the full travel covered in this frame: at 60 frames a second about 0.0167 / 0.12
  // = 0.14, so the trip takes about eight frames. The min and max below stop it at the target.
  const float step = ImGui::GetIO().DeltaTime / 0.12f;
  *t = *t < target ? std::min(target, *t + step) : std::max(target, *t - step);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(on ? p.accent : p.border), 9);
  const float cy = r.rect.GetCenter().y;
  // Blends between the two end positions of the knob's centre, 9 in from either side; in the
  // 30-wide switch it travels from 9 to 21.
  const float cx = (1 - *t) * (r.rect.Min.x + 9) + *t * (r.rect.Max.x - 9);
  d->AddCircleFilled({cx, cy + 1}, 7, to_imu32({0, 0, 0, 50}), 24);
  d->AddCircleFilled({cx, cy}, 7, IM_COL32_WHITE, 24);
  focus_ring(r, 9, p.accent);
  return r;
}

Response slider(float& value, float min, float max, float width, const Palette& p) {
  width = resolve_width(width);
  Response r = reserve({width, 16}, Sense::Drag);
  ImGuiContext& g = *GImGui;
  const float left = r.rect.Min.x;
  // The mouse must be what holds the slider. Activation by keyboard also counts as pressed, and
  // without this test the value would jump to wherever the pointer happens to be.
  if (r.pressed && g.ActiveId == r.id && g.ActiveIdSource == ImGuiInputSource_Mouse) {
    // The knob's radius of 7 is kept free at both ends. With a width of 114 the span is 100; a
    // pointer 32 from the left gives (32 - 7) / 100 = 0.25, which on a range of 0 to 200 sets 50.
    const float span = width - 14;
    const float fraction = span > 0 ? std::clamp((g.IO.MousePos.x - left - 7) / span, 0.0f, 1.0f) : 0.0f;
    const float v = min + fraction * (max - min);
    if (v != value) value = v, r.changed = true;
  }
  if (r.focus) {
    // The arrows step the value instead of moving the focus away.
    if (g.NavMoveScoringItems && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
      ImGui::NavMoveRequestCancel();
    // Without key repeat, so one press is one step; pressing both arrows at once cancels out.
    const int steps = (ImGui::IsKeyPressedMap(ImGuiKey_RightArrow, false) ? 1 : 0) -
                      (ImGui::IsKeyPressedMap(ImGuiKey_LeftArrow, false) ? 1 : 0);
    if (steps != 0) {
      // A step is a twentieth of the range, 10 on a range of 0 to 200, and the ends hold.
      const float v = std::clamp(value + float(steps) * (max - min) / 20, min, max);
      if (v != value) value = v, r.changed = true;
    }
  }
  if (!visible(r.rect)) return r;
  // An empty or reversed range puts the knob at the left end instead of dividing by zero.
  const float f = max > min ? std::clamp((value - min) / (max - min), 0.0f, 1.0f) : 0.0f;
  const float cy = r.rect.GetCenter().y;
  const float cx = left + 7 + (width - 14) * f;
  ImDrawList* d = painter();
  d->AddRectFilled({left, cy - 2}, {r.rect.Max.x, cy + 2}, to_imu32(p.pressed), 2);
  if (cx > left) d->AddRectFilled({left, cy - 2}, {cx, cy + 2}, to_imu32(p.accent), 2);
  d->AddCircleFilled({cx, cy + 1}, 7.5f, to_imu32({0, 0, 0, 45}), 24);
  d->AddCircleFilled({cx, cy}, 7, IM_COL32_WHITE, 24);
  d->AddCircle({cx, cy}, 6.5f, to_imu32({0, 0, 0, 15}), 24, 1);
  // A copy, so the ring goes round the knob while the caller still receives the whole slider's
  // rectangle.
  Response knob = r;
  knob.rect = ImRect({cx - 7, cy - 7}, {cx + 7, cy + 7});
  focus_ring(knob, 7, p.accent);
  return r;
}

Response slider_row(std::string_view label, float& value, float min, float max, std::string_view value_text,
                    const Palette& p) {
  const float w = available_width();
  Response row = reserve({w, 28}, Sense::Hover);
  if (visible(row.rect)) {
    const float cy = row.rect.GetCenter().y;
    const Galley l = layout_text(label, {FontFamily::Proportional, 12});
    const Galley v = layout_text(value_text, {FontFamily::Proportional, 11.5f});
    paint_galley(painter(), l, {row.rect.Min.x, centred_top(l, cy)}, p.text);
    paint_galley(painter(), v, {std::floor(row.rect.Max.x - v.extent.x + 0.5f), centred_top(v, cy)},
                 p.text_faint);
  }
  // The response is the slider's, so `changed` and `clicked` refer to it and not to the label row.
  return slider(value, min, max, w, p);
}

Response dropdown_button(IconCache& icons, uint8_t icon, std::string_view value,
                         std::optional<std::string_view> secondary, float width, const Palette& p) {
  width = resolve_width(width);
  Response r = reserve({width, 28}, Sense::Click);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(r.hovered ? p.control_hover : p.control), 7);
  d->AddRect(r.rect.Min, r.rect.Max, to_imu32(p.border), 7, 0, 1);
  const float cy = r.rect.GetCenter().y;
  const float chevron_x = r.rect.Max.x - 15;
  paint_icon_in(icons, 36, {chevron_x, cy}, 14, p.text_faint);
  float x = r.rect.Min.x + 10;
  if (icon != kNoIcon) {
    paint_icon_in(icons, icon, {x + 8, cy}, 16, p.text_muted);
    x += 24;
  }
  std::optional<Galley> second;
  if (secondary) second = layout_text(*secondary, {FontFamily::Proportional, 11.5f});
  // The secondary text is laid out whole and the value yields to it. At a width of 200 without
  // icon or secondary text, the chevron's centre is at 185 and the value gets 185 - 7 - 8 - 10 =
  // 160; an icon takes 24 of that.
  const float room = (chevron_x - 7) - 8 - x - (second ? second->extent.x + 8 : 0);
  const Galley v = layout_text(value, {FontFamily::Proportional, 12}, std::max(room, 10.0f));
  paint_galley(d, v, {x, centred_top(v, cy)}, p.text);
  if (second)
    paint_galley(d, *second, {std::floor(x + v.extent.x + 8 + 0.5f), centred_top(*second, cy)}, p.text_faint);
  focus_ring(r, 7, p.accent);
  return r;
}

Response menu_item(IconCache& icons, uint8_t icon, std::string_view text,
                   std::optional<std::string_view> shortcut, bool danger, const Palette& p) {
  // The 172 minimum gives the row a usable width in a popup that has no width of its own yet.
  Response r = reserve({std::max(available_width(), 172.0f), 28}, Sense::Click);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  if (r.hovered) d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(p.hover), 6);
  const Rgba ink = danger ? p.danger_text : p.text, icon_ink = danger ? p.danger_text : p.text_muted;
  const float cy = r.rect.GetCenter().y;
  float x = r.rect.Min.x + 8;
  if (icon != kNoIcon) {
    paint_icon_in(icons, icon, {x + 8, cy}, 16, icon_ink);
    x += 24;
  }
  const Galley g = layout_text(text, {FontFamily::Proportional, 12.5f});
  paint_galley(d, g, {x, centred_top(g, cy)}, ink);
  if (shortcut) {
    const Galley cap = small_label_galley(*shortcut);
    // The same width key_cap() works out, needed beforehand to leave the cap's right edge 6 from
    // the row's end.
    const float cap_w = std::max(cap.extent.x + 10, 18.0f);
    key_cap(cap, r.rect.Max.x - 6 - cap_w, cy, false, p.text_faint, p);
  }
  focus_ring(r, 7, p.accent);
  return r;
}

// Wraps the toolkit's own text editor: its frame is made transparent and sized to 28, and the
// border is painted here afterwards. Unlike the other widgets it does not go through reserve(), so
// it registers its Tab stop itself.
Response text_field(std::string& text, std::string_view hint, float width, const Palette& p) {
  width = resolve_width(width);
  const FontId id{FontFamily::Proportional, 12};
  note_text(text);
  note_text(hint);
  ImFont* f = font(id);
  ImGui::PushFont(f);
  // The editor's frame is the field: 28 high with the text centred.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, (28 - f->FontSize) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(p.text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imvec4(p.text_faint));
  ImGui::SetNextItemWidth(width);
  // The counted id scopes the fixed name "##field", so several fields in one window do not
  // collide.
  ImGui::PushID(int(next_id()));
  // A string_view need not end in a zero, which the editor's hint argument requires.
  const std::string hint_text(hint);
  Response r;
  {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 at = window->DC.CursorPos;
    // Must be computed under the same id stack and name as the editor below, or Tab would focus an
    // id that no item has.
    const ImGuiID field = ImGui::GetID("##field");
    tab_stop(field, ImRect(at, at + ImVec2(width, 28)));
    // SetKeyboardFocusHere() acts on the next item submitted, so no other item may come between
    // this and the editor.
    if (tabbed_to(field)) ImGui::SetKeyboardFocusHere();
  }
  // Takes the editor out of the toolkit's own Tab handling; otherwise one key press would be
  // handled there as well as by tab_stop().
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  r.changed = ImGui::InputTextWithHint("##field", hint_text.c_str(), &text);
  ImGui::PopItemFlag();
  r.id = ImGui::GetItemID();
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.hovered = ImGui::IsItemHovered();
  // Here `focus` means the field is being edited, not that it merely holds the navigation focus.
  r.focus = ImGui::IsItemActive();
  r.lost_focus = ImGui::IsItemDeactivated();
  ImGui::PopID();
  // The counts must match the pushes above: five colours and two style variables.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  if (visible(r.rect)) {
    if (r.focus)
      painter()->AddRect(r.rect.Min + ImVec2(0.5f, 0.5f), r.rect.Max - ImVec2(0.5f, 0.5f), to_imu32(p.accent),
                         7, 0, 2);
    else
      painter()->AddRect(r.rect.Min, r.rect.Max, to_imu32(p.border), 7, 0, 1);
  }
  return r;
}

void begin_region(const char* id, ImVec2 size, ImGuiWindowFlags flags) {
  // NavFlattened lets keyboard navigation pass between the region and its parent. Tab goes through
  // read_stops() instead, which visits the region as one block.
  ImGui::BeginChild(id, size, false, flags | ImGuiWindowFlags_NavFlattened);
}

void end_region() { ImGui::EndChild(); }

// Gives the keyboard back to a field that has just lost it. It does nothing if another item is
// active or if the toolkit's single editing state now belongs to another field. Call it from the
// window the field was drawn in, since the current window is recorded as the owner.
void refocus_text_field(const Response& field) {
  ImGuiContext& g = *GImGui;
  if (field.id == 0 || g.ActiveId != 0 || g.InputTextState.ID != field.id) return;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::SetActiveID(field.id, window);
  ImGui::SetFocusID(field.id, window);
  // What the field claims for itself when it takes the keyboard.
  g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  g.ActiveIdUsingNavInputMask |= (1 << ImGuiNavInput_Cancel);
  g.ActiveIdUsingKeyInputMask |= (ImU64(1) << ImGuiKey_Home) | (ImU64(1) << ImGuiKey_End);
}

Response icon_button(IconCache& icons, uint8_t icon, std::string_view label,
                     std::optional<std::string_view> shortcut, bool enabled, const Palette& p) {
  Response r = reserve({28, 28}, Sense::Click, enabled);
  if (visible(r.rect)) {
    Rgba fill{0, 0, 0, 0}, ink = p.text_muted;
    if (!enabled)
      ink = p.text_disabled;
    else if (r.pressed)
      fill = p.pressed, ink = p.text;
    else if (r.hovered)
      fill = p.hover, ink = p.text;
    if (fill.a) painter()->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), 7);
    paint_icon_in(icons, icon, r.rect.GetCenter(), 16, ink);
    focus_ring(r, 7, p.accent);
  }
  // Called for clipped and disabled buttons too; it returns at once unless hovered, and a disabled
  // button still reports hovering, so its label can be read.
  return tooltip(r, label, shortcut, p);
}

} // namespace tavlio::gui
