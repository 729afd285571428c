// The inspector's frame on the Transcript tab with 2,000 captions (about
// 20,000 words) scrolled to the middle, beside the Background tab and the
// Privacy list with 1,000 hidden areas; the time to build the frame's draw
// lists on the processor (the toolkit's own NewFrame and Render included).
#include "gui/inspector/inspector.h"
#include "../tavlio/tests/gui/kit/headless.cpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tavlio;
using namespace tavlio::gui;

namespace {

// Builds an edit of the asked size. Captions run back to back, 3 s each, with ten words starting
// 300 ms apart and lasting 250 ms. Caption 0 and each seventh after it also gets a cut over its
// first 600 ms, which spans its first two words, so a list of 2,000 captions holds 286 cuts.
Edit big_edit(size_t captions, size_t areas) {
  Edit e;
  const char* words[] = {"so", "here", "is", "how", "the", "export", "works", "and", "then", "um"};
  for (size_t c = 0; c < captions; ++c) {
    Caption cap;
    const int64_t t0 = int64_t(c) * 3'000'000;
    cap.span = {t0, t0 + 3'000'000};
    for (int w = 0; w < 10; ++w) {
      cap.words.push_back({{t0 + w * 300'000, t0 + w * 300'000 + 250'000}, words[w], w == 9});
      cap.text += std::string(words[w]) + " ";
    }
    e.captions.push_back(std::move(cap));
    if (c % 7 == 0) e.cuts.push_back({t0, t0 + 600'000});
  }
  // One area starts each second and lasts half of it. Odd ones carry a label and even ones none,
  // so both forms are drawn.
  for (size_t i = 0; i < areas; ++i)
    e.redactions.push_back({{int64_t(i) * 1'000'000, int64_t(i) * 1'000'000 + 500'000},
                            {0.1f, 0.1f, 0.2f, 0.05f},
                            RedactionKind::Mosaic,
                            i % 2 ? std::optional<std::string>("E-mail") : std::nullopt});
  return e;
}

// Takes the edit by value, since changes the panel reports are applied to it between frames. Of 60
// frames the first ten are left out, while layout and scrolling settle.
double median_ms(InspectorTab tab, Edit edit, const Recording& rec) {
  testing::Headless ui(Lang::En, 300, 800);
  WordSelection words;
  Selection selection;
  // For the 6,000 s recording this time is 3,000 s, exactly where caption 1,000 starts; a list of
  // 200 captions ends at 600 s, well before it.
  const InspectorContext ctx{rec.meta.duration_us / 2, &rec, &dark_palette(), false, false};
  std::vector<double> times;
  for (int f = 0; f < 60; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    ui.frame([&] {
      ImGui::BeginChild("side", {300, 760});
      // The scroll range comes from content measured in an earlier frame, so the first frames only
      // lay the list out.
      if (f > 2) ImGui::SetScrollY(ImGui::GetScrollMaxY() / 2);
      EditChanges changes(edit);
      show_inspector(ui.icons(), tab, words, changes, selection, ctx);
      // Applied once the panel has been drawn, and still inside the timed span.
      if (auto change = changes.take()) change(edit);
      ImGui::EndChild();
    });
    const auto t1 = std::chrono::steady_clock::now();
    if (f >= 10) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  // With 50 samples this is index 25, the upper of the two middle values.
  return times[times.size() / 2];
}

} // namespace

int main() {
  Recording rec;
  rec.meta.width = 1920;
  rec.meta.height = 1080;
  // 6,000 s in microseconds, the length that 2,000 captions of 3 s fill.
  rec.meta.duration_us = 6'000'000'000;
  rec.meta.audio.push_back({"mic.wav", 48000, 1, 0});
  std::printf("inspector frame on the processor, 300 points wide, median of 50 frames\n");
  std::printf("  Background tab (reference)            %7.3f ms\n",
              median_ms(InspectorTab::Background, big_edit(2000, 1000), rec));
  for (size_t n : {200u, 2000u})
    std::printf("  Transcript tab, %4zu captions, middle %7.3f ms\n", n,
                median_ms(InspectorTab::Transcript, big_edit(n, 0), rec));
  {
    // Built before the clock starts; the figure is the mean of 20 calls, not a median.
    const Edit e = big_edit(2000, 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
      (void)transcript_list(e);
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("    of which the word list, 2000 captions %7.3f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count() / 20);
  }
  std::printf("  Captions tab, 2000 captions, middle   %7.3f ms\n",
              median_ms(InspectorTab::Captions, big_edit(2000, 0), rec));
  for (size_t n : {100u, 1000u})
    std::printf("  Privacy tab, %4zu hidden areas        %7.3f ms\n", n,
                median_ms(InspectorTab::Privacy, big_edit(0, n), rec));
}
