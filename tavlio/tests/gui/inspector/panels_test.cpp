// The selected item's panel above the tab, the lists that select items, and
// the transcript's words: what each control does to the edit and which
// action it hands back.
#include "harness.h"
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace tavlio::gui::testing {
namespace {

template <typename A> bool last_is(const Bench& b) {
  return !b.actions.empty() && std::holds_alternative<A>(b.actions.back().value);
}

// The clips [0, 3 s), [3 s, 6 s), [6 s, 10 s).
void three_clips(Editor& e) { e.edit.splits = {3'000'000, 6'000'000}; }

TEST(InspectorPanels, ZoomPanelTouchesMakeTheZoomManual) {
  Bench b;
  b.editor->tab = InspectorTab::Cursor;
  b.editor->edit.zooms.push_back({{1'000'000, 2'000'000}, 2.0f, std::nullopt, true});
  b.editor->selection = Selection::of(SelectionKind::Zoom, 0);
  b.frame();
  std::vector<Found> found = b.scan();
  // Amount, Follow cursor, Fixed point, Pick point, Delete, then the tab.
  ASSERT_GT(found.size(), 5u);
  b.drag(found[0].at, {found[0].at.x + 40, found[0].at.y});
  EXPECT_GT(b.editor->edit.zooms[0].scale, 2.0f);
  EXPECT_FALSE(b.editor->edit.zooms[0].automatic);
  EXPECT_EQ(b.editor->history.undo_steps().size(), 1u);

  b.editor->edit.zooms[0] = {{1'000'000, 2'000'000}, 2.0f, std::nullopt, true};
  b.click(found[2].at);
  EXPECT_EQ(b.editor->edit.zooms[0].focus, (Point{960, 540}));
  EXPECT_FALSE(b.editor->edit.zooms[0].automatic);
  EXPECT_TRUE(last_is<EditorAction::AimZoom>(b));
  b.actions.clear();
  b.click(found[2].at); // already the chosen segment
  EXPECT_TRUE(b.actions.empty());
  b.click(found[1].at);
  EXPECT_FALSE(b.editor->edit.zooms[0].focus);
  EXPECT_TRUE(b.actions.empty());
  b.click(found[4].at);
  EXPECT_TRUE(last_is<EditorAction::DeleteSelected>(b));
}

TEST(InspectorPanels, ASelectedZoomSpanIsOrderedAndClamped) {
  Bench b;
  b.editor->edit.zooms.push_back({{12'000'000, -5}, 2.0f, std::nullopt, false});
  b.editor->selection = Selection::of(SelectionKind::Zoom, 0);
  b.frame();
  EXPECT_EQ(b.editor->edit.zooms[0].span, (Span{0, 10'000'000}));
  EXPECT_EQ(b.editor->history.undo_steps().size(), 1u);
  // A stale index shows nothing and changes nothing.
  Bench stale;
  stale.editor->edit.zooms.resize(3);
  stale.editor->selection = Selection::of(SelectionKind::Zoom, 7);
  const size_t plain = Bench().scan().size();
  stale.frame();
  EXPECT_EQ(stale.scan().size(), plain);
  EXPECT_TRUE(stale.editor->history.undo_steps().empty());
}

TEST(InspectorPanels, ClipPanelSpeedsCutsAndJoins) {
  struct Step {
    size_t clip, control;
    std::function<bool(const Edit&, const Bench&)> check;
  };
  const std::vector<Step> steps = {
      // Segments 1x 1.5x 2x 4x, then Cut this part and Join with next.
      {1, 2,
       [](const Edit& e, const Bench&) {
         return e.speeds.size() == 1 && e.speeds[0].first == Span{3'000'000, 6'000'000} &&
                e.speeds[0].second == 2;
       }},
      {1, 4,
       [](const Edit& e, const Bench&) {
         return e.cuts.size() == 1 && e.cuts[0] == Span{3'000'000, 6'000'000};
       }},
      {1, 5, [](const Edit&, const Bench& b) { return last_is<EditorAction::JoinWithNext>(b); }},
      // The last clip has no Join with next.
      {2, 4, [](const Edit& e, const Bench&) { return e.cuts.size() == 1 && e.cuts[0].start == 6'000'000; }},
  };
  for (const Step& s : steps) {
    Bench b;
    three_clips(*b.editor);
    b.editor->tab = InspectorTab::Cursor;
    b.editor->selection = Selection::of(SelectionKind::Clip, s.clip);
    b.frame();
    const std::vector<Found> found = b.scan();
    ASSERT_GT(found.size(), s.control);
    b.click(found[s.control].at);
    EXPECT_TRUE(s.check(b.editor->edit, b)) << s.clip << " " << s.control;
  }
  // A cut clip offers Bring back.
  Bench b;
  three_clips(*b.editor);
  b.editor->edit.cuts = {{3'000'000, 6'000'000}};
  b.editor->selection = Selection::of(SelectionKind::Clip, 1);
  b.frame();
  b.click(b.scan()[0].at);
  EXPECT_TRUE(b.editor->edit.cuts.empty());
  EXPECT_EQ(b.editor->history.undo_steps().size(), 1u);
}

TEST(InspectorPanels, ClipButtonsTooLongForHalfTheRowStackInsteadOfBeingCut) {
  struct Case {
    Lang lang;
    bool cut; // the clip is cut: Bring back, else Cut this part
    bool stacked;
  };
  for (const Case& c :
       {Case{Lang::En, false, false}, Case{Lang::De, false, true}, Case{Lang::Fr, false, true},
        Case{Lang::De, true, true}, Case{Lang::Ja, false, false}}) {
    set_current_language(c.lang);
    Bench b;
    three_clips(*b.editor);
    if (c.cut) b.editor->edit.cuts = {{3'000'000, 6'000'000}};
    b.editor->tab = InspectorTab::Cursor;
    b.editor->selection = Selection::of(SelectionKind::Clip, 1);
    b.frame();
    (void)take_cut_texts();
    b.frame();
    const std::vector<std::string> cut = take_cut_texts();
    const std::string first(tr(c.cut ? "Bring back" : "Cut this part")), join(tr("Join with next"));
    for (const std::string& text : cut) {
      EXPECT_NE(text, first) << int(c.lang);
      EXPECT_NE(text, join) << int(c.lang);
    }
    // The two buttons: one above the other, or side by side.
    const std::vector<Found> found = b.scan();
    const size_t at = c.cut ? 0 : 4; // after the four speed segments
    ASSERT_GT(found.size(), at + 1);
    if (c.stacked) {
      EXPECT_GT(found[at + 1].at.y, found[at].at.y + 20) << int(c.lang);
    } else {
      EXPECT_NEAR(found[at + 1].at.y, found[at].at.y, 3) << int(c.lang);
    }
    b.click(found[at + 1].at);
    EXPECT_TRUE(last_is<EditorAction::JoinWithNext>(b)) << int(c.lang);
  }
  set_current_language(Lang::En);
}

TEST(InspectorPanels, ClipSpeedSegment) {
  const std::vector<std::pair<ClipSegment, std::optional<size_t>>> table = {
      {{0, 1, ClipState::Normal, 1}, 0},
      {{0, 1, ClipState::Speed, 1.5f}, 1},
      {{0, 1, ClipState::Speed, 2.005f}, 2},
      {{0, 1, ClipState::Speed, 4}, 3},
      {{0, 1, ClipState::Speed, 1.25f}, std::nullopt},
      {{0, 1, ClipState::Cut, 1}, std::nullopt},
  };
  for (const auto& [clip, segment] : table)
    EXPECT_EQ(clip_speed_segment(clip), segment) << clip.speed;
}

TEST(InspectorPanels, LabelTextAndHiddenAreaPanels) {
  Bench b;
  b.editor->tab = InspectorTab::Cursor;
  TextItem label;
  label.style = tavlio::TextStyle::Label;
  b.editor->edit.texts = {TextItem{}, label};
  b.editor->selection = Selection::of(SelectionKind::Text, 1);
  b.frame();
  std::vector<Found> found = b.scan();
  // Text field, Size, Light Dark Color, Pointer line, Place it, Delete.
  ASSERT_GT(found.size(), 7u);
  b.click(found[6].at);
  ASSERT_TRUE(last_is<EditorAction::PlaceText>(b));
  EXPECT_EQ(std::get<EditorAction::PlaceText>(b.actions.back().value).index, 1u);
  b.click(found[4].at);
  EXPECT_EQ(b.editor->edit.texts[1].tone, TextTone::Color);

  Bench h;
  h.editor->tab = InspectorTab::Cursor;
  h.editor->edit.redactions.push_back({{0, 1'000'000}, {0, 0, 0.1f, 0.1f}, RedactionKind::Mosaic, {}});
  h.editor->selection = Selection::of(SelectionKind::Hidden, 0);
  h.frame();
  found = h.scan();
  // Pixels, Solid, Show this area.
  h.click(found[1].at);
  EXPECT_EQ(h.editor->edit.redactions[0].kind, RedactionKind::Black);
  h.click(found[2].at);
  EXPECT_TRUE(last_is<EditorAction::DeleteSelected>(h));
}

TEST(InspectorPanels, ListsSelectAndSeek) {
  Bench b;
  b.editor->tab = InspectorTab::Privacy;
  b.editor->edit.redactions.push_back(
      {{1'000'000, 2'000'000}, {}, RedactionKind::Mosaic, std::string("E-mail")});
  b.editor->edit.redactions.push_back({{65'000'000, 125'500'000}, {}, RedactionKind::Mosaic, {}});
  b.frame();
  std::vector<Found> found = b.scan();
  // The status (its pill and Check again), row 0, its eye, row 1, its eye,
  // Hide an area: the found area shows the status instead of the scan button.
  ASSERT_EQ(found.size(), 7u);
  b.click(found[2].at);
  EXPECT_EQ(b.editor->selection, Selection::of(SelectionKind::Hidden, 0));
  ASSERT_TRUE(last_is<EditorAction::Seek>(b));
  EXPECT_EQ(std::get<EditorAction::Seek>(b.actions.back().value).time, 1'000'000);
  // With row 0 selected (its panel now above), the eye of row 1.
  found = b.scan();
  b.click(found[found.size() - 2].at);
  EXPECT_EQ(b.editor->selection, Selection::of(SelectionKind::Hidden, 1));
  EXPECT_TRUE(last_is<EditorAction::DeleteSelected>(b));
  EXPECT_EQ(minutes_seconds(65'000'000) + " – " + minutes_seconds(125'500'000), "1:05 – 2:05");
}

TEST(InspectorPanels, ZoomListPutsZoomsFirstAtEqualStarts) {
  Edit e;
  e.highlights.push_back({{3'000'000, 4'000'000}, {}});
  e.zooms.push_back({{5'000'000, 6'000'000}, 2, {}, false});
  e.zooms.push_back({{3'000'000, 4'000'000}, 2, {}, false});
  const std::vector<ZoomListEntry> list = zoom_list(e);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, SelectionKind::Zoom);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[1].kind, SelectionKind::Highlight);
  EXPECT_EQ(list[2].index, 0u);
}

TEST(InspectorPanels, CachedZoomListFollowsEveryChangeOfTheStarts) {
  auto same = [](const std::vector<ZoomListEntry>& a, const std::vector<ZoomListEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.kind == y.kind && x.index == y.index && x.start == y.start;
    });
  };
  Edit e;
  e.zooms.push_back({{5'000'000, 6'000'000}, 2, {}, false});
  e.zooms.push_back({{1'000'000, 2'000'000}, 2, {}, false});
  e.highlights.push_back({{3'000'000, 4'000'000}, {}});
  ZoomListCache cache;
  const std::pair<const char*, std::function<void(Edit&)>> steps[] = {
      {"as made", [](Edit&) {}},
      {"a zoom moved past another", [](Edit& e) { e.zooms[1].span.start = 7'000'000; }},
      {"a zoom added",
       [](Edit& e) {
         e.zooms.push_back({{0, 500'000}, 2, {}, false});
       }},
      {"a highlight moved", [](Edit& e) { e.highlights[0].span.start = 0; }},
      {"a zoom removed", [](Edit& e) { e.zooms.erase(e.zooms.begin()); }},
      {"a zoom and a highlight swap starts",
       [](Edit& e) { std::swap(e.zooms[0].span.start, e.highlights[0].span.start); }},
      {"all gone", [](Edit& e) { e.zooms.clear(), e.highlights.clear(); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step(e);
    EXPECT_TRUE(same(cached_zoom_list(cache, e), zoom_list(e)));
  }
}

TEST(InspectorPanels, NewTextsStartAtThePlayhead) {
  EXPECT_EQ(new_text_span(10'000'000, 60'000'000), (Span{10'000'000, 13'000'000}));
  EXPECT_EQ(new_text_span(59'800'000, 60'000'000), (Span{59'800'000, 60'300'000}));
  Bench b;
  b.editor->tab = InspectorTab::Text;
  b.editor->playhead = 2'000'000;
  b.frame();
  const std::vector<Found> found = b.scan();
  b.click(found[1].at); // Name tag
  ASSERT_EQ(b.editor->edit.texts.size(), 1u);
  EXPECT_EQ(b.editor->edit.texts[0].style, tavlio::TextStyle::Lower);
  EXPECT_EQ(b.editor->edit.texts[0].sub, "What you do");
  EXPECT_EQ(b.editor->selection, Selection::of(SelectionKind::Text, 0));
  EXPECT_TRUE(b.actions.empty());
}

TEST(InspectorPanels, CameraPerClipLayout) {
  Bench b;
  three_clips(*b.editor);
  b.editor->tab = InspectorTab::Camera;
  b.editor->edit.cam.layouts = {{{2'000'000, 4'000'000}, CamLayout::Split},
                                {{5'000'000, 7'000'000}, CamLayout::Split},
                                {{8'000'000, 9'000'000}, CamLayout::Split}};
  b.editor->selection = Selection::of(SelectionKind::Clip, 1);
  b.frame();
  std::vector<Found> found = b.scan();
  // The last four controls are the part's layouts.
  ASSERT_GE(found.size(), 4u);
  b.click(found[found.size() - 2].at); // Camera only
  const std::vector<CamLayoutRange> want = {{{8'000'000, 9'000'000}, CamLayout::Split},
                                            {{3'000'000, 6'000'000}, CamLayout::CameraOnly}};
  EXPECT_EQ(b.editor->edit.cam.layouts, want);
  found = b.scan();
  b.click(found.back().at); // Default
  EXPECT_EQ(b.editor->edit.cam.layouts.size(), 1u);
  // Follow my face asks for the face job only before faces were found.
  for (bool ready : {false, true}) {
    Bench f;
    f.editor->tab = InspectorTab::Camera;
    f.editor->faces_ready = ready;
    f.frame();
    const std::vector<Found> c = f.scan();
    // Show camera, three layouts, the grid, three shapes, Size, Mirror, Follow my face.
    const Found follow = c[c.size() - 1];
    f.click(follow.at);
    EXPECT_TRUE(f.editor->edit.cam.follow_face);
    EXPECT_EQ(last_is<EditorAction::FindFace>(f), !ready);
  }
}

// ---- The transcript ----------------------------------------------------------------

TEST(Transcript, WordsMoreThanHalfInCutsAreCut) {
  struct Row {
    int64_t start, end;
    std::vector<Span> cuts;
    bool cut;
  };
  const std::vector<Row> table = {
      {0, 200'000, {{0, 120'000}}, true},
      {0, 200'000, {{0, 100'000}}, false},
      {0, 200'000, {{0, 60'000}, {150'000, 200'000}}, true},
      {5, 5, {{0, 10}}, false},
      {5, 6, {{5, 6}}, true},
      {0, 200'000, {{200'000, 300'000}}, false},
  };
  for (const Row& r : table)
    EXPECT_EQ(word_is_cut(r.start, r.end, r.cuts), r.cut) << r.start << " " << r.end;
}

TEST(Transcript, TheListMarksCutWordsLikeTheRuleWithUnsortedOverlappingCuts) {
  Edit e;
  Caption c;
  for (int i = 0; i < 60; ++i)
    c.words.push_back({{i * 100'000, i * 100'000 + (i % 4) * 40'000}, "w", false});
  e.captions.push_back(c);
  // Unsorted, overlapping, one long cut reaching over many short ones.
  e.cuts = {{2'500'000, 2'530'000}, {100'000, 4'000'000},   {150'000, 160'000},
            {4'510'000, 4'560'000}, {4'540'000, 4'600'000}, {5'000'000, 5'000'000}};
  const std::vector<TranscriptWord> words = transcript_list(e);
  ASSERT_EQ(words.size(), 60u);
  for (const TranscriptWord& w : words)
    EXPECT_EQ(w.cut, word_is_cut(w.start, w.end, e.cuts)) << w.start;
  e.cuts = {{4'510'000, 4'560'000}, {4'540'000, 4'600'000}};
  EXPECT_TRUE(transcript_list(e)[45].cut);
}

TEST(Transcript, SelectionAnchorAndEnd) {
  WordSelection s;
  click_word(s, 3, false);
  click_word(s, 7, true);
  EXPECT_EQ(s, (std::pair<size_t, size_t>{3, 7}));
  click_word(s, 1, true);
  EXPECT_EQ(s, (std::pair<size_t, size_t>{3, 1}));
  click_word(s, 5, false);
  EXPECT_EQ(s, (std::pair<size_t, size_t>{5, 5}));
  EXPECT_EQ(valid_word_selection(std::pair<size_t, size_t>{2, 8}, 8), std::nullopt);
  EXPECT_EQ(valid_word_selection(std::pair<size_t, size_t>{7, 2}, 8), (std::pair<size_t, size_t>{7, 2}));
}

Edit captioned() {
  Edit e;
  Caption c{{0, 8'000'000}, "one two um four five six seven eight", {}};
  const char* words[] = {"one", "two", "um", "four", "five", "six", "seven", "eight"};
  for (int i = 0; i < 8; ++i)
    c.words.push_back({{i * 1'000'000, i * 1'000'000 + 800'000}, words[i], i == 2});
  e.captions.push_back(c);
  return e;
}

TEST(Transcript, SelectCutAndBringBackThroughTheTab) {
  Bench b;
  b.editor->tab = InspectorTab::Transcript;
  b.editor->edit = captioned();
  b.editor->playhead = 850'000; // between words: none is playing
  b.frame();
  // The status pill, Redo, the eight words, Remove filler words.
  std::vector<Found> found = b.scan(2, 600, 4);
  ASSERT_EQ(found.size(), 11u);
  b.click(found[2 + 3].at);
  ASSERT_TRUE(last_is<EditorAction::Seek>(b));
  EXPECT_EQ(std::get<EditorAction::Seek>(b.actions.back().value).time, 3'000'000);
  // The selection bar now stands above the words.
  found = b.scan(2, 600, 4);
  ASSERT_EQ(found.size(), 12u);
  b.ui.io().KeyShift = true;
  b.click(found[3 + 6].at);
  b.ui.io().KeyShift = false;
  EXPECT_EQ(b.editor->word_selection, (std::pair<size_t, size_t>{3, 6}));
  // The selection bar's button comes first now.
  found = b.scan(2, 600, 4);
  b.click(found[2].at);
  EXPECT_EQ(b.editor->edit.cuts, (std::vector<Span>{{3'000'000, 6'800'000}}));
  EXPECT_FALSE(b.editor->word_selection);
  EXPECT_EQ(b.editor->history.undo_steps().size(), 1u);
  const std::vector<TranscriptWord> words = transcript_list(b.editor->edit);
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(words[i].cut, i >= 3 && i <= 6) << i;
  EXPECT_EQ(filler_count(words), 1u);
  // Remove filler words, then Bring back all.
  found = b.scan(2, 600, 4);
  b.click(found[found.size() - 2].at);
  EXPECT_EQ(filler_count(transcript_list(b.editor->edit)), 0u);
  found = b.scan(2, 600, 4);
  b.click(found.back().at);
  // Only the words' own spans come back; the pauses between them stay cut.
  for (const TranscriptWord& w : transcript_list(b.editor->edit))
    EXPECT_FALSE(w.cut) << w.text;
  EXPECT_FALSE(b.editor->edit.cuts.empty());
}

// The colours of the plain filled shapes under `at` in the last frame drawn
// (text and gradients left out), bottom first.
std::vector<ImU32> fills_under(ImVec2 at) {
  std::vector<ImU32> found;
  const ImDrawData* data = ImGui::GetDrawData();
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  auto side = [](ImVec2 a, ImVec2 b, ImVec2 p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
  };
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer)
      for (unsigned i = cmd.IdxOffset; i + 2 < cmd.IdxOffset + cmd.ElemCount; i += 3) {
        const ImDrawVert& a = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(i)])];
        const ImDrawVert& b = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(i + 1)])];
        const ImDrawVert& c = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(i + 2)])];
        if (a.col != b.col || a.col != c.col || a.uv.x != white.x || a.uv.y != white.y) continue;
        const float s1 = side(a.pos, b.pos, at), s2 = side(b.pos, c.pos, at), s3 = side(c.pos, a.pos, at);
        if ((s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0)) found.push_back(a.col);
      }
  }
  return found;
}

// The colour of the topmost plain filled shape under `at`; 0 for none.
ImU32 fill_under(ImVec2 at) {
  auto fills = fills_under(at);
  return fills.empty() ? 0 : fills.back();
}

// Whether a plain filled shape of `colour` lies under `at` in the last frame.
bool filled_with(ImVec2 at, ImU32 colour) {
  auto fills = fills_under(at);
  return std::find(fills.begin(), fills.end(), colour) != fills.end();
}

TEST(ButtonKinds, NoneIsDrawnInThePrimaryKind) {
  Bench b;
  b.editor->edit.background.value = Background::None{};
  b.frame();
  std::vector<Found> found = b.scan();
  // The gradient tiles, Image…, None and the rest.
  ASSERT_GE(found.size(), 2u);
  b.frame();
  // Image…, the first plain secondary button, and None beside it.
  const auto image = std::find_if(found.begin(), found.end(), [&](const Found& f) {
    return fill_under(f.at) == to_imu32(b.palette->control);
  });
  ASSERT_TRUE(image != found.end() && image + 1 != found.end());
  const Found none = *(image + 1);
  EXPECT_EQ(none.at.y, image->at.y);
  EXPECT_TRUE(filled_with(none.at, to_imu32(b.palette->contrast))) << "None";
  EXPECT_FALSE(filled_with(none.at, to_imu32(b.palette->accent))) << "None";
}

TEST(ButtonKinds, CutOverSelectedWordsIsDrawnInThePrimaryKind) {
  Bench b;
  b.editor->tab = InspectorTab::Transcript;
  b.editor->edit = captioned();
  b.editor->playhead = 850'000;
  b.editor->word_selection = std::pair<size_t, size_t>{3, 6};
  b.frame();
  // The status pill, Redo, then the selection bar's Cut.
  std::vector<Found> found = b.scan(2, 600, 4);
  ASSERT_GE(found.size(), 3u);
  b.frame();
  // The first point found is on the button's rounded corner: look a little inside.
  const ImVec2 inside = found[2].at + ImVec2{6, 4};
  EXPECT_TRUE(filled_with(inside, to_imu32(b.palette->contrast))) << "Cut";
  EXPECT_FALSE(filled_with(inside, to_imu32(b.palette->accent))) << "Cut";
  b.click(found[2].at);
  EXPECT_EQ(b.editor->edit.cuts, (std::vector<Span>{{3'000'000, 6'800'000}})) << "that was Cut";
}

TEST(JobCard, AFailedDownloadOffersTryAgainWhichMakesTheCaptionsAgain) {
  Bench b;
  b.editor->job_failure =
      Message::error("The speech model is downloaded once, on first use, and could not be fetched: "
                     "https://huggingface.co/openai/whisper-base/resolve/main/config.json: "
                     "The server was not found: huggingface.co · To use model files you already have, copy "
                     "config.json, tokenizer.json and model.safetensors into "
                     "/home/someone/.cache/Tavlio/models/whisper-base/");
  b.editor->job_failure_try_again = true;
  b.frame();
  const std::vector<Found> found = b.scan(2, 300, 10);
  // Dismiss at the top right, then Try again under the message (the tab's
  // controls follow).
  ASSERT_GE(found.size(), 2u);
  EXPECT_GT(found[0].at.x, 200);
  EXPECT_LT(found[1].at.x, 150);
  EXPECT_GT(found[1].at.y, found[0].at.y + 30) << "under a message of several lines";
  b.click(found[1].at);
  EXPECT_TRUE(last_is<EditorAction::MakeCaptions>(b));
  // The address and the model folder wrap at their slashes: nothing is cut.
  for (const std::string& text : take_cut_texts()) {
    EXPECT_EQ(text.find("huggingface"), std::string::npos) << text;
    EXPECT_EQ(text.find("whisper-base"), std::string::npos) << text;
  }
  // Without it, the card's one control is Dismiss.
  Bench plain;
  plain.editor->job_failure = Message::error("Captions could not be made.");
  plain.frame();
  EXPECT_EQ(plain.scan(2, 50, 10).size(), 1u);
}

TEST(JobCard, AFailedJobsMessageStaysUntilDismissedOrTheNextJob) {
  Bench b;
  b.editor->job_failure = Message::error("Captions need the speech module, which is not installed.");
  b.frame();
  std::vector<Found> found = b.scan();
  ASSERT_FALSE(found.empty());
  b.frame();
  // The warning look: a translucent amber fill (more red than blue).
  const ImU32 card = fill_under({150, 40});
  EXPECT_GT(card & 0xff, (card >> 16) & 0xff) << std::hex << card;
  b.click(found.front().at); // Dismiss, the card's one control
  EXPECT_FALSE(b.editor->job_failure);
  b.editor->job_failure = Message::plain("again");
  b.editor->job = make_box<Job>();
  b.frame();
  EXPECT_FALSE(b.editor->job_failure) << "a new job takes the card";
}

TEST(Transcript, AStaleSelectionIsDroppedWhenTheTabIsDrawn) {
  Bench b;
  b.editor->edit = captioned();
  b.editor->word_selection = std::pair<size_t, size_t>{2, 9};
  b.editor->tab = InspectorTab::Cursor;
  b.frame();
  EXPECT_TRUE(b.editor->word_selection); // kept while the tab is not shown
  b.editor->tab = InspectorTab::Transcript;
  b.frame();
  EXPECT_FALSE(b.editor->word_selection);
}

TEST(Transcript, EmptyCardsOfferTheJobWhenThereIsAMicrophone) {
  struct Row {
    bool mic, job, captions_without_words;
    InspectorTab tab;
    bool enabled;
  };
  const std::vector<Row> table = {
      {true, false, false, InspectorTab::Transcript, true},
      {true, false, true, InspectorTab::Transcript, true},
      {false, false, false, InspectorTab::Transcript, false},
      {true, false, false, InspectorTab::Captions, true},
      {false, false, false, InspectorTab::Captions, false},
  };
  for (const Row& r : table) {
    Bench b(Bench::recording(true, r.mic, true));
    b.editor->tab = r.tab;
    if (r.captions_without_words) b.editor->edit.captions.push_back({{0, 1'000'000}, "hello", {}});
    b.frame();
    // A disabled button is not even found.
    const std::vector<Found> found = b.scan();
    ASSERT_EQ(found.size(), r.enabled ? 1u : 0u) << r.mic << int(r.tab);
    if (r.enabled) {
      b.click(found[0].at);
      EXPECT_TRUE(last_is<EditorAction::MakeCaptions>(b));
    }
  }
}

} // namespace
} // namespace tavlio::gui::testing
