// Cost of one interface text lookup: `tr` in Korean over every key of the
// table, beside a plain hash map from the same keys to the same texts.
#include "i18n/i18n.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tavlio;

namespace {

template <typename F> double best_ns_per_lookup(size_t lookups, F&& f) {
  double best = 1e30;
  for (int run = 0; run < 7; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(lookups));
  }
  return best;
}

} // namespace

int main() {
  auto table = translation_table();
  // Keys as a screen holds them: its own copies, not the table's pointers.
  std::vector<std::string> keys;
  for (const auto& row : table)
    keys.emplace_back(row[0]);
  keys.emplace_back("A text that is not in the table");

  std::unordered_map<std::string_view, std::string_view> plain;
  for (const auto& row : table)
    plain.emplace(row[0], row[static_cast<size_t>(Lang::Ko)]);

  set_current_language(Lang::Ko);
  (void)tr("Cancel"); // builds the index outside the timing

  constexpr int rounds = 2000;
  const size_t lookups = rounds * keys.size();
  size_t sink = 0;
  double ours = best_ns_per_lookup(lookups, [&] {
    for (int r = 0; r < rounds; ++r)
      for (const auto& k : keys)
        sink += tr(k).size();
  });
  double reference = best_ns_per_lookup(lookups, [&] {
    for (int r = 0; r < rounds; ++r)
      for (const auto& k : keys) {
        auto it = plain.find(k);
        sink += it == plain.end() ? k.size() : it->second.size();
      }
  });
  set_current_language(Lang::En);
  double english = best_ns_per_lookup(lookups, [&] {
    for (int r = 0; r < rounds; ++r)
      for (const auto& k : keys)
        sink += tr(k).size();
  });

  std::printf("lookup of %zu keys (%zu rows + 1 missing), best of 7 runs of %d rounds\n", keys.size(),
              table.size(), rounds);
  std::printf("  tr, Korean                          %7.1f ns per lookup\n", ours);
  std::printf("  std::unordered_map<string_view>     %7.1f ns per lookup (reference)\n", reference);
  std::printf("  tr, English (no lookup)             %7.1f ns per lookup\n", english);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
