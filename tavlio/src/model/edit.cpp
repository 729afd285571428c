/*
 * Loads, saves, compares and copies the edit document, going between struct and JSON text through
 * the Record table of fields. The readers and the damage checks share parse_edit, so they agree on
 * what counts as readable. save_edit runs keep_damaged_edit before write_edit, because the write
 * replaces whatever file is there. The one piece of shared state is an atomic count of copies.
 */
#include "model/edit.h"

#include "fileio.h"

#include <atomic>
#include <system_error>
#include <tuple>

namespace tavlio {

namespace fs = std::filesystem;

namespace {
std::atomic<uint64_t> clones{0};
} // namespace

Edit clone_edit(const Edit& edit) {
  clones.fetch_add(1, std::memory_order_relaxed);
  return edit;
}

uint64_t edit_clones() { return clones.load(std::memory_order_relaxed); }

void assign_changed(Edit& to, const Edit& from) {
  // The fold walks the member pointers in the Record table, so a field left out of that table
  // would not be copied here, though operator== would still compare it.
  std::apply(
      [&](const auto&... field) {
        // A NaN differs from itself: assigned, which is harmless.
        ((to.*field.member == from.*field.member ? void() : void(to.*field.member = from.*field.member)),
         ...);
      },
      base::json::Record<Edit>::fields);
}

base::Result<std::string> edit_document(const Edit& edit) { return base::json::to_pretty(edit); }

base::Result<Edit> parse_edit(std::string_view text) {
  TRY_STATUS(base::json::check_utf8(text));
  return base::json::from_text<Edit>(text);
}

std::optional<Edit> read_edit(const fs::path& folder) {
  auto bytes = base::read_regular_file(folder / edit_file_name);
  if (!bytes) return std::nullopt;
  auto edit = parse_edit(*bytes);
  if (!edit) return std::nullopt;
  return std::move(*edit);
}

base::Result<std::optional<Edit>> read_edit_checked(const fs::path& folder) {
  const fs::path path = folder / edit_file_name;
  std::error_code ec;
  // A dangling link is there, and damaged: only no entry at all is missing.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Edit>();
  const std::string bytes = TRY(base::read_regular_file(path));
  return std::optional<Edit>(TRY(parse_edit(bytes)));
}

bool edit_is_damaged(const fs::path& folder) {
  const fs::path path = folder / edit_file_name;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  auto bytes = base::read_regular_file(path);
  // A file that is there but cannot be read counts as damaged, just like one that does not parse.
  return !bytes || !parse_edit(*bytes);
}

base::Status keep_damaged_edit(const fs::path& folder) {
  auto reads = [](std::string_view bytes) { return bool(parse_edit(bytes)); };
  TRY_CTX(
      base::keep_damaged(folder / edit_file_name, folder / "edit.json.bad", reads, base::kDocumentSizeLimit),
      "keep edit.json.bad");
  return {};
}

base::Status write_edit(const fs::path& folder, const Edit& edit) {
  // The text is made first, so a failure here leaves the file on disk untouched.
  const std::string text = TRY(edit_document(edit));
  TRY_STATUS_CTX(base::replace_by_rename(folder / edit_file_name, text), "replace edit.json");
  return {};
}

base::Status save_edit(const fs::path& folder, const Edit& edit) {
  // An editor that could not read the document works on a fresh one; the
  // user's file is moved aside instead of being overwritten.
  TRY_STATUS(keep_damaged_edit(folder));
  return write_edit(folder, edit);
}

} // namespace tavlio
