// The undo history of an edit. Each state holds the edit's lists (cuts,
// splits, captions, zooms and the other items) as shared, immutable pieces,
// and a state shares every list that did not change since the state next to
// it: a step after a change of one clip of a long edit costs a copy of the
// list that changed, not of the whole edit.
#pragma once

#include "model/edit.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace tavlio {

// Most undo states kept.
inline constexpr size_t undo_limit = 200;

// One state of the edit as the history keeps it.
class EditState {
public:
  EditState() = default;
  // `edit`, sharing each list with `near` where the two are equal (copying
  // only the others).
  static EditState of(const Edit& edit, const EditState* near = nullptr);
  // The whole edit again.
  Edit edit() const;
  // Makes `edit`, whose state is `state_of_edit`, this state, copying only
  // the lists the two states do not share.
  void put_into(Edit& edit, const EditState& state_of_edit) const;
  // Every field equal to `edit`'s.
  bool equals(const Edit& edit) const;
  // The piece that holds one of the edit's lists, for telling what is shared.
  template <typename T> const std::vector<T>* list(std::vector<T> Edit::*member) const {
    return static_cast<const std::vector<T>*>(piece(list_index(member)).get());
  }

private:
  // The lists' pieces in field order, each a std::vector of its member's type.
  const std::shared_ptr<const void>& piece(size_t index) const {
    static const std::shared_ptr<const void> none;
    return index < lists_.size() ? lists_[index] : none;
  }
  template <typename T> static size_t list_index(std::vector<T> Edit::*member);

  Edit rest_; // every field but the lists, which are left empty
  std::vector<std::shared_ptr<const void>> lists_;
};

// Undo and redo states of one edit, oldest first; the edit itself is the
// caller's and is handed in at each step.
class EditHistory {
public:
  // The state of `edit` before a change is made to it, to hand to record.
  EditState before(const Edit& edit) const;
  // `before` becomes the newest undo state (the oldest past undo_limit go)
  // and the redo states are dropped.
  void record(EditState before);
  // The newest undo state into `edit`, which becomes the newest redo
  // state; false when there is none. Redo the reverse; it may take the
  // history past the limit, which the next record trims.
  bool undo(Edit& edit);
  bool redo(Edit& edit);

  const std::deque<EditState>& undo_steps() const { return undo_; }
  const std::vector<EditState>& redo_steps() const { return redo_; }

private:
  std::deque<EditState> undo_;
  std::vector<EditState> redo_; // newest last
};

} // namespace tavlio
