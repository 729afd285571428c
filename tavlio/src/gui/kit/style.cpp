/*
 * Holds the dark and light palettes and gives an ImGui context its colours, fonts and soft
 * shadows. apply_style picks the palette, has install_fonts build the font atlas and fills the
 * ImGuiStyle. Each context has its own FontSystem: font() and note_text() record sizes and
 * characters that the atlas lacks and mark it pending, and refresh_fonts then rebuilds it.
 * paint_shadow draws from blurred textures that are made once for each pair of radius and blur and
 * then reused. The maps behind all this have no lock, so calls must not overlap between threads.
 */
#include "gui/kit/style.h"
#include "platform/desktop/portal.h"

#include "gui/kit/icons.h"
#include "gui/kit/window.h"
#include "i18n/i18n.h"

#include "fonts.h"
#include "freetype_library.h"
#include "ops.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tavlio::gui {

namespace {

// Colours are premultiplied, so in a translucent entry no channel exceeds the alpha; to_imu32
// turns them back into straight colours. The designated initialisers have to keep the order in
// which Palette declares its fields.
const Palette kDark = {
    .surface = {22, 23, 27, 255},
    .surface_2 = {22, 23, 27, 255},
    .sunken = {8, 9, 11, 255},
    .window_fill = {27, 29, 34, 255},
    .surface_3 = {22, 23, 27, 255},
    .raised = {27, 29, 34, 255},
    .pressed = {39, 42, 48, 255},
    .border = {58, 62, 70, 255},
    .widget_fill = {27, 29, 34, 255},
    .widget_border = {58, 62, 70, 255},
    .widget_active_fill = {35, 38, 44, 255},
    .segment_selected = {52, 55, 63, 255},
    .divider = {58, 62, 70, 255},
    .divider_strong = {58, 62, 70, 255},
    .fill_muted = {35, 38, 44, 255},
    .fill_muted_2 = {35, 38, 44, 255},
    .widget_hover_fill = {35, 38, 44, 255},
    .faint_fill = {27, 29, 34, 255},
    .scrim = {0, 0, 0, 143},
    .text = {236, 237, 240, 255},
    .text_muted = {179, 184, 194, 255},
    .text_faint = {140, 146, 158, 255},
    .text_disabled = {85, 90, 100, 255},
    .accent = {76, 102, 255, 255},
    .accent_text = {154, 171, 255, 255},
    .accent_tint = {18, 22, 41, 41},
    .widget_active_border = {125, 147, 255, 255},
    .on_accent = {255, 255, 255, 255},
    .error = {220, 47, 56, 255},
    .error_tint = {35, 8, 9, 41},
    .warning_text = {242, 181, 76, 255},
    .warning_tint = {29, 22, 9, 31},
    .raised_border = {1, {15, 15, 15, 15}},
    .raised_shadow = {{0, 0, 0, 89}, 0, 4, 12, 0},
    .window_border = {1, {15, 15, 15, 15}},
    .window_shadow = {{0, 0, 0, 89}, 0, 4, 12, 0},
    .overlay_border = {1, {20, 20, 20, 20}},
    .overlay_shadow = {{0, 0, 0, 153}, 0, 24, 56, 0},
    .flat_border = {0, {0, 0, 0, 0}},
    .flat_shadow = {{0, 0, 0, 102}, 0, 1, 2, 0},
    .page_fill = {14, 15, 18, 255},
    .control = {22, 23, 27, 255},
    .control_hover = {27, 29, 34, 255},
    .hover = {35, 38, 44, 255},
    .sunken_2 = {8, 9, 11, 255},
    .accent_hover = {93, 117, 255, 255},
    .contrast = {242, 243, 245, 255},
    .contrast_hover = {255, 255, 255, 255},
    .on_contrast = {17, 18, 22, 255},
    .danger = {220, 47, 56, 255},
    .danger_hover = {232, 67, 75, 255},
    .danger_tint = {35, 8, 9, 41},
    .danger_text = {255, 138, 143, 255},
    .warning_border = {78, 58, 24, 82},
    .success_text = {76, 195, 138, 255},
    .success_tint = {11, 28, 19, 36},
    .tooltip_bg = {42, 45, 53, 255},
    .tooltip_text = {242, 243, 245, 255},
    .small_border = {0, {0, 0, 0, 0}},
    .shadow_small = {{0, 0, 0, 102}, 0, 1, 2, 0},
    .card_border = {1, {15, 15, 15, 15}},
    .card_shadow = {{0, 0, 0, 89}, 0, 4, 12, 0},
    .popup_border = {1, {20, 20, 20, 20}},
    .popup_shadow = {{0, 0, 0, 153}, 0, 24, 56, 0},
    .timeline_bg = {17, 18, 22, 255},
    .timeline_shade_1 = {26, 28, 33, 255},
    .timeline_clip = {40, 52, 80, 255},
    .timeline_clip_border = {61, 77, 116, 255},
    .timeline_clip_text = {147, 167, 218, 255},
    .timeline_shade_2 = {24, 25, 29, 255},
    .timeline_shade_3 = {43, 46, 53, 255},
    .amber = {245, 172, 74, 255},
    .on_amber = {42, 26, 0, 255},
    .violet = {165, 146, 255, 255},
    .on_violet = {20, 12, 58, 255},
    .yellow = {242, 201, 76, 255},
    .on_yellow = {42, 32, 0, 255},
    .teal = {63, 199, 207, 255},
    .on_teal = {6, 36, 39, 255},
    .pink = {240, 124, 189, 255},
    .on_pink = {51, 6, 31, 255},
    .timeline_neutral = {180, 186, 198, 255},
    .on_timeline_neutral = {21, 23, 28, 255},
    .timeline_accent = {125, 147, 255, 255},
    .timeline_contrast = {242, 243, 245, 255},
    .timeline_accent_2 = {125, 147, 255, 255},
    .light = false,
};

// Premultiplied like kDark. The tints are opaque here, while those of kDark are translucent, so in
// the light theme they hide what lies beneath them. `light` at the end selects the ImGui base
// colours in style_for_palette.
const Palette kLight = {
    .surface = {255, 255, 255, 255},
    .surface_2 = {255, 255, 255, 255},
    .sunken = {230, 232, 236, 255},
    .window_fill = {255, 255, 255, 255},
    .surface_3 = {255, 255, 255, 255},
    .raised = {248, 249, 250, 255},
    .pressed = {226, 229, 233, 255},
    .border = {201, 206, 214, 255},
    .widget_fill = {255, 255, 255, 255},
    .widget_border = {201, 206, 214, 255},
    .widget_active_fill = {237, 239, 242, 255},
    .segment_selected = {255, 255, 255, 255},
    .divider = {226, 229, 233, 255},
    .divider_strong = {201, 206, 214, 255},
    .fill_muted = {237, 239, 242, 255},
    .fill_muted_2 = {237, 239, 242, 255},
    .widget_hover_fill = {237, 239, 242, 255},
    .faint_fill = {243, 244, 246, 255},
    .scrim = {6, 6, 9, 87},
    .text = {21, 23, 28, 255},
    .text_muted = {79, 85, 98, 255},
    .text_faint = {100, 107, 122, 255},
    .text_disabled = {169, 175, 186, 255},
    .accent = {55, 86, 245, 255},
    .accent_text = {47, 75, 224, 255},
    .accent_tint = {232, 236, 254, 255},
    .widget_active_border = {55, 86, 245, 255},
    .on_accent = {255, 255, 255, 255},
    .error = {217, 43, 53, 255},
    .error_tint = {252, 233, 234, 255},
    .warning_text = {154, 91, 0, 255},
    .warning_tint = {255, 243, 223, 255},
    .raised_border = {1, {1, 1, 1, 15}},
    .raised_shadow = {{1, 1, 2, 18}, 0, 4, 12, 0},
    .window_border = {1, {1, 1, 1, 15}},
    .window_shadow = {{1, 1, 2, 18}, 0, 4, 12, 0},
    .overlay_border = {1, {1, 1, 2, 20}},
    .overlay_shadow = {{3, 4, 5, 51}, 0, 24, 56, 0},
    .flat_border = {0, {0, 0, 0, 0}},
    .flat_shadow = {{1, 1, 1, 15}, 0, 1, 2, 0},
    .page_fill = {243, 244, 246, 255},
    .control = {255, 255, 255, 255},
    .control_hover = {248, 249, 250, 255},
    .hover = {237, 239, 242, 255},
    .sunken_2 = {230, 232, 236, 255},
    .accent_hover = {43, 71, 222, 255},
    .contrast = {21, 23, 28, 255},
    .contrast_hover = {42, 45, 53, 255},
    .on_contrast = {255, 255, 255, 255},
    .danger = {217, 43, 53, 255},
    .danger_hover = {194, 34, 44, 255},
    .danger_tint = {252, 233, 234, 255},
    .danger_text = {184, 34, 43, 255},
    .warning_border = {240, 210, 158, 255},
    .success_text = {21, 122, 71, 255},
    .success_tint = {227, 244, 234, 255},
    .tooltip_bg = {28, 30, 36, 255},
    .tooltip_text = {242, 243, 245, 255},
    .small_border = {0, {0, 0, 0, 0}},
    .shadow_small = {{1, 1, 1, 15}, 0, 1, 2, 0},
    .card_border = {1, {1, 1, 1, 15}},
    .card_shadow = {{1, 1, 2, 18}, 0, 4, 12, 0},
    .popup_border = {1, {1, 1, 2, 20}},
    .popup_shadow = {{3, 4, 5, 51}, 0, 24, 56, 0},
    .timeline_bg = {248, 249, 251, 255},
    .timeline_shade_1 = {238, 240, 244, 255},
    .timeline_clip = {217, 225, 242, 255},
    .timeline_clip_border = {174, 187, 214, 255},
    .timeline_clip_text = {94, 111, 153, 255},
    .timeline_shade_2 = {238, 240, 243, 255},
    .timeline_shade_3 = {211, 215, 222, 255},
    .amber = {240, 162, 58, 255},
    .on_amber = {61, 37, 0, 255},
    .violet = {115, 87, 238, 255},
    .on_violet = {255, 255, 255, 255},
    .yellow = {233, 184, 32, 255},
    .on_yellow = {58, 44, 0, 255},
    .teal = {10, 127, 136, 255},
    .on_teal = {255, 255, 255, 255},
    .pink = {201, 60, 140, 255},
    .on_pink = {255, 255, 255, 255},
    .timeline_neutral = {58, 63, 76, 255},
    .on_timeline_neutral = {255, 255, 255, 255},
    .timeline_accent = {55, 86, 245, 255},
    .timeline_contrast = {21, 23, 28, 255},
    .timeline_accent_2 = {55, 86, 245, 255},
    .light = true,
};

} // namespace

const Palette& dark_palette() { return kDark; }
const Palette& light_palette() { return kLight; }

// Undoes the premultiplication, as ImGui blends straight colours. Adding half the alpha rounds to
// the nearest value: 18 at alpha 41 gives (4590 + 20) / 41 = 112. Alpha 0 returns early because it
// would be the divisor, and a channel above its alpha is held at 255.
ImU32 to_imu32(Rgba c) {
  if (c.a == 0) return 0;
  auto straight = [&](uint8_t v) { return ImU32(std::min(255, (v * 255 + c.a / 2) / c.a)); };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

ImVec4 to_imvec4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(to_imu32(c)); }

// Scales alpha together with the colour, which is how a premultiplied colour fades evenly: a
// factor of 0.5 turns {76, 102, 255, 255} into {38, 51, 128, 128}. Factors above 1 stop at 255 in
// each channel.
Rgba scale_color(Rgba c, float factor) {
  auto s = [&](uint8_t v) { return uint8_t(std::clamp(int(float(v) * factor + 0.5f), 0, 255)); };
  return Rgba{s(c.r), s(c.g), s(c.b), s(c.a)};
}

// ---- system theme

std::optional<SystemTheme> system_theme() {
  // The desktop portal reports 1 for a preference for dark and 2 for light. Any other value, or no
  // answer, leaves the choice to choose_palette.
  auto scheme = platform::portal_color_scheme();
  if (scheme == 1u) return SystemTheme::Dark;
  if (scheme == 2u) return SystemTheme::Light;
  return std::nullopt;
}

const Palette& choose_palette(Theme theme, std::optional<SystemTheme> system) {
  switch (theme) {
  case Theme::Dark:
    return kDark;
  case Theme::Light:
    return kLight;
  case Theme::System:
    break;
  }
  // An unknown system theme is an empty optional, which compares unequal to Dark and so gives the
  // light palette.
  return system == SystemTheme::Dark ? kDark : kLight;
}

// ---- fonts

std::map<TextStyle, FontId> text_styles() {
  // font(TextStyle) looks styles up with at(), which throws for a missing one, so a new style
  // needs an entry here.
  return {{TextStyle::Heading, {FontFamily::SansSemibold, 15}},
          {TextStyle::Body, {FontFamily::Proportional, 13}},
          {TextStyle::Button, {FontFamily::SansMedium, 13}},
          {TextStyle::Small, {FontFamily::Proportional, 11.5f}},
          {TextStyle::Monospace, {FontFamily::Monospace, 12}}};
}

std::vector<std::string> add_font_family(std::string_view first, const std::vector<std::string>& fallbacks,
                                         const std::vector<std::string>& defaults) {
  // The order is the priority: when the faces are merged into one font, the first that has a
  // character supplies it. The family's own face therefore leads, the language fallbacks follow,
  // and the toolkit's defaults fill what is left.
  std::vector<std::string> keys{std::string(first)};
  keys.insert(keys.end(), fallbacks.begin(), fallbacks.end());
  keys.insert(keys.end(), defaults.begin(), defaults.end());
  return keys;
}

namespace {

// Whether FreeType opens the face: the atlas builder gives up on the whole
// atlas when one font does not load.
bool face_loads(std::span<const uint8_t> bytes, uint32_t index) {
  // Opening a large collection costs milliseconds: each face is tried once.
  static std::map<std::tuple<const uint8_t*, size_t, uint32_t>, bool> known;
  // The key holds the address of the bytes, not their content, so font data must stay in place and
  // unchanged for the whole run.
  const auto key = std::tuple{bytes.data(), bytes.size(), index};
  if (auto it = known.find(key); it != known.end()) return it->second;
  FT_Library library = brennik_core::detail::thread_freetype();
  // This failure is not remembered, so a later call tries again.
  if (!library || bytes.empty()) return false;
  FT_Face face = nullptr;
  bool scalable = false;
  // FreeType returns 0 for success. A face that opens but holds only bitmaps is refused as well,
  // since it has no outlines to draw at the sizes asked for.
  if (!FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), FT_Long(index), &face)) {
    scalable = FT_IS_SCALABLE(face);
    FT_Done_Face(face);
  }
  return known[key] = scalable;
}

std::optional<FontData> from_face(const std::optional<brennik_core::FontFace>& face, float y_offset = 0) {
  // A missing face and one that does not load end the same way, so callers have a single kind of
  // failure to handle.
  if (!face || !face_loads(face->data, face->index)) return std::nullopt;
  return FontData{face->data, face->index, y_offset, face->family};
}

// A face of the family at exactly that weight, upright.
std::optional<FontData> family_face(std::string_view family, uint16_t weight) {
  const brennik_core::FontDb& db = brennik_core::system_font_db();
  for (const auto& face : db.faces) {
    // There is no nearest match: a request for weight 500 never takes a 400 face. look_up_sources
    // does the stepping down itself.
    if (face.weight != weight || face.style != brennik_core::FontStyle::Normal || face.stretch != 100)
      continue;
    if (std::find(face.families.begin(), face.families.end(), family) == face.families.end()) continue;
    // A matching face that does not load does not end the search, as another entry may have the
    // same family and weight.
    if (auto data = from_face(brennik_core::load_face_data(db.faces, face.id))) return data;
  }
  return std::nullopt;
}

FontSources look_up_sources() {
  FontSources s;
  s.proportional = family_face("DejaVu Sans", 400);
  s.monospace = family_face("DejaVu Sans Mono", 400);
  // The interface typeface is not packaged for Debian; Inter is the nearest
  // there, and DejaVu Sans stands in when it is not installed.
  s.regular = family_face("Inter", 400);
  s.medium = family_face("Inter", 500);
  s.semibold = family_face("Inter", 600);
  // The order of these three lines matters, since each weight falls back on the one settled just
  // before it. With only Inter 400 installed, medium and semibold both become that face; with no
  // Inter at all, the three become DejaVu Sans, and they stay empty only when that is missing too.
  if (!s.regular) s.regular = s.proportional;
  if (!s.medium) s.medium = s.regular;
  if (!s.semibold) s.semibold = s.medium;
  s.sc = from_face(brennik_core::sc_fallback_font());
  s.tc = from_face(brennik_core::tc_fallback_font());
  s.ja = from_face(brennik_core::ja_fallback_font());
  s.ui = from_face(brennik_core::ui_fallback_font());
  return s;
}

} // namespace

const FontSources& system_font_sources() {
  // Looked up once per process, so a font installed while the program runs is not noticed until
  // the next start.
  static const FontSources sources = look_up_sources();
  return sources;
}

std::optional<FontData> font_file(const std::filesystem::path& path, uint32_t index) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  // Kept for the whole run, as the mapped system fonts are.
  static std::vector<std::unique_ptr<std::string>> kept;
  // FontData only points at the bytes, so the buffer has to outlive each atlas that uses it. The
  // unique_ptr keeps the string at a fixed address while the vector grows, which the cache in
  // face_loads relies on too.
  kept.push_back(std::make_unique<std::string>(std::move(bytes)));
  const auto* data = reinterpret_cast<const uint8_t*>(kept.back()->data());
  std::span<const uint8_t> span(data, kept.back()->size());
  if (!face_loads(span, index)) return std::nullopt;
  return FontData{span, index, 0, path.filename().string()};
}

// Collects the font data under string keys and gives each family a list of keys in order of
// preference. For Lang::Ja with `all` set and every source present, Proportional becomes geist,
// system-ja, system-ui, system-zh, toolkit-proportional.
FontDefinitions font_definitions(Lang lang, bool all, const FontSources& sources) {
  FontDefinitions defs;
  // Returns whether there was data, so that callers list a key only when a face stands behind it.
  auto add = [&](const std::string& key, const std::optional<FontData>& data) {
    if (data) defs.fonts[key] = *data;
    return data.has_value();
  };
  add("geist", sources.regular);
  add("geist-medium", sources.medium);
  add("geist-semibold", sources.semibold);
  // The toolkit's own proportional and monospace fonts.
  std::vector<std::string> proportional, monospace;
  if (add("toolkit-proportional", sources.proportional)) proportional.push_back("toolkit-proportional");
  if (add("toolkit-monospace", sources.monospace)) monospace.push_back("toolkit-monospace");

  std::vector<std::string> fallbacks;
  const bool chinese = lang == Lang::ZhHans || lang == Lang::ZhHant;
  // Both Chinese languages use the key "system-zh". As lang has one value, at most one of these
  // two lines fills it.
  if (lang == Lang::ZhHant && add("system-zh", sources.tc)) fallbacks.push_back("system-zh");
  if (lang == Lang::ZhHans && add("system-zh", sources.sc)) fallbacks.push_back("system-zh");
  if (lang == Lang::Ja && sources.ja) {
    // Drawn unshifted: Noto Sans CJK shares the Latin face's baseline, and
    // the quarter-size drop a Windows Japanese face needs puts it low.
    add("system-ja", sources.ja);
    fallbacks.push_back("system-ja");
  }
  if (add("system-ui", sources.ui)) fallbacks.push_back("system-ui");
  // The test for Chinese matters: without it, ZhHant would have the data just stored under
  // "system-zh" replaced by sources.sc and the key listed twice.
  if (all && !chinese && add("system-zh", sources.sc)) fallbacks.push_back("system-zh");

  // A key without data (no such face here) drops out of the lists.
  auto present = [&](std::vector<std::string> keys) {
    // build_atlas reads the data with at(), which would throw for a key that stayed in a list
    // without it.
    std::erase_if(keys, [&](const std::string& k) { return !defs.fonts.contains(k); });
    return keys;
  };
  defs.families[FontFamily::Proportional] = present(add_font_family("geist", fallbacks, proportional));
  defs.families[FontFamily::SansMedium] = present(add_font_family("geist-medium", fallbacks, proportional));
  defs.families[FontFamily::SansSemibold] =
      present(add_font_family("geist-semibold", fallbacks, proportional));
  defs.families[FontFamily::Monospace] = present(add_font_family("geist", fallbacks, monospace));
  defs.families[FontFamily::MonoMedium] = present(add_font_family("geist-medium", fallbacks, monospace));
  return defs;
}

namespace {

// Sizes tenths of a point, so that 11.5 and 12.5 are exact keys.
int size_key(float size) { return int(std::lround(size * 10)); }

// The sizes the kit and the text styles use, baked from the start.
const std::map<FontFamily, std::vector<float>> kBakedSizes = {
    {FontFamily::Proportional, {13, 11.5f, 12, 12.5f}}, // 13 first: the toolkit's default font
    {FontFamily::SansMedium, {10.5f, 11, 11.5f, 12, 13}},
    {FontFamily::SansSemibold, {15}},
    {FontFamily::Monospace, {12}},
    {FontFamily::MonoMedium, {12}},
};

// Characters every interface needs before any text is met: Latin with the
// accents of the European languages, general punctuation (the ellipsis),
// the arrows and the key symbols. Anything else comes from the texts.
constexpr ImWchar kBaseRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x2190, 0x2193, 0x21E7, 0x21E7, 0x2318,
                                   0x2318, 0x2325, 0x2325, 0x232B, 0x232B, 0x23CE, 0x23CE, 0};

// The font state of one ImGui context. `sizes` and `glyphs` are what has been asked for and only
// grow; `fonts` and `ranges` are the result of the last build. `pending` says that something was
// asked for after that build.
struct FontSystem {
  ImGuiContext* context = nullptr;
  FontDefinitions defs;
  bool installed = false;
  std::map<FontFamily, std::set<int>> sizes; // in tenths of a point
  std::map<std::pair<FontFamily, int>, ImFont*> fonts;
  std::unordered_set<ImWchar> glyphs; // every character asked for
  // ImGui keeps only a pointer to these ranges, so they have to live as long as the atlas does and
  // cannot be a local of build_atlas.
  ImVector<ImWchar> ranges;
  bool pending = false;
};

std::unordered_map<ImGuiContext*, std::unique_ptr<FontSystem>>& systems() {
  static std::unordered_map<ImGuiContext*, std::unique_ptr<FontSystem>> map;
  return map;
}

// Null when install_fonts has not run for the current context. font() then gives ImGui's current
// font, and note_text and refresh_fonts do nothing.
FontSystem* current_system() {
  auto it = systems().find(ImGui::GetCurrentContext());
  return it == systems().end() ? nullptr : it->second.get();
}

// Bakes the atlas anew with every size recorded for each family, all with the same set of
// characters, merging the faces of a family into one ImFont. Clearing the atlas destroys the
// ImFont objects handed out before, so this has to run between frames, never while one is being
// drawn.
void build_atlas(FontSystem& fs) {
  ImFontAtlas* atlas = fs.context->IO.Fonts;
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  fs.fonts.clear();

  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(kBaseRanges);
  for (ImWchar c : fs.glyphs)
    builder.AddChar(c);
  // BuildRanges appends to its output, so the ranges of the previous build have to go first.
  fs.ranges.clear();
  builder.BuildRanges(&fs.ranges);

  auto add_family = [&](FontFamily family, float size) {
    ImFont* font = nullptr;
    const auto it = fs.defs.families.find(family);
    if (it != fs.defs.families.end()) {
      for (const std::string& key : it->second) {
        const FontData& data = fs.defs.fonts.at(key);
        // A caller of install_fonts may pass faces that have not been tried yet, so each is tested
        // here. For known ones it costs a map lookup.
        if (!face_loads(data.bytes, data.index)) continue;
        ImFontConfig config;
        config.FontData = const_cast<uint8_t*>(data.bytes.data());
        config.FontDataSize = int(data.bytes.size());
        // The toolkit copies the data of a font it does not own at every
        // AddFont: each size of each family took its own copy of the CJK
        // collection (245 MB of the home screen's 450 MB). Given as owned,
        // it is not copied; marked as not owned afterwards, the atlas never
        // frees the mapped file.
        config.FontDataOwnedByAtlas = true;
        config.FontNo = int(data.index);
        config.SizePixels = size;
        // The first face that loads creates the font and the later ones merge into it. Testing
        // `font` rather than the position in the list matters when the first face is skipped: the
        // next one would otherwise merge into the font added before it, that of another family or
        // size.
        config.MergeMode = font != nullptr;
        config.GlyphRanges = fs.ranges.Data;
        // y_offset is a fraction of the font size, and positive values move the glyphs down: 0.25
        // at size 13 gives 3.25, rounded to 3 whole pixels so that the glyphs stay sharp.
        config.GlyphOffset.y = std::round(data.y_offset * size);
        config.OversampleH = config.OversampleV = 1;
        ImFormatString(config.Name, IM_ARRAYSIZE(config.Name), "%s %.1f", key.c_str(), size);
        ImFont* added = atlas->AddFont(&config);
        // AddFont has stored its own copy of the config, so the flag must be cleared on that copy.
        // Clearing it on `config` would change nothing, and the atlas would free memory that it
        // did not allocate.
        atlas->ConfigData.back().FontDataOwnedByAtlas = false;
        if (!font) font = added;
      }
    }
    if (!font) { // no face at all: the toolkit's built-in bitmap font
      ImFontConfig config;
      config.SizePixels = size;
      font = atlas->AddFontDefault(&config);
    }
    // Stored under the key in tenths that font() computes, so a request for 11.5 finds the entry
    // 115.
    fs.fonts[{family, size_key(size)}] = font;
  };
  for (const auto& [family, sizes] : kBakedSizes)
    fs.sizes[family].insert(size_key(sizes.front())); // keep the order's first first
  // The default font (the atlas's first) is the body text.
  add_family(FontFamily::Proportional, 13);
  // The keys go back to points here, 115 to 11.5. The body font added above is already in the map
  // and is skipped, so it remains the atlas's first font.
  for (const auto& [family, keys] : fs.sizes)
    for (int key : keys)
      if (!fs.fonts.contains({family, key})) add_family(family, float(key) / 10);
  if (!atlas->Build()) {
    // A font the builder refused empties the whole atlas: fall back to the
    // built-in font at every size rather than draw nothing.
    atlas->Clear();
    // The pointers stored during the failed attempt died with Clear, so the map is emptied and
    // refilled; font() must not find one of them.
    fs.fonts.clear();
    for (const auto& [family, keys] : fs.sizes)
      for (int key : keys) {
        ImFontConfig config;
        config.SizePixels = float(key) / 10;
        fs.fonts[{family, key}] = atlas->AddFontDefault(&config);
      }
    atlas->Build();
  }
  // Reset after a fallback build as well, so a refused font does not cause a rebuild at every
  // refresh.
  fs.pending = false;
}

} // namespace

bool install_fonts(ImGuiContext* context, Lang lang, bool all) {
  return install_fonts(context, lang, all, system_font_sources());
}

static void add_chars(FontSystem& fs, std::string_view text, bool schedule);

// Records the interface texts first and compares afterwards, so characters that are new with this
// language set pending and force a build even when the font definitions are unchanged. The result
// tells whether the atlas was rebuilt.
bool install_fonts(ImGuiContext* context, Lang lang, bool all, const FontSources& sources) {
  auto& slot = systems()[context];
  if (!slot) {
    slot = std::make_unique<FontSystem>();
    slot->context = context;
    for (const auto& [family, sizes] : kBakedSizes)
      for (float size : sizes)
        slot->sizes[family].insert(size_key(size));
  }
  // The interface's texts in its language (and in English, which shows
  // where a cell is still empty).
  for (const TranslationRow& row : translation_table()) {
    add_chars(*slot, row[0], true);
    // The value of Lang serves directly as the column of a row, so the enum and the table's
    // columns must keep the same order.
    add_chars(*slot, row[size_t(lang)], true);
  }
  FontDefinitions defs = font_definitions(lang, all, sources);
  // Installing rebuilds the atlas: only when something changed.
  if (slot->installed && defs == slot->defs && !slot->pending) return false;
  slot->defs = std::move(defs);
  slot->installed = true;
  build_atlas(*slot);
  return true;
}

const FontDefinitions* installed_fonts() {
  FontSystem* fs = current_system();
  // The address stays the same until forget_fonts, but the next install_fonts may replace the
  // content behind it.
  return fs ? &fs->defs : nullptr;
}

// Should be called when a context goes away: a new context at the same address would otherwise
// inherit this entry and be taken as installed.
void forget_fonts(ImGuiContext* context) { systems().erase(context); }

// The pointer holds only until the next atlas build, so callers should ask again for each frame
// instead of keeping it.
ImFont* font(FontId id) {
  FontSystem* fs = current_system();
  if (!fs) return ImGui::GetFont();
  const int key = size_key(id.size);
  if (auto it = fs->fonts.find({id.family, key}); it != fs->fonts.end()) return it->second;
  // Bake it at the next refresh; meanwhile the nearest size of the family.
  if (fs->sizes[id.family].insert(key).second) fs->pending = true;
  ImFont* best = nullptr;
  int best_distance = 0;
  // A request for 14 with 11.5, 12, 12.5 and 13 baked is lent the 13 for now. The map is ordered
  // by size and the comparison is strict, so of two sizes equally far away the smaller one wins.
  // Only a family without any baked size ends with ImGui's current font.
  for (const auto& [k, f] : fs->fonts)
    if (k.first == id.family && (!best || std::abs(k.second - key) < best_distance))
      best = f, best_distance = std::abs(k.second - key);
  return best ? best : ImGui::GetFont();
}

ImFont* font(TextStyle style) { return font(text_styles().at(style)); }

// Decodes UTF-8 and records the characters from 0x80 to 0xFFFF. insert reports true only for a new
// character, so a text that is shown in every frame asks for one rebuild, not one per frame.
static void add_chars(FontSystem& fs, std::string_view text, bool schedule) {
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s, end);
    // Without this stop, a decoder that consumed nothing would keep the loop running forever.
    if (n <= 0) break;
    s += n;
    if (c < 0x80 || c > 0xFFFF) continue; // ASCII is always there; ImWchar is 16 bits
    if (fs.glyphs.insert(ImWchar(c)).second && schedule) fs.pending = true;
  }
}

// Text that is not in the translation table has to pass through here, or its characters beyond the
// base ranges have no glyphs. They can be drawn after the next refresh_fonts.
void note_text(std::string_view text) {
  if (FontSystem* fs = current_system()) add_chars(*fs, text, true);
}

// True means that the atlas has new pixels, so the caller has to upload its texture again before
// drawing with it.
bool refresh_fonts() {
  FontSystem* fs = current_system();
  if (!fs || !fs->pending) return false;
  build_atlas(*fs);
  return true;
}

// ---- style

void style_for_palette(ImGuiStyle& style, const Palette& p) {
  // Starting from the defaults drops whatever an earlier palette had set, so switching themes back
  // and forth leaves nothing behind.
  style = ImGuiStyle();
  // The stock colours fill the slots that are not set below, so these must at least fit the
  // palette's brightness.
  if (p.light)
    ImGui::StyleColorsLight(&style);
  else
    ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = to_imvec4(p.text);
  c[ImGuiCol_TextDisabled] = to_imvec4(p.text_faint);
  c[ImGuiCol_WindowBg] = to_imvec4(p.window_fill);
  // Transparent, so that a child region shows the fill of the window it lies in.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_imvec4(p.control);
  c[ImGuiCol_Border] = to_imvec4(p.window_border.color);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = to_imvec4(p.widget_fill);
  c[ImGuiCol_FrameBgHovered] = to_imvec4(p.widget_hover_fill);
  c[ImGuiCol_FrameBgActive] = to_imvec4(p.widget_active_fill);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = to_imvec4(p.window_fill);
  c[ImGuiCol_MenuBarBg] = to_imvec4(p.page_fill);
  c[ImGuiCol_ScrollbarBg] = to_imvec4(p.faint_fill);
  c[ImGuiCol_ScrollbarGrab] = to_imvec4(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = to_imvec4(p.text_faint);
  c[ImGuiCol_ScrollbarGrabActive] = to_imvec4(p.text_muted);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = to_imvec4(p.accent);
  c[ImGuiCol_SliderGrabActive] = to_imvec4(p.accent_hover);
  c[ImGuiCol_Button] = to_imvec4(p.control);
  c[ImGuiCol_ButtonHovered] = to_imvec4(p.hover);
  c[ImGuiCol_ButtonActive] = to_imvec4(p.pressed);
  c[ImGuiCol_Header] = to_imvec4(p.accent_tint);
  c[ImGuiCol_HeaderHovered] = to_imvec4(p.hover);
  c[ImGuiCol_HeaderActive] = to_imvec4(p.pressed);
  c[ImGuiCol_Separator] = c[ImGuiCol_SeparatorHovered] = c[ImGuiCol_SeparatorActive] = to_imvec4(p.divider);
  c[ImGuiCol_ResizeGrip] = c[ImGuiCol_ResizeGripHovered] = c[ImGuiCol_ResizeGripActive] = to_imvec4(p.border);
  c[ImGuiCol_TextSelectedBg] = to_imvec4(p.accent_tint);
  c[ImGuiCol_NavHighlight] = to_imvec4(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = to_imvec4(p.scrim);
  c[ImGuiCol_PlotLines] = c[ImGuiCol_PlotHistogram] = to_imvec4(p.accent_text);
  c[ImGuiCol_TableBorderStrong] = to_imvec4(p.divider_strong);
  c[ImGuiCol_TableBorderLight] = to_imvec4(p.divider);
  style.WindowRounding = 14;
  style.PopupRounding = 10;
  style.ChildRounding = style.FrameRounding = style.GrabRounding = style.TabRounding = 7;
  // The border widths come from the palette, where a width of 0 would switch the line off; the
  // frame border is fixed at one.
  style.WindowBorderSize = p.window_border.width;
  style.PopupBorderSize = p.popup_border.width;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 6);
  style.FramePadding = ImVec2(12, 4);
  style.WindowPadding = ImVec2(16, 16);
}

// Asks the desktop for its theme only when the settings follow the system; a fixed theme saves
// that request.
const Palette& apply_style(ImGuiContext* context, const Settings& settings, bool all_fonts, bool* rebuilt) {
  return apply_style(context, settings, all_fonts, rebuilt,
                     settings.theme == Theme::System ? system_theme() : std::nullopt);
}

const Palette& apply_style(ImGuiContext* context, const Settings& settings, bool all_fonts, bool* rebuilt,
                           std::optional<SystemTheme> system) {
  // GetIO below works on the current context, so `context` is made current for the duration and
  // the caller's own is put back at the end.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context);
  const bool changed = install_fonts(context, settings.lang.value_or(system_language()), all_fonts);
  if (rebuilt) *rebuilt = changed;
  // Refers to one of the two constant palettes, so the returned reference stays valid after this
  // call.
  const Palette& palette = choose_palette(settings.theme, system);
  style_for_palette(context->Style, palette);
  // Unlike the style, which is replaced as a whole, the flags are only added to, so those set
  // elsewhere remain.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::SetCurrentContext(previous);
  return palette;
}

// ---- soft shadows

namespace {

ImTextureID upload_gl(const uint8_t* rgba, uint32_t width, uint32_t height) {
  return tavlio::gui::upload_rgba_texture(rgba, width, height, {});
}

TextureUploader g_upload = upload_gl;

// A blurred white rounded square and the measures needed to cut it into nine slices. `corner` runs
// from the texture's edge across the blur and the rounding to one pixel beyond, where stretching
// can begin.
struct ShadowTexture {
  ImTextureID texture = nullptr;
  float side = 0;   // texture side in pixels
  float corner = 0; // the fixed corner slices' side
  float pad = 0;    // how far the blur reaches outside the shape
};

std::map<std::pair<int, int>, ShadowTexture>& shadow_textures() {
  static std::map<std::pair<int, int>, ShadowTexture> map;
  return map;
}

// A white rounded square with its edge blurred, corners of `radius`: its
// middle row and column stretch to any rectangle.
ShadowTexture make_shadow(float radius, float blur) {
  ShadowTexture t;
  // A blur of b fades over about b on each side of the edge, as a Gaussian of
  // sigma b / 2 does; three sigmas hold all but a trace of it.
  const float sigma = blur / 2;
  t.pad = std::ceil(sigma * 3);
  // The core holds two rounded corners with two straight pixels between them. Radius 10 and blur
  // 12 give sigma 6, pad 18, core 22, side 58 and corner 29, so the cut lies exactly in the middle
  // of the texture.
  const float core = 2 * std::ceil(radius) + 2;
  t.side = core + 2 * t.pad;
  t.corner = t.pad + std::ceil(radius) + 1;
  const uint32_t n = uint32_t(t.side);
  brennik_core::Canvas canvas = brennik_core::make_canvas(n, n);
  // If no path can be made, the canvas stays empty and the shadow is invisible.
  if (auto path = brennik_core::rounded_rect_path(t.pad, t.pad, core, core, radius))
    brennik_core::fill_path(canvas, *path, {255, 255, 255, 255});
  // Only the coverage is blurred, in floats, so that rounding happens once at the end and not
  // after each pass.
  std::vector<float> a(size_t(n) * n), tmp(size_t(n) * n);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = canvas.data[i * 4 + 3];
  // Without blur there is nothing to spread, and the kernel below would divide by zero.
  if (sigma > 0) {
    const int reach = int(t.pad);
    std::vector<float> kernel(size_t(2 * reach + 1));
    float sum = 0;
    for (int k = -reach; k <= reach; ++k)
      sum += kernel[size_t(k + reach)] = std::exp(-float(k * k) / (2 * sigma * sigma));
    // Dividing by the sum makes the weights add up to 1, so the blur spreads the coverage without
    // adding to it.
    for (float& k : kernel)
      k /= sum;
    // A Gaussian can be applied along the rows and then along the columns with the same result as
    // in both directions at once. With a reach of 18 that takes 2 x 37 = 74 steps a pixel instead
    // of 37 x 37 = 1369. `in` and `out` must be different buffers, as neighbours are still read
    // after a pixel is written.
    auto pass = [&](const std::vector<float>& in, std::vector<float>& out, bool rows) {
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
          float v = 0;
          for (int k = -reach; k <= reach; ++k) {
            const int xx = int(rows ? x : y) + k;
            // Beyond the texture the coverage is 0, so leaving these terms out gives the right
            // sum.
            if (xx < 0 || xx >= int(n)) continue;
            v += kernel[size_t(k + reach)] * (rows ? in[size_t(y) * n + size_t(xx)] : in[size_t(xx) * n + x]);
          }
          out[size_t(y) * n + x] = v;
        }
    };
    pass(a, tmp, true);
    pass(tmp, a, false);
  }
  // Every pixel stays white and only alpha carries the shadow. The tint given to AddImage supplies
  // the colour, so one texture serves shadows of any colour.
  std::vector<uint8_t> rgba(size_t(n) * n * 4, 255);
  for (size_t i = 0; i < a.size(); ++i)
    rgba[i * 4 + 3] = uint8_t(std::clamp(a[i] + 0.5f, 0.0f, 255.0f));
  t.texture = g_upload(rgba.data(), n, n);
  return t;
}

} // namespace

// A null uploader restores the OpenGL one. Textures already in the cache are kept, so the change
// affects only shadows made afterwards.
void set_texture_uploader(TextureUploader upload) { g_upload = upload ? upload : upload_gl; }

size_t shadow_texture_count() { return shadow_textures().size(); }

// Draws the shadow under the whole rectangle, not just around it, so it must be added to the draw
// list before the shape that casts it.
void paint_shadow(ImDrawList* painter, ImVec2 min, ImVec2 max, float radius, const Shadow& shadow) {
  if (!painter || shadow.color.a == 0) return;
  const ImU32 tint = to_imu32(shadow.color);
  const float grow = shadow.spread;
  // The shadow's rectangle is the shape's, moved by the offset and grown by the spread on each
  // side: (100, 100) to (300, 200) with y 4 and spread 2 becomes (98, 102) to (302, 206).
  min = ImVec2(min.x + shadow.x - grow, min.y + shadow.y - grow);
  max = ImVec2(max.x + shadow.x + grow, max.y + shadow.y + grow);
  // A hard edge needs no texture.
  if (shadow.blur == 0) {
    painter->AddRectFilled(min, max, tint, radius);
    return;
  }
  // Radii are told apart in quarter pixels and blurs in whole ones, which keeps the cache small:
  // radius 10.1 rounds to key 40 and shares the texture of radius 10.
  const auto key = std::pair{int(std::lround(radius * 4)), int(shadow.blur)};
  auto& cache = shadow_textures();
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_shadow(radius, shadow.blur)).first;
  const ShadowTexture& t = it->second;
  // Nine slices: fixed corners, stretched edges and middle.
  const float xs[4] = {min.x - t.pad, std::min(min.x - t.pad + t.corner, (min.x + max.x) / 2),
                       std::max(max.x + t.pad - t.corner, (min.x + max.x) / 2), max.x + t.pad};
  // Both inner cuts stop at the middle, as they would cross in a rectangle smaller than its two
  // corners. With pad 18 and corner 29, the span 0 to 100 is cut at -18, 11, 89 and 118, and the
  // span 0 to 10 at -18, 5, 5 and 28.
  const float ys[4] = {min.y - t.pad, std::min(min.y - t.pad + t.corner, (min.y + max.y) / 2),
                       std::max(max.y + t.pad - t.corner, (min.y + max.y) / 2), max.y + t.pad};
  // The texture is square, so the same fractions serve across and down.
  const float us[4] = {0, t.corner / t.side, 1 - t.corner / t.side, 1};
  // Slices without width or height are left out, such as the middle column of a narrow rectangle
  // whose inner cuts coincide.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      if (xs[col + 1] > xs[col] && ys[row + 1] > ys[row])
        painter->AddImage(t.texture, {xs[col], ys[row]}, {xs[col + 1], ys[row + 1]}, {us[col], us[row]},
                          {us[col + 1], us[row + 1]}, tint);
}

} // namespace tavlio::gui
