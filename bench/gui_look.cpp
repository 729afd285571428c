// The look's costs, each beside its reference from the same run:
// - `tr` per lookup beside a plain unordered_map<string_view> lookup of the
//   same keys (no allocation in either);
// - the font atlas for every family, size and the CJK glyphs of the
//   translation table beside the toolkit's own default-font build (the
//   start-up cost of the interface's fonts);
// - rasterising the 65 icons at 16, 24 and 32 pixels.
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "gui/kit/icons.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <unordered_map>

using namespace tavlio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings of fn, in seconds.
template <typename F> double best_of(int runs, F&& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void lookups() {
  set_current_language(Lang::Ko);
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, std::string_view> map;
  for (const TranslationRow& row : translation_table()) {
    keys.push_back(row[0]);
    map.emplace(row[0], row[1]);
  }
  const int rounds = 2000;
  size_t sink = 0;
  const double ours = best_of(5, [&] {
    for (int r = 0; r < rounds; ++r)
      for (std::string_view k : keys)
        sink += tr(k).size();
  });
  const double reference = best_of(5, [&] {
    for (int r = 0; r < rounds; ++r)
      for (std::string_view k : keys)
        sink += map.find(k)->second.size();
  });
  const double n = double(rounds) * double(keys.size());
  std::printf("tr lookup (%zu keys, Korean):      %7.1f ns   unordered_map<string_view>: %7.1f ns   ratio "
              "%.2f  [%zu]\n",
              keys.size(), ours / n * 1e9, reference / n * 1e9, ours / reference, sink % 10);
}

void atlases() {
  gui::system_font_sources(); // the system font lookups happen once per run, before
  struct Case {
    const char* what;
    Lang lang;
    bool all;
  };
  for (const Case& c : {Case{"English", Lang::En, false}, Case{"English + Chinese", Lang::En, true},
                        Case{"Japanese", Lang::Ja, false}, Case{"Simplified Chinese", Lang::ZhHans, false}}) {
    int fonts = 0, glyphs = 0, width = 0, height = 0;
    const double ours = best_of(3, [&] {
      ImGuiContext* context = ImGui::CreateContext();
      gui::install_fonts(context, c.lang, c.all);
      unsigned char* pixels = nullptr;
      ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
      fonts = ImGui::GetIO().Fonts->Fonts.Size;
      glyphs = 0;
      for (ImFont* f : ImGui::GetIO().Fonts->Fonts)
        glyphs += f->Glyphs.Size;
      gui::forget_fonts(context);
      ImGui::DestroyContext(context);
    });
    int default_w = 0, default_h = 0;
    const double reference = best_of(3, [&] {
      ImGuiContext* context = ImGui::CreateContext();
      ImGui::GetIO().Fonts->AddFontDefault();
      unsigned char* pixels = nullptr;
      ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &default_w, &default_h);
      ImGui::DestroyContext(context);
    });
    std::printf(
        "atlas %-19s %2d fonts %6d glyphs %4dx%-4d: %7.1f ms   default font %dx%d: %5.1f ms   ratio %.0f\n",
        c.what, fonts, glyphs, width, height, ours * 1e3, default_w, default_h, reference * 1e3,
        ours / reference);
  }
}

void icons() {
  for (uint32_t px : {16u, 24u, 32u}) {
    size_t sink = 0;
    const double t = best_of(5, [&] {
      for (uint8_t id = 0; id < tavlio::gui::kIconCount; ++id)
        sink += tavlio::gui::rasterize_icon(id, px).alpha[0];
    });
    std::printf("65 icons at %2u px:                %7.2f ms   (%.1f us an icon)  [%zu]\n", px, t * 1e3,
                t / 65 * 1e6, sink % 10);
  }
}

} // namespace

int main() {
  lookups();
  atlases();
  icons();
}
