// The interface's look: the dark and light palettes, the fonts baked into
// the toolkit's atlas (five families, each with system fallbacks for
// Chinese, Japanese and other scripts) and the toolkit's style settings.
#pragma once

#include "model/settings.h"

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

// A colour with premultiplied alpha, as the palettes give them.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct Stroke {
  float width = 0;
  Rgba color{0, 0, 0, 0};
};

struct Shadow {
  Rgba color{0, 0, 0, 0};
  int8_t x = 0, y = 0;
  uint8_t blur = 0, spread = 0;
};

struct Palette {
  Rgba surface;              // base surface
  Rgba surface_2;            // second base surface
  Rgba sunken;               // sunken surface
  Rgba window_fill;          // toolkit window fill
  Rgba surface_3;            // third base surface
  Rgba raised;               // raised surface
  Rgba pressed;              // pressed fill; toolkit border of non-interactive widgets
  Rgba border;               // 1-point control border; toolkit border of hovered widgets
  Rgba widget_fill;          // toolkit widget fill (every interactive state); darkest toolkit background
  Rgba widget_border;        // toolkit border of inactive and open widgets
  Rgba widget_active_fill;   // toolkit secondary fill of active and open widgets
  Rgba segment_selected;     // selected segment of a segmented control
  Rgba divider;              // divider line
  Rgba divider_strong;       // stronger divider line
  Rgba fill_muted;           // muted fill
  Rgba fill_muted_2;         // second muted fill
  Rgba widget_hover_fill;    // toolkit secondary fill of hovered widgets
  Rgba faint_fill;           // toolkit faint background
  Rgba scrim;                // backdrop behind modal windows
  Rgba text;                 // main text
  Rgba text_muted;           // secondary text, idle icons
  Rgba text_faint;           // hints, chevrons, shortcut text
  Rgba text_disabled;        // disabled content
  Rgba accent;               // accent: primary fill, focus ring, slider fill, toggle on
  Rgba accent_text;          // accent-coloured text and links
  Rgba accent_tint;          // translucent accent fill, selection
  Rgba widget_active_border; // toolkit border of active widgets
  Rgba on_accent;            // text on the accent
  Rgba error;                // toolkit error colour
  Rgba error_tint;           // translucent error fill
  Rgba warning_text;         // amber text; toolkit warning colour
  Rgba warning_tint;         // translucent amber fill
  Stroke raised_border;      // raised elements
  Shadow raised_shadow;
  Stroke window_border; // toolkit window border
  Shadow window_shadow;
  Stroke overlay_border; // overlays
  Shadow overlay_shadow;
  Stroke flat_border; // flat elements
  Shadow flat_shadow;
  Rgba page_fill;      // page background; toolkit panel fill
  Rgba control;        // resting control fill; modal window fill
  Rgba control_hover;  // hovered drop-down face
  Rgba hover;          // hover fill; toolkit code background
  Rgba sunken_2;       // second sunken surface
  Rgba accent_hover;   // hovered primary fill
  Rgba contrast;       // contrast button fill
  Rgba contrast_hover; // hovered contrast fill
  Rgba on_contrast;    // text on the contrast fill
  Rgba danger;         // danger fill
  Rgba danger_hover;   // hovered danger fill
  Rgba danger_tint;    // translucent danger fill
  Rgba danger_text;    // red text
  Rgba warning_border; // 1-point amber border
  Rgba success_text;   // green text
  Rgba success_tint;   // translucent green fill
  Rgba tooltip_bg;     // tooltip background
  Rgba tooltip_text;   // tooltip text
  Stroke small_border; // small shadow (selected segment)
  Shadow shadow_small;
  Stroke card_border; // cards; `card_shadow` is also the toolkit pop-up shadow
  Shadow card_shadow;
  Stroke popup_border; // pop-up menus and modal windows; `popup_shadow` is also the toolkit window shadow
  Shadow popup_shadow;
  Rgba timeline_bg;          // timeline colours (used by the timeline of subsystem 7)
  Rgba timeline_shade_1;     // timeline
  Rgba timeline_clip;        // timeline
  Rgba timeline_clip_border; // timeline
  Rgba timeline_clip_text;   // timeline
  Rgba timeline_shade_2;     // timeline
  Rgba timeline_shade_3;     // timeline
  Rgba amber;                // timeline lane colour
  Rgba on_amber;             // text on `amber`
  Rgba violet;               // timeline lane colour
  Rgba on_violet;            // text on `violet`
  Rgba yellow;               // timeline lane colour
  Rgba on_yellow;            // text on `yellow`
  Rgba teal;                 // timeline lane colour
  Rgba on_teal;              // text on `teal`
  Rgba pink;                 // timeline lane colour
  Rgba on_pink;              // text on `pink`
  Rgba timeline_neutral;     // timeline
  Rgba on_timeline_neutral;  // timeline
  Rgba timeline_accent;      // timeline
  Rgba timeline_contrast;    // timeline
  Rgba timeline_accent_2;    // timeline
  bool light = false;        // the palette is the light one
};

// The two palettes; chosen by reference, never copied or changed.
const Palette& dark_palette();
const Palette& light_palette();

// The toolkit's straight-alpha colour of a premultiplied one.
ImU32 to_imu32(Rgba c);
ImVec4 to_imvec4(Rgba c);
// Every premultiplied channel times `factor`, rounded and clamped (0.42
// fades a disabled control).
Rgba scale_color(Rgba c, float factor);
inline Rgba fade(Rgba c) { return scale_color(c, 0.42f); }

// What the desktop says of its colour scheme.
enum class SystemTheme : uint8_t { Light, Dark };
// The desktop portal's org.freedesktop.appearance color-scheme over the
// session bus; nothing when there is no bus, no portal or no preference.
std::optional<SystemTheme> system_theme();
// The palette of a theme setting: System follows the desktop, light when
// the desktop says nothing.
const Palette& choose_palette(Theme theme, std::optional<SystemTheme> system);

// ---- fonts

enum class FontFamily : uint8_t { Proportional, SansMedium, SansSemibold, Monospace, MonoMedium };
enum class TextStyle : uint8_t { Heading, Body, Button, Small, Monospace };

struct FontId {
  FontFamily family = FontFamily::Proportional;
  float size = 13; // points
  bool operator==(const FontId&) const = default;
};

// The five text styles: size and family of each.
std::map<TextStyle, FontId> text_styles();

// One registered font: the bytes of a face (alive for the whole run), its
// face index and its vertical offset in fractions of the font size.
struct FontData {
  std::span<const uint8_t> bytes;
  uint32_t index = 0;
  float y_offset = 0;
  std::string source; // the face's family name, for reports
  bool operator==(const FontData& o) const {
    return bytes.data() == o.bytes.data() && bytes.size() == o.bytes.size() && index == o.index &&
           y_offset == o.y_offset;
  }
};

struct FontDefinitions {
  std::map<std::string, FontData> fonts;                   // by key ("geist", "system-ja")
  std::map<FontFamily, std::vector<std::string>> families; // keys, first to last fallback
  bool operator==(const FontDefinitions&) const = default;
};

// The family list: the first key, the fallbacks in order, then the defaults.
std::vector<std::string> add_font_family(std::string_view first, const std::vector<std::string>& fallbacks,
                                         const std::vector<std::string>& defaults);

// Where the faces come from: the machine's fonts by default; tests stand in
// machines without some of them. An absent face is simply left out.
struct FontSources {
  std::optional<FontData> regular, medium, semibold; // the interface typeface
  std::optional<FontData> proportional, monospace;   // the toolkit's own fonts
  std::optional<FontData> sc, tc, ja, ui;            // system fallbacks
};
// Inter Regular, Medium and SemiBold (DejaVu Sans when Inter is absent),
// DejaVu Sans and DejaVu Sans Mono, and the fallback lookups of the imaging
// core; looked up once per run.
const FontSources& system_font_sources();
// A face read from a file (bytes kept for the whole run); nothing when the
// file cannot be read or FreeType does not take it.
std::optional<FontData> font_file(const std::filesystem::path& path, uint32_t index = 0);

// The definitions for an interface language; `all` adds the Simplified
// Chinese face to languages that would not use it.
FontDefinitions font_definitions(Lang lang, bool all, const FontSources& sources);

// Builds the definitions into the context's atlas (unless they equal the
// installed ones) with one font per (family, size) the kit uses; returns
// whether the atlas was rebuilt (the renderer must upload it again).
bool install_fonts(ImGuiContext* context, Lang lang, bool all);
bool install_fonts(ImGuiContext* context, Lang lang, bool all, const FontSources& sources);

// The baked font of a family and size. A size not baked yet gives the
// nearest baked one and is baked at the next refresh_fonts.
ImFont* font(FontId id);
ImFont* font(TextStyle style);
// Records the characters of a text about to be drawn: one missing from the
// atlas schedules one rebuild (at refresh_fonts, between frames).
void note_text(std::string_view text);
// Rebuilds the atlas when characters or sizes were met that it lacks; call
// between frames. Returns whether it rebuilt (upload the atlas again).
bool refresh_fonts();
// The installed definitions of the current context; null before install_fonts.
const FontDefinitions* installed_fonts();
// Drops what install_fonts kept for a context that is about to go.
void forget_fonts(ImGuiContext* context);

// ---- style

// Installs the fonts for the setting's language (the system language when
// none) and the palette's visuals and spacing; returns the palette in force.
// Returns whether the atlas was rebuilt through `rebuilt`.
const Palette& apply_style(ImGuiContext* context, const Settings& settings, bool all_fonts,
                           bool* rebuilt = nullptr);
// The same with the desktop's answer already at hand (asked off the frame
// thread), so nothing waits on the session bus.
const Palette& apply_style(ImGuiContext* context, const Settings& settings, bool all_fonts, bool* rebuilt,
                           std::optional<SystemTheme> system);
// The toolkit style of a palette (visuals, rounding, spacing).
void style_for_palette(ImGuiStyle& style, const Palette& palette);

// ---- soft shadows

// Makes a texture of straight RGBA pixels and returns its handle; the
// windowed program's default makes an OpenGL texture.
using TextureUploader = ImTextureID (*)(const uint8_t* rgba, uint32_t width, uint32_t height);
void set_texture_uploader(TextureUploader upload);
// Paints a blurred shadow of a rounded rectangle (shifted and blurred as the
// shadow says) from a nine-slice texture cached per (radius, blur).
void paint_shadow(ImDrawList* painter, ImVec2 min, ImVec2 max, float radius, const Shadow& shadow);
// How many shadow textures were made so far.
size_t shadow_texture_count();

} // namespace tavlio::gui
