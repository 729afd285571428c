// What a durable "edit.json" save costs: the editor's save (file data
// synced before the rename, the folder after it) beside the same save left
// to the system's write-back.
#include "fileio.h"
#include "model/edit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An edit of a ten-minute recording with a fair amount of work in it.
tavlio::Edit busy_edit() {
  tavlio::Edit e;
  for (int i = 0; i < 60; ++i)
    e.zooms.push_back(
        tavlio::Zoom{{i * 10'000'000LL, i * 10'000'000LL + 3'000'000}, 2.0f, std::nullopt, i % 2 == 0});
  for (int i = 0; i < 40; ++i)
    e.cuts.push_back({i * 15'000'000LL, i * 15'000'000LL + 500'000});
  return e;
}

struct Figures {
  double median_ms = 0, worst_ms = 0;
};

Figures measure(const fs::path& folder, const std::string& text, base::Durability durability, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto saved = base::replace_by_rename(folder / "edit.json", text, durability);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().line().c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

} // namespace

int main(int argc, char** argv) {
  // The folder matters: a recording lives on the user's disk, not in memory.
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-save.tmp";
  fs::create_directories(folder);
  const std::string text = tavlio::edit_document(busy_edit()).value();
  const int runs = 50;
  Figures synced = measure(folder, text, base::Durability::Synced, runs);
  Figures unsynced = measure(folder, text, base::Durability::Unsynced, runs);
  std::printf("edit.json save (%zu bytes, %d runs, in %s)\n", text.size(), runs, folder.c_str());
  std::printf("  synced (file + folder fsync): median %.3f ms, worst %.3f ms\n", synced.median_ms,
              synced.worst_ms);
  std::printf("  unsynced (reference):         median %.3f ms, worst %.3f ms\n", unsynced.median_ms,
              unsynced.worst_ms);
  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
