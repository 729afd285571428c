// The inspector: the body of the editor's side panel. It shows the panel of
// the selected timeline item, the current tab's title and that tab's cards.
// It reads the `Edit` and asks for field changes through `EditChanges`,
// which the host hands to apply_action; what needs more than a field change
// comes back as one `EditorAction`.
#pragma once

#include "gui/editor/logic/editor_core.h"
#include "gui/kit/kit.h"
#include "model/edit.h"
#include "model/recording.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavlio::gui {

// The nine inspector tabs, in rail order.
enum class InspectorTab : uint8_t {
  Background = 0,
  Cursor = 1,
  Zoom = 2,
  Camera = 3,
  Transcript = 4,
  Text = 5,
  Captions = 6,
  Sound = 7,
  Privacy = 8,
};
inline constexpr size_t inspector_tab_count = 9;

// One entry of the Zoom tab's list: zooms, then highlights, stable by start.
struct ZoomListEntry {
  SelectionKind kind = SelectionKind::Zoom;
  size_t index = 0;
  int64_t start = 0;
};

// The Zoom tab's list, sorted again only when a start of a zoom or a
// highlight changes: the tab shows it every frame.
struct ZoomListCache {
  std::vector<int64_t> zoom_starts;
  std::vector<int64_t> highlight_starts;
  bool made = false;
  std::vector<ZoomListEntry> list;
};

// What the host passes besides the edit, read only.
struct InspectorContext {
  int64_t playhead = 0;
  const Recording* recording = nullptr;
  const Palette* palette = nullptr;
  bool job_running = false;
  bool faces_ready = false;
  // The host's caches of the edit's clips and Zoom tab list; without
  // them each is made when shown.
  const std::vector<ClipSegment>* clips = nullptr;
  ZoomListCache* zoom_list = nullptr;

  int64_t duration() const { return recording ? recording->meta.duration_us : 0; }
};

using WordSelection = std::optional<std::pair<size_t, size_t>>; // anchor, end

// The one action of a frame: a later store replaces an earlier one.
struct PendingAction {
  std::optional<EditorAction> slot;
  void store(EditorAction action) { slot = std::move(action); }
};

// The inspector's side of the edit: it reads the edit, and the changes its
// controls ask for are gathered, to be carried out in order by one
// ChangeEdit action.
class EditChanges {
public:
  explicit EditChanges(const Edit& edit) : edit(edit) {}
  EditChanges(const EditChanges&) = delete;
  EditChanges& operator=(const EditChanges&) = delete;

  const Edit& edit;
  void set(std::function<void(Edit&)> change) { changes_.push_back(std::move(change)); }
  // Every change asked for, as one; empty when none was.
  std::function<void(Edit&)> take();

  // A copy of one field for a control to write; when the control moved it,
  // the new value is asked for as a change. `get` reaches the field from an
  // edit (const or not): a member pointer or `[](auto& e) -> auto& {...}`.
  template <typename Get> class Field {
  public:
    using T = std::remove_cvref_t<std::invoke_result_t<Get&, const Edit&>>;
    Field(EditChanges& changes, Get get)
        : changes_(changes), get_(std::move(get)), value_(std::invoke(get_, changes.edit)), was_(value_) {}
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    ~Field() {
      if (!(value_ == was_))
        changes_.set(
            [get = std::move(get_), value = std::move(value_)](Edit& e) { std::invoke(get, e) = value; });
    }
    operator T&() { return value_; }

  private:
    EditChanges& changes_;
    Get get_;
    T value_;
    T was_;
  };
  template <typename Get> Field<Get> field(Get get) { return Field<Get>(*this, std::move(get)); }

private:
  std::vector<std::function<void(Edit&)>> changes_;
};

std::optional<EditorAction> show_inspector(IconCache& icons, InspectorTab tab, WordSelection& word_selection,
                                           EditChanges& changes, Selection& selection,
                                           const InspectorContext& context);

// ---- Selected-item panels ------------------------------------------------------

// The header of every panel: its colour and the item's span.
struct PanelHead {
  Rgba color;
  int64_t start = 0;
  int64_t end = 0;
};

// Each panel shows item `index` of its list in `changes.edit`, which exists.
void zoom_panel(size_t index, EditChanges& changes, uint32_t picture_width, uint32_t picture_height,
                const PanelHead& head, PendingAction& pending, IconCache& icons, const Palette& palette);
void caption_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                   IconCache& icons, const Palette& palette);
void text_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                IconCache& icons, const Palette& palette);
void highlight_panel(EditChanges& changes, const PanelHead& head, PendingAction& pending, IconCache& icons,
                     const Palette& palette);
void hidden_area_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                       IconCache& icons, const Palette& palette);
void clip_panel(const ClipSegment& clip, EditChanges& changes, bool has_next, const PanelHead& head,
                PendingAction& pending, IconCache& icons, const Palette& palette);

// The segment of the clip panel's speed choice: 0 for a normal clip, else
// the first of 1, 1.5, 2, 4 within 0.01 of the speed; none when none is.
std::optional<size_t> clip_speed_segment(const ClipSegment& clip);

// ---- Tabs ------------------------------------------------------------------------

std::vector<ZoomListEntry> zoom_list(const Edit& edit);
// zoom_list through the cache: the same list, sorted only when it changes.
const std::vector<ZoomListEntry>& cached_zoom_list(ZoomListCache& cache, const Edit& edit);

// The span of a text added at the playhead: 3 s, shorter near the end, at
// least 0.5 s.
Span new_text_span(int64_t playhead, int64_t duration);
// Appends a text of that style at the playhead; returns its index.
size_t add_text_item(Edit& edit, tavlio::TextStyle style, int64_t playhead, int64_t duration);

// The place cell k (reading order in the 3 x 3 grid) stands for.
CamCorner camera_cell_corner(size_t k);
void camera_position_shape(const Palette& palette, CamShape& shape, CamCorner& corner);

// Whether the recording has microphone ("mic…") or computer ("system…") sound.
bool has_microphone(const Recording& recording);
bool has_computer_sound(const Recording& recording);

// ---- The transcript ----------------------------------------------------------------

struct TranscriptWord {
  std::string text;
  size_t caption = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool filler = false;
  bool cut = false;
};

// More than half of [start, end) lies in the cuts (a word of length 0 counts
// as length 1).
bool word_is_cut(int64_t start, int64_t end, const std::vector<Span>& cuts);
std::vector<TranscriptWord> transcript_list(const Edit& edit);
size_t filler_count(const std::vector<TranscriptWord>& words);
// The selection kept when both of its indexes are inside the list.
WordSelection valid_word_selection(const WordSelection& selection, size_t count);
// A click on word i: with Shift and a selection the end moves, else a new one.
void click_word(WordSelection& selection, size_t i, bool shift);
// The first word whose span holds the playhead.
std::optional<size_t> playing_word(const std::vector<TranscriptWord>& words, int64_t playhead);

// "{}:{:02}" of whole minutes and seconds (negative times as 0).
std::string minutes_seconds(int64_t us);

void transcript_view(const std::vector<TranscriptWord>& words, size_t& index, size_t caption, int64_t start,
                     WordSelection& selection, std::optional<size_t> playing, bool shift,
                     PendingAction& pending, const Palette& palette);
void transcript_rows(const std::vector<TranscriptWord>& words, size_t& index, size_t caption,
                     WordSelection& selection, std::optional<size_t> playing, bool shift,
                     PendingAction& pending, const Palette& palette);
void word_selection_bar(IconCache& icons, bool all_cut, size_t lo, size_t hi,
                        const std::vector<TranscriptWord>& words, EditChanges& changes, int64_t duration,
                        WordSelection& selection, const Palette& palette);
void filler_words_bar(IconCache& icons, size_t count, const std::vector<TranscriptWord>& words,
                      EditChanges& changes, int64_t duration, const Palette& palette);
void transcript_status(IconCache& icons, bool microphone, bool job_running, PendingAction& pending,
                       const Palette& palette);
void captions_status(IconCache& icons, bool microphone, bool job_running, PendingAction& pending,
                     const Palette& palette);
void sensitive_check_status(IconCache& icons, size_t found, bool job_running, PendingAction& pending,
                            const Palette& palette);

} // namespace tavlio::gui
