// The Transcript and Captions tabs, the transcript's lines and bars and the
// status rows of the jobs.
#include "gui/inspector/inspector.h"
#include "gui/inspector/inspector_parts.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavlio::gui {

using namespace inspector_detail;

namespace {
ImDrawList* painter() { return ImGui::GetWindowDrawList(); }
// Clamped at zero so that widths derived from it do not start from a negative value in a very
// narrow panel.
float available_width() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }
} // namespace

// ---- The word list ------------------------------------------------------------------

bool word_is_cut(int64_t start, int64_t end, const std::vector<Span>& cuts) {
  // Spans are half-open, and a word counts as cut when the cuts cover more than half of it. For a
  // word at 100 to 200 with cuts 90 to 130 and 170 to 200, the overlap is 30 + 30 = 60 and 120 >
  // 100, so it is cut. With exactly 50 covered it stays. The floor of 1 keeps a word of zero
  // length uncut.
  int64_t overlap = 0;
  for (const Span& c : cuts)
    if (c.start < end && start < c.end) overlap += std::min(end, c.end) - std::max(start, c.start);
  return 2 * overlap > std::max<int64_t>(end - start, 1);
}

// Gives one entry per word, in the order of transcript_words, and applies the same more-than-half
// rule as word_is_cut. The two tests must stay in step, or a word would be judged differently
// depending on which one is asked.
std::vector<TranscriptWord> transcript_list(const Edit& edit) {
  const std::vector<WordRef> refs = transcript_words(edit.captions);
  // The cuts by start with the largest end so far, so that each word looks
  // only at the cuts that can reach it rather than at every cut.
  std::vector<Span> cuts = edit.cuts;
  std::sort(cuts.begin(), cuts.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  // A running maximum of the ends, which never falls as i grows. Cuts 0 to 100, 10 to 20 and 30 to
  // 40 give 100, 100, 100, which shows that the long first cut still matters to words after the
  // third.
  std::vector<int64_t> reach(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i)
    reach[i] = std::max(cuts[i].end, i ? reach[i - 1] : cuts[i].end);
  std::vector<TranscriptWord> words;
  words.reserve(refs.size());
  for (const WordRef& r : refs) {
    const int64_t start = r.ref->span.start, end = r.ref->span.end;
    int64_t overlap = 0;
    // The first cut that starts at or after the word's end. It and every later one cannot overlap
    // the word, so the walk goes left from here.
    size_t i = size_t(std::lower_bound(cuts.begin(), cuts.end(), end,
                                       [](const Span& c, int64_t t) { return c.start < t; }) -
                      cuts.begin());
    // Once the largest end among the remaining cuts is at or before the word's start, none of them
    // can touch it and the walk stops. For a word at 50 to 60 and the cuts 0 to 100, 10 to 20 and
    // 30 to 40, all three are visited, and only the first overlaps, by 10.
    while (i > 0 && reach[i - 1] > start) {
      --i;
      const Span& c = cuts[i];
      // Still tested for each cut, because the reach that kept the walk going may belong to an
      // earlier, longer one.
      if (c.start < end && start < c.end) overlap += std::min(end, c.end) - std::max(start, c.start);
    }
    words.push_back(
        {r.ref->text, r.caption, start, end, r.ref->filler, 2 * overlap > std::max<int64_t>(end - start, 1)});
  }
  return words;
}

size_t filler_count(const std::vector<TranscriptWord>& words) {
  // Fillers that are already cut are left out, so the count drops to zero once they are all gone
  // and filler_words_bar disables its button.
  return size_t(std::count_if(words.begin(), words.end(), [](const auto& w) { return w.filler && !w.cut; }));
}

WordSelection valid_word_selection(const WordSelection& selection, size_t count) {
  // The selection outlives a frame while the word list is built anew, so its indices may no longer
  // fit. If either end is out of range the whole selection is dropped rather than clamped, which
  // lets transcript_tab index words without further checks.
  if (selection && selection->first < count && selection->second < count) return selection;
  return std::nullopt;
}

void click_word(WordSelection& selection, size_t i, bool shift) {
  // The first index is the anchor and stays put on a shift click, while the second moves. Clicking
  // 5 and then shift-clicking 2 gives {5, 2}, so readers must order the pair themselves.
  if (selection && shift)
    selection->second = i;
  else
    selection = std::pair{i, i};
}

std::optional<size_t> playing_word(const std::vector<TranscriptWord>& words, int64_t playhead) {
  // The end is exclusive, so where two words touch, the later one plays at the shared instant. In
  // a pause between words the result is empty, and with overlapping words the first in the list
  // wins.
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i].start <= playhead && playhead < words[i].end) return i;
  return std::nullopt;
}

// ---- Lines ----------------------------------------------------------------------

void transcript_view(const std::vector<TranscriptWord>& words, size_t& index, size_t caption, int64_t start,
                     WordSelection& selection, std::optional<size_t> playing, bool shift,
                     PendingAction& pending, const Palette& p) {
  ImGui::BeginGroup();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the column for the time. The text is painted at the saved position and does not move
  // the cursor, so the words begin 42 to the right, and wrapped lines keep that indent.
  ImGui::Dummy({36, 18});
  const Galley t = layout_text(minutes_seconds(start), {FontFamily::SansMedium, 12});
  paint_galley(painter(), t, at + ImVec2(0, 1), role::muted_text(p));
  ImGui::SameLine(0, 6);
  transcript_rows(words, index, caption, selection, playing, shift, pending, p);
  ImGui::EndGroup();
}

void transcript_rows(const std::vector<TranscriptWord>& words, size_t& index, size_t caption,
                     WordSelection& selection, std::optional<size_t> playing, bool shift,
                     PendingAction& pending, const Palette& p) {
  // Words flow like text, 4 apart both ways. Laid out by hand so that a
  // line far outside the view costs only the measuring of its words.
  ImFont* f = font({FontFamily::Proportional, 12.5f});
  // The height comes to ceil(15.625) + 2 = 18, the same as the time's box in transcript_view, and
  // lines follow each other every 22.
  const float size = 12.5f, pad = 2, height = std::ceil(size * 1.25f) + 2, gap = 4;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float right = origin.x + std::max(available_width(), 1.0f);
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  std::optional<std::pair<size_t, size_t>> range;
  // Ordered once before the loop, since a shift click can leave the second index below the first.
  // A click during the loop therefore shows its highlight from the next frame.
  if (selection)
    range = std::pair{std::min(selection->first, selection->second),
                      std::max(selection->first, selection->second)};
  float x = origin.x, y = origin.y, widest = 0;
  ImDrawList* d = painter();
  // Draws the run of words that share this caption and leaves index at the first word after it,
  // where the caller carries on. The words of one caption must therefore be adjacent in the list.
  while (index < words.size() && words[index].caption == caption) {
    const TranscriptWord& w = words[index];
    const float tw = f->CalcTextSizeA(size, FLT_MAX, 0, w.text.data(), w.text.data() + w.text.size()).x;
    const float ww = tw + 2 * pad;
    // A word moves down only if something already stands on its line. One that is wider than the
    // whole line thus stays where it is instead of leaving an empty line above. With the line from
    // 0 to 200, a word 40 wide at x = 170 would end at 210, so it goes to x = 0, 22 lower.
    if (x > origin.x && x + ww > right) {
      x = origin.x;
      y += height + gap;
    }
    const ImRect rect({x, y}, {x + ww, y + height});
    if (rect.Overlaps(clip)) {
      // The index runs over the whole list and does not restart per caption, so each word has its
      // own identity under the tab's "words" scope.
      const ImGuiID id = ImGui::GetCurrentWindow()->GetID(int(index));
      bool hovered = false, held = false;
      bool clicked = false;
      // The item is added at an explicit rectangle and leaves the layout cursor alone. The space
      // for the block is claimed once, after the loop.
      if (ImGui::ItemAdd(rect, id)) clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      const bool in_range = range && index >= range->first && index <= range->second;
      // Selection wins over the playing word when both apply. An empty playing value equals no
      // index.
      if (in_range)
        d->AddRectFilled(rect.Min, rect.Max, to_imu32(role::accent_soft(p)), 4);
      else if (playing == index)
        d->AddRectFilled(rect.Min, rect.Max, to_imu32(role::hover(p)), 4);
      // Being cut takes precedence over being a filler, so a cut filler is muted and struck
      // through rather than shown in the warning colour.
      const Rgba ink = w.cut ? role::muted_text(p) : w.filler ? p.warning_text : role::text(p);
      const float ty = y + (height - size * 1.15f) / 2;
      d->AddText(f, size, {x + pad, ty}, to_imu32(ink), w.text.data(), w.text.data() + w.text.size());
      if (w.cut) {
        const float sy = std::floor(y + height / 2) + 0.5f;
        d->AddLine({x + pad, sy}, {x + pad + tw, sy}, to_imu32(ink), 1);
      }
      // A click both changes the selection and asks for the playhead to go to the word's start,
      // also when shift extends a range.
      if (clicked) {
        click_word(selection, index, shift);
        pending.store(EditorAction{EditorAction::Seek{w.start}});
      }
    }
    widest = std::max(widest, rect.Max.x - origin.x);
    x += ww + gap;
    ++index;
  }
  // Claims the space of all lines, skipped ones included, so that scrolling sees the full height.
  // As y is the top of the last line, one line height is added: three lines give 44 + 18 = 62.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({std::max(widest, 1.0f), y + height - origin.y});
}

// ---- Bars ------------------------------------------------------------------------

void word_selection_bar(IconCache& icons, bool all_cut, size_t lo, size_t hi,
                        const std::vector<TranscriptWord>& words, EditChanges& changes, int64_t duration,
                        WordSelection& selection, const Palette& p) {
  ButtonSpec spec;
  // A selection with cut and uncut words mixed offers Cut, which makes it uniform. Only a
  // selection that is cut throughout can be brought back.
  spec.label = all_cut ? tr("Bring back") : tr("Cut");
  spec.shortcut = "Del";
  spec.size = 0;
  spec.kind = ButtonKind::Primary;
  spec.icon = 17;
  // The keys count only while no text field wants input and no widget is active, so deleting
  // characters elsewhere does not cut words. Key repeat is off, so holding the key acts once.
  const bool keyed = !ImGui::GetIO().WantTextInput && ImGui::GetActiveID() == 0 &&
                     (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false) ||
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false));
  const bool clicked = button(icons, spec, p).clicked;
  // The bounds are checked before either word is read, and this covers the key path as well as the
  // button.
  if ((clicked || keyed) && lo <= hi && hi < words.size()) {
    const int64_t a = words[lo].start, b = words[hi].end;
    // The times are put in order, as the first word's start could lie after the last word's end:
    // 900 and 700 become 700 and 900. Both initialisers read the outer a and b, not each other's
    // result, and everything is captured by value.
    changes.set([a = std::min(a, b), b = std::max(a, b), cut = !all_cut, duration](Edit& e) {
      set_words_cut(e, a, b, cut, duration);
    });
    // Clears the caller's copy, so the words drawn after this bar in the same frame are no longer
    // highlighted.
    selection.reset();
  }
  ImGui::SameLine(0, 8);
  const Galley g = layout_text(trf("{} words selected", hi - lo + 1), {FontFamily::Proportional, 11.5f});
  // Must be read before the Dummy below, which becomes the last item. It is the button's height
  // and serves to centre the count beside it.
  const float row_h = ImGui::GetItemRectSize().y;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({g.extent.x, row_h});
  paint_galley(painter(), g, {at.x, std::floor(at.y + (row_h - g.extent.y) / 2)}, role::muted_text(p));
}

void filler_words_bar(IconCache& icons, size_t count, const std::vector<TranscriptWord>& words,
                      EditChanges& changes, int64_t duration, const Palette& p) {
  const std::string label = trf("Remove {} filler words", count);
  ButtonSpec spec;
  spec.label = label;
  spec.enabled = count > 0;
  spec.size = 0;
  spec.kind = ButtonKind::Accent;
  spec.icon = 17;
  if (button(icons, spec, p).clicked) changes.set([duration](Edit& e) { cut_filler_words(e, duration); });
  // Offered as soon as one word is cut, whether it is a filler or not.
  if (std::any_of(words.begin(), words.end(), [](const auto& w) { return w.cut; })) {
    ImGui::SameLine(0, 6);
    ButtonSpec all;
    all.label = tr("Bring back all");
    all.size = 0;
    all.kind = ButtonKind::Ghost;
    // Works word by word over each cut word's own span, so a word that a cut covers by half or
    // less is passed over.
    if (button(icons, all, p).clicked)
      for (const TranscriptWord& w : words)
        if (w.cut)
          changes.set(
              [a = w.start, b = w.end, duration](Edit& e) { set_words_cut(e, a, b, false, duration); });
  }
}

namespace {
// A success pill at the left and one ghost button at the right end.
void status_row(IconCache& icons, std::string_view pill_text, std::string_view action, uint8_t icon,
                bool enabled, bool& clicked, const Palette& p) {
  // The left edge and the width are taken before the pill moves the cursor, as the button is
  // aligned to the end of the full row.
  const float left = ImGui::GetCursorScreenPos().x;
  const float width = available_width();
  ImGui::BeginGroup();
  pill(icons, 37, pill_text, PillTone::Success, p);
  const float pill_h = ImGui::GetItemRectSize().y;
  ButtonSpec spec;
  spec.label = action;
  spec.size = 0;
  spec.kind = ButtonKind::Ghost;
  spec.icon = icon;
  spec.enabled = enabled;
  // Measured from the previous frame's button under the same identity.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The key depends on the current ID scope, so two rows in one scope of the same window would
  // share a width.
  const ImGuiID key = ImGui::GetID("##status-width");
  const float bw = storage->GetFloat(key, 60);
  ImGui::SameLine(0, 6);
  // Right-aligned, but never over the pill. With left 10, width 300 and a button 70 wide, x is
  // 240; if the pill leaves the cursor at 250, the button starts there instead.
  const float x = std::max(ImGui::GetCursorScreenPos().x, left + width - bw);
  const float y = ImGui::GetCursorScreenPos().y;
  ImGui::SetCursorScreenPos({x, y});
  const Response r = button(icons, spec, p);
  // Kept for the next frame. The first frame uses the guess of 60, and a changed label settles
  // into place one frame later.
  storage->SetFloat(key, r.rect.GetWidth());
  clicked = r.clicked;
  (void)pill_h;
  ImGui::EndGroup();
}
} // namespace

void transcript_status(IconCache& icons, bool microphone, bool job_running, PendingAction& pending,
                       const Palette& p) {
  bool clicked = false;
  // Redo needs a microphone track and no running job. It stores the same action as the Captions
  // tab, because the transcript's words are taken from the captions.
  status_row(icons, tr("Made on this computer"), tr("Redo"), 40, microphone && !job_running, clicked, p);
  if (clicked) pending.store(EditorAction{EditorAction::MakeCaptions{}});
}

void captions_status(IconCache& icons, bool microphone, bool job_running, PendingAction& pending,
                     const Palette& p) {
  bool clicked = false;
  status_row(icons, tr("Made on this computer"), tr("Remake"), 40, microphone && !job_running, clicked, p);
  if (clicked) pending.store(EditorAction{EditorAction::MakeCaptions{}});
}

void sensitive_check_status(IconCache& icons, size_t found, bool job_running, PendingAction& pending,
                            const Palette& p) {
  bool clicked = false;
  // Unlike the two rows above, this one does not depend on a microphone, only on no job running.
  status_row(icons, trf("Checked · {} found", found), tr("Check again"), 19, !job_running, clicked, p);
  if (clicked) pending.store(EditorAction{EditorAction::FindSensitive{}});
}

// ---- Tabs ------------------------------------------------------------------------

void inspector_detail::transcript_tab(TabArgs& a) {
  const Palette& p = a.palette;
  const Edit& e = a.edit;
  const InspectorContext& c = a.context;
  // The recording may be null, and the short circuit keeps it from being dereferenced.
  const bool mic = c.recording && has_microphone(*c.recording);
  const std::vector<TranscriptWord> words = transcript_list(e);
  // This can hold even when captions exist, if they yield no words. The button then offers to make
  // the transcript again.
  if (words.empty()) {
    card(p, {}, [&] {
      const std::string_view body = mic ? tr("Edit the video by editing its text: delete words and that part "
                                             "of the video is cut. Made on "
                                             "this computer.")
                                        : tr("This recording has no microphone sound.");
      const EmptyStateAction action{
          std::string(e.captions.empty() ? tr("Make transcript") : tr("Make the transcript again")),
          mic && !c.job_running};
      if (empty_state_card(a.icons, 29, tr("No transcript yet"), body, action, p))
        a.pending.store(EditorAction{EditorAction::MakeCaptions{}});
    });
    return;
  }
  card(p, {}, [&] {
    transcript_status(a.icons, mic, c.job_running, a.pending, p);
    hint_text(tr("Delete words to cut that part of the video. Struck words are cut."), p);
  });
  card(p, {}, [&] {
    // A checked working copy. The bar and the words below both change it, and it is written back
    // once at the end of the card.
    WordSelection selection = valid_word_selection(a.words, words.size());
    if (selection) {
      const size_t lo = std::min(selection->first, selection->second);
      const size_t hi = std::max(selection->first, selection->second);
      // The range holds at least one word, so starting from true cannot report an empty selection
      // as cut.
      bool all_cut = true;
      for (size_t i = lo; i <= hi; ++i)
        all_cut = all_cut && words[i].cut;
      ImGui::BeginGroup();
      // Drawn before the words, so a cut made here clears the selection before they are painted. A
      // new selection in turn brings up the bar in the next frame.
      word_selection_bar(a.icons, all_cut, lo, hi, words, a.changes, c.duration(), selection, p);
      ImGui::EndGroup();
    }
    const std::optional<size_t> current = playing_word(words, c.playhead);
    const bool shift = ImGui::GetIO().KeyShift;
    ImGui::PushID("words");
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 6});
    size_t index = 0;
    // Each pass draws one caption's words under the start time of its first word. With words of
    // captions 0, 0, 1 the index goes from 0 to 2 and then to 3.
    while (index < words.size()) {
      const size_t before = index;
      transcript_view(words, index, words[index].caption, words[index].start, selection, current, shift,
                      a.pending, p);
      if (index == before) ++index; // never loops, whatever the list holds
    }
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::PopID();
    a.words = selection;
  });
  card(p, {}, [&] {
    ImGui::BeginGroup();
    filler_words_bar(a.icons, filler_count(words), words, a.changes, c.duration(), p);
    ImGui::EndGroup();
    hint_text(tr("Select words and press Delete. Bring cut words back from the timeline."), p);
  });
}

void inspector_detail::captions_tab(TabArgs& a) {
  const Palette& p = a.palette;
  const Edit& e = a.edit;
  const InspectorContext& c = a.context;
  const bool mic = c.recording && has_microphone(*c.recording);
  // Tests the captions themselves, not their words, so captions without words are listed here
  // while the Transcript tab shows its empty state.
  if (e.captions.empty()) {
    card(p, {}, [&] {
      const std::string_view body = mic ? tr("Turns your voice into text on this computer.")
                                        : tr("This recording has no microphone sound.");
      if (empty_state_card(a.icons, 31, tr("No captions yet"), body,
                           EmptyStateAction{std::string(tr("Make captions")), mic && !c.job_running}, p))
        a.pending.store(EditorAction{EditorAction::MakeCaptions{}});
    });
    return;
  }
  card(p, {}, [&] {
    toggle_row(tr("Show captions"), a.changes.field(&Edit::show_captions), p);
    captions_status(a.icons, mic, c.job_running, a.pending, p);
  });
  card(p, tr("Style"), [&] {
    const float w = available_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Reserves the whole row first, since the tiles are then placed by absolute position.
    ImGui::Dummy({w, 62});
    // Three tiles with two gaps of 6. At a width of 300 each is 96 wide, they start at 0, 102 and
    // 204, and the last ends exactly at 300.
    const float tw = (w - 12) / 3;
    const std::array<std::string_view, 3> names{tr("Clean"), tr("Boxed"), tr("Word by word")};
    ImFont* f = font({FontFamily::SansSemibold, 9});
    const auto text_at = [&](ImVec2 centre, std::string_view s, ImU32 color, ImVec2 shift = {0, 0}) {
      const ImVec2 size = f->CalcTextSizeA(9, FLT_MAX, 0, s.data(), s.data() + s.size());
      painter()->AddText(f, 9, centre - size * 0.5f + shift, color, s.data(), s.data() + s.size());
    };
    for (size_t i = 0; i < 3; ++i) {
      const ImVec2 at = origin + ImVec2(float(i) * (tw + 6), 0);
      const ImRect rect(at, at + ImVec2(tw, 62));
      // The tile's index is compared with the style's numeric value and cast back to it on a
      // click, so the order of the names and previews must follow CaptionStyle.
      const bool current = size_t(e.caption_look.style) == i;
      const Response r = tile("cap-style", i, rect);
      ImDrawList* d = painter();
      d->AddRectFilled(rect.Min, rect.Max, to_imu32(r.hovered && !current ? role::raised(p) : role::panel(p)),
                       9);
      d->AddRect(rect.Min, rect.Max, to_imu32(current ? role::accent(p) : role::border(p)), 9, 0,
                 current ? 2 : 1);
      const ImRect box(rect.Min + ImVec2(6, 6), ImVec2(rect.Max.x - 6, rect.Min.y + 36));
      d->AddRectFilled(box.Min, box.Max, IM_COL32(0x2B, 0x3A, 0x55, 255), 4);
      const ImVec2 mid(rect.GetCenter().x, box.GetCenter().y);
      if (i == 0) {
        // The dark copy goes first, offset by half a unit, so that the white text lies on top with
        // a faint shadow.
        text_at(mid, "Aa bb", IM_COL32(0, 0, 0, 160), {0.5f, 0.5f});
        text_at(mid, "Aa bb", IM_COL32_WHITE);
      } else if (i == 1) {
        d->AddRectFilled(mid - ImVec2(20, 7), mid + ImVec2(20, 7), IM_COL32(12, 14, 18, 200), 3);
        text_at(mid, "Aa bb", IM_COL32_WHITE);
      } else {
        // Shows one word highlighted inside the box: the plain word sits 8 left of the middle and
        // the yellow patch 9 right of it, drawn before its dark text.
        d->AddRectFilled(mid - ImVec2(20, 7), mid + ImVec2(20, 7), IM_COL32(12, 14, 18, 180), 3);
        text_at(mid - ImVec2(8, 0), "Aa", IM_COL32_WHITE);
        const ImVec2 hc = mid + ImVec2(9, 0);
        d->AddRectFilled(hc - ImVec2(7, 5.5f), hc + ImVec2(7, 5.5f), IM_COL32(0xFF, 0xD8, 0x4D, 255), 2);
        text_at(hc, "bb", IM_COL32(0x11, 0x11, 0x11, 255));
      }
      paint_wrapped_centred(d, names[i], {FontFamily::SansMedium, 11}, tw - 8, rect.GetCenter().x,
                            box.Max.y + 6, current ? role::accent_text(p) : role::secondary_text(p));
      // Clicking the style already in use records no change to the edit.
      if (r.clicked && !current)
        a.changes.set([style = CaptionStyle(i)](Edit& e) { e.caption_look.style = style; });
    }
    // The lambda is generic, so it can return a reference into a const or a mutable Edit alike.
    slider_row(tr("Size"), a.changes.field([](auto& e) -> auto& { return e.caption_look.size; }), 0.6f, 1.6f,
               percent_text(e.caption_look.size), p);
    labelled(tr("Position"), p, [&] {
      const std::array<std::string_view, 2> places{tr("Bottom"), tr("Top")};
      // Segment 0 is the bottom and 1 the top. A change is made only when the clicked place
      // differs from the current one.
      if (auto clicked = segmented(places, e.caption_look.top ? 1 : 0, std::nullopt, p);
          clicked && (*clicked == 1) != e.caption_look.top)
        a.changes.set([top = *clicked == 1](Edit& e) { e.caption_look.top = top; });
    });
  });
  card(p, tr("Lines · click to fix a word"), [&] {
    // No vertical spacing, so that rows follow each other at the fixed height of 30 given to the
    // clipper. Otherwise its skipped rows would not match the drawn ones and the list would shift
    // while scrolling.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
    ImGuiListClipper clipper;
    clipper.Begin(int(e.captions.size()), 30);
    while (clipper.Step())
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const Caption& cap = e.captions[size_t(row)];
        // The row number is the caption's index in the edit, and the selection relies on that, so
        // filtering or reordering this list would need a mapping.
        const Selection me = Selection::of(SelectionKind::Caption, size_t(row));
        if (item_list_row(a.icons, std::nullopt, kNoIcon, item_time_text(cap.span.start), cap.text,
                          a.selection == me, p)
                .clicked)
          list_click(a.selection, me, cap.span.start, a.pending);
      }
    ImGui::PopStyleVar();
    ImGui::Dummy({0, 8});
    hint_text(tr("Speech is turned into text on this computer. Nothing is uploaded."), p);
  });
}

} // namespace tavlio::gui
