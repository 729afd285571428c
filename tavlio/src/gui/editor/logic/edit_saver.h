// Writing "edit.json" off the interface thread. The editor hands the newest
// edit; a save that is running is followed by one save of the newest edit
// handed meanwhile, so quick changes never queue up writes.
#pragma once

#include "error.h"
#include "model/edit.h"
#include "threads.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavlio::gui {

class EditSaver {
public:
  // `damaged`: the folder's "edit.json" was there but did not read when the
  // editor opened it; the first save keeps it as "edit.json.bad".
  EditSaver(std::filesystem::path folder, bool damaged);
  // Finishes what was handed, then stops.
  ~EditSaver();
  EditSaver(const EditSaver&) = delete;
  EditSaver& operator=(const EditSaver&) = delete;

  // Hands the edit of this revision over; an older edit not yet being
  // written is dropped in its favour.
  void hand(Edit edit, uint64_t revision);
  // Waits until every edit handed so far is written (or failed).
  void flush();

  struct Outcome {
    uint64_t revision = 0;
    base::Status status;
  };
  // The finished saves since the last call, oldest first.
  std::vector<Outcome> take_outcomes();

private:
  struct Shared {
    std::filesystem::path folder;
    bool damaged = false;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::pair<Edit, uint64_t>> pending;
    bool writing = false;
    bool stop = false;
    std::vector<Outcome> outcomes;
  };
  static void run(Shared& shared);

  std::shared_ptr<Shared> shared_;
  base::Task<void> task_;
};

} // namespace tavlio::gui
