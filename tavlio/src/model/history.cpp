/*
 * Splits an edit into separately held lists plus a remainder, and moves such states between an
 * undo and a redo stack. Every operation walks the fields of Record<Edit> through each_field, so a
 * list has the same index in each state and the untyped pieces can be cast back to their own type.
 * A caller takes before() ahead of a change and hands it to record(); undo and redo then swap the
 * caller's edit with the newest state of one stack.
 */
#include "model/history.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace tavlio {

namespace {

// Decides at compile time whether a field gets a piece of its own or stays in rest_.
template <typename M> struct IsList : std::false_type {};
template <typename T> struct IsList<std::vector<T>> : std::true_type {};

template <typename F> using MemberOf = std::remove_cvref_t<decltype(std::declval<Edit&>().*(F{}.member))>;

// Calls visit(field, list) for each field of the edit in field order; `list`
// counts the list fields before it, which visit steps past each list.
template <typename V> void each_field(V&& visit) {
  size_t list = 0;
  // The comma fold visits the fields strictly left to right, which the running list count depends
  // on.
  std::apply([&](const auto&... field) { (visit(field, list), ...); }, base::json::Record<Edit>::fields);
}

} // namespace

// Every list advances the count, but only members of the same vector type are compared, as
// pointers to members of different types cannot be. The body stands in this file, so each element
// type asked for elsewhere needs an explicit instantiation below.
template <typename T> size_t EditState::list_index(std::vector<T> Edit::*member) {
  size_t found = 0;
  each_field([&](const auto& field, size_t& list) {
    using M = MemberOf<std::decay_t<decltype(field)>>;
    if constexpr (IsList<M>::value) {
      if constexpr (std::is_same_v<M, std::vector<T>>)
        if (field.member == member) found = list;
      ++list;
    }
  });
  return found;
}

EditState EditState::of(const Edit& edit, const EditState* near) {
  EditState state;
  each_field([&](const auto& field, size_t& list) {
    using M = MemberOf<std::decay_t<decltype(field)>>;
    const M& value = edit.*field.member;
    if constexpr (IsList<M>::value) {
      // Null when there is no neighbour or it was default-constructed and holds no pieces; the
      // list is then copied.
      const auto* shared = near ? static_cast<const M*>(near->piece(list).get()) : nullptr;
      if (shared && *shared == value)
        state.lists_.push_back(near->piece(list));
      else
        state.lists_.push_back(std::make_shared<const M>(value));
      ++list;
    } else {
      state.rest_.*field.member = value;
    }
  });
  return state;
}

Edit EditState::edit() const {
  Edit edit = rest_;
  each_field([&](const auto& field, size_t& list) {
    using M = MemberOf<std::decay_t<decltype(field)>>;
    if constexpr (IsList<M>::value) {
      // A state without pieces leaves the list empty, as it is in rest_.
      if (const auto* held = static_cast<const M*>(piece(list).get())) edit.*field.member = *held;
      ++list;
    }
  });
  return edit;
}

// The caller must pass the true state of the edit: a list whose piece is shared is skipped, so a
// wrong state would leave old contents in place. Pieces are compared by address, so equal lists
// held separately are merely copied again.
void EditState::put_into(Edit& edit, const EditState& state_of_edit) const {
  each_field([&](const auto& field, size_t& list) {
    using M = MemberOf<std::decay_t<decltype(field)>>;
    if constexpr (IsList<M>::value) {
      // A piece both states share holds what the edit holds already.
      if (piece(list) != state_of_edit.piece(list)) {
        const auto* held = static_cast<const M*>(piece(list).get());
        edit.*field.member = held ? *held : M{};
      }
      ++list;
    } else {
      edit.*field.member = rest_.*field.member;
    }
  });
}

bool EditState::equals(const Edit& edit) const {
  bool same = true;
  each_field([&](const auto& field, size_t& list) {
    using M = MemberOf<std::decay_t<decltype(field)>>;
    if constexpr (IsList<M>::value) {
      const auto* held = static_cast<const M*>(piece(list).get());
      // A missing piece counts as different, so a default-constructed state does not equal even an
      // empty edit.
      same = same && held && *held == edit.*field.member;
      ++list;
    } else {
      same = same && rest_.*field.member == edit.*field.member;
    }
  });
  return same;
}

// The lists whose pieces callers ask for.
template size_t EditState::list_index(std::vector<Span> Edit::*);
template size_t EditState::list_index(std::vector<int64_t> Edit::*);
template size_t EditState::list_index(std::vector<SpeedRange> Edit::*);
template size_t EditState::list_index(std::vector<Zoom> Edit::*);
template size_t EditState::list_index(std::vector<Redaction> Edit::*);
template size_t EditState::list_index(std::vector<Caption> Edit::*);
template size_t EditState::list_index(std::vector<Highlight> Edit::*);
template size_t EditState::list_index(std::vector<TextItem> Edit::*);

EditState EditHistory::before(const Edit& edit) const {
  // The newest state differs from the edit only by the last change.
  return EditState::of(edit, undo_.empty() ? nullptr : &undo_.back());
}

void EditHistory::record(EditState before) {
  undo_.push_back(std::move(before));
  // Loops rather than dropping one, because redo can have pushed the stack several states past the
  // limit.
  while (undo_.size() > undo_limit)
    undo_.pop_front();
  redo_.clear();
}

namespace {

// The newest state of `from` into `edit`, whose state goes onto `to`.
template <typename From, typename To> bool step(From& from, To& to, Edit& edit) {
  if (from.empty()) return false;
  // The order matters: the current edit is captured before it is overwritten, put_into then needs
  // that capture to find the shared lists, and the source state is popped only after it has been
  // read.
  to.push_back(EditState::of(edit, &from.back()));
  from.back().put_into(edit, to.back());
  from.pop_back();
  return true;
}

} // namespace

bool EditHistory::undo(Edit& edit) { return step(undo_, redo_, edit); }

bool EditHistory::redo(Edit& edit) { return step(redo_, undo_, edit); }

} // namespace tavlio
