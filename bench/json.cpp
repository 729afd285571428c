// JSON reading and writing speed beside nlohmann::json on the same text.
#include "json.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace json = base::json;

namespace {

// One event of the log. The unnamed namespace closes right after it because the specialisation
// that follows must be declared in a scope enclosing base::json.
struct Line {
  int64_t t = 0;
  std::string kind;
  int32_t x = 0;
  int32_t y = 0;
  std::vector<std::string> keys;
};

} // namespace

// Ties each JSON key to a member by pointer, for both reading and writing. It has to come before
// the first use of Line with the json functions, or the specialisation would be too late.
template <> struct base::json::Record<Line> {
  static constexpr const char* name = "Line";
  static constexpr auto fields = std::make_tuple(
      json::required("t", &Line::t), json::required("kind", &Line::kind), json::optional_field("x", &Line::x),
      json::optional_field("y", &Line::y), json::optional_field("keys", &Line::keys));
};

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps the shortest run, the one least disturbed by other work on the machine.
template <typename F> double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

} // namespace

int main() {
  // An event log of about 5 MB: one compact object per line.
  std::vector<std::string> lines;
  // Counts one extra byte a line for the newline a file would have. The loop stops at the first
  // line that reaches 5,000,000, so the number of lines follows from their lengths.
  size_t bytes = 0;
  for (int64_t i = 0; bytes < 5'000'000; ++i) {
    // The values vary so that lines differ in length: at i = 2000, x is 80 and y is 920. Each
    // fiftieth line, from the first on, also carries three keys.
    Line l{i * 16'667,
           i % 7 == 0 ? "down" : "move",
           static_cast<int32_t>(i % 1920),
           static_cast<int32_t>(i % 1080),
           {}};
    if (i % 50 == 0) l.keys = {"Ctrl", "Shift", "R"};
    lines.push_back(*json::to_compact(l));
    bytes += lines.back().size() + 1;
  }
  // A large edit-like document: many items with floats and texts.
  json::Array items;
  // Each text holds a non-ASCII letter and each scale a fraction, from 1.5 up to 21.499 for the
  // last item, so UTF-8 and floating-point numbers are part of the work.
  for (int i = 0; i < 20'000; ++i)
    items.push_back(json::Object{{"start", int64_t(i) * 1000},
                                 {"end", int64_t(i) * 1000 + 500},
                                 {"text", "caption number " + std::to_string(i) + " héllo"},
                                 {"scale", 1.5 + i * 0.001}});
  const std::string doc = json::to_pretty(json::Value(json::Object{{"captions", std::move(items)}}));
  const double mb_log = bytes / 1e6, mb_doc = doc.size() / 1e6;

  // Gathers a little of each result and is printed at the end, so the compiler can't drop the
  // timed work.
  size_t sink = 0;
  // Here the text goes straight into a Line, while the reference builds a general tree and then
  // looks up "x" in it.
  double ours_log = best_of(3, [&] {
    for (const auto& l : lines)
      sink += json::from_text<Line>(l)->x;
  });
  double theirs_log = best_of(3, [&] {
    for (const auto& l : lines)
      sink += nlohmann::json::parse(l)["x"].get<int>();
  });
  // Writes as many records as the log has lines, but each is the same short one apart from its t.
  // Building the record is timed too, on both sides.
  double ours_write = best_of(3, [&] {
    for (int64_t i = 0; i < static_cast<int64_t>(lines.size()); ++i)
      sink += json::to_compact(Line{i, "move", 1, 2, {}})->size();
  });
  // A braced list of pairs that each begin with a string becomes an object in nlohmann::json; the
  // empty array has to be spelled out.
  double theirs_write = best_of(3, [&] {
    for (int64_t i = 0; i < static_cast<int64_t>(lines.size()); ++i)
      sink +=
          nlohmann::json{{"t", i}, {"kind", "move"}, {"x", 1}, {"y", 2}, {"keys", nlohmann::json::array()}}
              .dump()
              .size();
  });
  double ours_doc = best_of(3, [&] { sink += json::parse(doc)->find("captions")->as_array().size(); });
  double theirs_doc = best_of(3, [&] { sink += nlohmann::json::parse(doc)["captions"].size(); });
  // Parses anew in each run, so this time covers reading as well as writing.
  double ours_doc_write = best_of(3, [&] { sink += json::to_pretty(*json::parse(doc)).size(); });
  double theirs_doc_write = best_of(3, [&] { sink += nlohmann::json::parse(doc).dump(2).size(); });

  std::printf("%-34s %10s %10s\n", "", "ours MB/s", "nlohmann");
  // Both columns divide the same size by their own time: 5 MB in 0.05 s would print 100.0.
  std::printf("%-34s %10.1f %10.1f\n", "read events log (records)", mb_log / ours_log, mb_log / theirs_log);
  std::printf("%-34s %10.1f %10.1f\n", "write events log (records)", mb_log / ours_write,
              mb_log / theirs_write);
  std::printf("%-34s %10.1f %10.1f\n", "read large document (tree)", mb_doc / ours_doc, mb_doc / theirs_doc);
  std::printf("%-34s %10.1f %10.1f\n", "read+write large document", mb_doc / ours_doc_write,
              mb_doc / theirs_doc_write);
  std::printf("(%zu lines, %.1f MB log, %.1f MB document, checksum %zu)\n", lines.size(), mb_log, mb_doc,
              sink);
}
