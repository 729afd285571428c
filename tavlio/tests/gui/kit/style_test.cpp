/*
 * Tests the look of the interface: colour conversion, the choice of palette, the desktop's colour
 * scheme, the font atlas and shadow textures. The scheme tests point the session bus address at a
 * bus of their own, where FakePortal answers from a second thread. The font tests run in a
 * Headless toolkit context: asking for a missing character or size is noted, and the next
 * refresh_fonts() rebuilds the atlas. Shadow textures are counted for the whole process, so that
 * test compares with the count it started from.
 */
#include "headless.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tavlio::gui {
namespace {

using testing::Headless;

// Going back to straight colour divides by alpha and rounds: for 18, 22, 41 at alpha 41, 18 * 255
// / 41 gives 112, 22 gives 137 and 41 gives 255. At alpha 0 there is nothing to divide by, and the
// result has to be 0 whatever the channels hold.
TEST(Palette, PremultipliedColoursBecomeStraightToolkitColours) {
  struct Case {
    Rgba premultiplied;
    ImU32 straight;
  };
  const Case cases[] = {
      {{76, 102, 255, 255}, IM_COL32(76, 102, 255, 255)},
      {{18, 22, 41, 41}, IM_COL32(112, 137, 255, 41)}, // dark accent_tint
      {{0, 0, 0, 143}, IM_COL32(0, 0, 0, 143)},        // dark scrim
      {{6, 6, 9, 87}, IM_COL32(18, 18, 26, 87)},       // light scrim
      {{9, 9, 9, 0}, 0},                               // nothing at alpha 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_imu32(c.premultiplied), c.straight) << int(c.premultiplied.r);
  // Fading multiplies the four premultiplied channels, rounding to nearest.
  EXPECT_EQ(fade({76, 102, 255, 255}), (Rgba{32, 43, 107, 107}));
  // Small values show the rounding. Both fade results fit a factor of 0.42: here 0.42, 0.84, 1.26
  // and 1.68 become 0, 1, 1 and 2.
  EXPECT_EQ(fade({1, 2, 3, 4}), (Rgba{0, 1, 1, 2}));
  EXPECT_EQ(scale_color({255, 255, 255, 255}, 0.85f), (Rgba{217, 217, 217, 217}));
  EXPECT_FALSE(dark_palette().light);
  EXPECT_TRUE(light_palette().light);
  EXPECT_EQ(dark_palette().accent, (Rgba{76, 102, 255, 255}));
  EXPECT_EQ(light_palette().popup_shadow.y, 24);
  EXPECT_EQ(light_palette().popup_shadow.blur, 56);
}

TEST(Palette, ThemeSettingAndTheDesktopsScheme) {
  struct Case {
    Theme theme;
    std::optional<SystemTheme> system;
    bool light;
  };
  const Case cases[] = {
      {Theme::Dark, SystemTheme::Light, false},  {Theme::Light, SystemTheme::Dark, true},
      {Theme::System, SystemTheme::Dark, false}, {Theme::System, SystemTheme::Light, true},
      {Theme::System, std::nullopt, true}, // no answer: light
  };
  // A fixed theme wins over the desktop's; the desktop counts only for Theme::System. Addresses
  // are compared, so choose_palette() has to return the shared palette itself and not an equal
  // copy.
  for (const Case& c : cases)
    EXPECT_EQ(&choose_palette(c.theme, c.system), c.light ? &light_palette() : &dark_palette());
}

TEST(SystemTheme, NoSessionBusIsNoAnswer) {
  testenv::TempDir dir;
  testenv::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  // The runtime directory is moved to the empty folder too, because sd-bus can look for a bus
  // there when no address is set.
  testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(system_theme(), std::nullopt);
}

// A session bus of its own with a stand-in for the desktop portal's
// Settings.Read, answering `scheme` (wrapped in a second variant as older
// portals do when `wrapped`).
class FakePortal {
public:
  // Starts the daemon, points the environment at it, claims the portal's name and then leaves the
  // connection to the server thread. Failure on the way shows in ok(), which a test has to check
  // first.
  FakePortal(uint32_t scheme, bool wrapped) : scheme_(scheme), wrapped_(wrapped) {
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    daemon_ = testenv::Background({"dbus-daemon", "--session", "--nofork", "--address=" + address});
    // Set before sd_bus_open_user(), which reads this variable; system_theme() is meant to find
    // the same private bus through it.
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    // Static because sd-bus keeps using the table after registration instead of copying it. "ss"
    // and "v" mean two strings in and one variant out.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Read", "ss", "v", &FakePortal::read, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    // The daemon takes a moment to listen, longer on a busy machine.
    for (int attempt = 0; attempt < 500 && !ok_; ++attempt) {
      // Up to 500 tries with 20 ms between them allow the daemon about ten seconds.
      if (sd_bus_open_user(&bus_) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) >= 0) {
        // `this` comes back to read() as its user data. A failure here is not tried again: the
        // loop ends with ok_ still false.
        ok_ = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.Settings", vtable, this) >= 0;
        break;
      }
      // Closes a half-made connection and gives null, so the next try starts afresh.
      bus_ = sd_bus_flush_close_unref(bus_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ok_) return;
    // From here until the destructor has joined the thread, the connection belongs to this thread;
    // an sd-bus connection must not be used by two threads at once.
    server_ = std::thread([this] {
      while (!stop_) {
        // A positive result means something was handled and more may be queued, so the loop goes
        // round again before it waits.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // The limit is in microseconds: after at most 20 ms the loop looks at stop_ again, even if
        // no message arrives.
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakePortal() {
    stop_ = true;
    // The thread must be done with the bus before it is closed below. If the setup failed, no
    // thread was started and there is nothing to join.
    if (server_.joinable()) server_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

private:
  // Static, since sd-bus calls a plain function pointer. It runs on the server thread and reads
  // only fields that were set before that thread began.
  static int read(sd_bus_message* call, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<FakePortal*>(self_ptr);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    if (self->wrapped_) {
      // Builds a variant holding a variant holding the number; the other branch leaves out the
      // outer layer. The caller has to find the same number either way.
      sd_bus_message_open_container(reply, 'v', "v");
      sd_bus_message_append(reply, "v", "u", self->scheme_);
      sd_bus_message_close_container(reply);
    } else {
      sd_bus_message_append(reply, "v", "u", self->scheme_);
    }
    // With a null bus, sd-bus sends through the connection the reply is attached to. The reference
    // dropped next is our own, so queued sending is not disturbed.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Members go in reverse order: the environment is put back first, then the daemon goes, and last
  // the folder that holds its socket.
  testenv::TempDir dir_;
  testenv::Background daemon_;
  std::optional<testenv::ScopedEnv> bus_env_;
  sd_bus* bus_ = nullptr;
  uint32_t scheme_;
  bool wrapped_;
  bool ok_ = false;
  // Atomic because the destructor sets it on one thread while the server loop reads it on another.
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST(SystemTheme, TheDesktopPortalsColourScheme) {
  struct Case {
    uint32_t scheme;
    bool wrapped;
    std::optional<SystemTheme> theme;
  };
  const Case cases[] = {
      {1, false, SystemTheme::Dark},
      {1, true, SystemTheme::Dark},
      {2, false, SystemTheme::Light},
      {0, false, std::nullopt}, // no preference
  };
  for (const Case& c : cases) {
    // Made anew inside the loop, so one case's bus and environment are gone before the next case
    // sets up its own.
    FakePortal portal(c.scheme, c.wrapped);
    ASSERT_TRUE(portal.ok());
    EXPECT_EQ(system_theme(), c.theme) << c.scheme << " " << c.wrapped;
  }
}

// Stand-in faces: the machine's own, each present or not as a case needs.
FontSources sources_without(bool inter, bool cjk) {
  FontSources s = system_font_sources();
  // The three weights borrow the proportional face instead of being left empty. The change is made
  // to a copy, so the system's sources stay as they were for other tests.
  if (!inter) s.regular = s.medium = s.semibold = s.proportional;
  if (!cjk) s.sc = s.tc = s.ja = s.ui = std::nullopt;
  return s;
}

TEST(Fonts, FamiliesByLanguage) {
  const FontSources& s = system_font_sources();
  ASSERT_TRUE(s.sc && s.tc && s.ja && s.ui && s.proportional && s.monospace)
      << "needs fonts-noto-cjk and DejaVu";
  using Keys = std::vector<std::string>;
  struct Case {
    Lang lang;
    bool all;
    Keys proportional;
  };
  const Case cases[] = {
      {Lang::En, false, {"geist", "system-ui", "toolkit-proportional"}},
      {Lang::De, true, {"geist", "system-ui", "system-zh", "toolkit-proportional"}},
      {Lang::Ja, false, {"geist", "system-ja", "system-ui", "toolkit-proportional"}},
      {Lang::ZhHans, true, {"geist", "system-zh", "system-ui", "toolkit-proportional"}},
      {Lang::ZhHant, false, {"geist", "system-zh", "system-ui", "toolkit-proportional"}},
      {Lang::Ko, false, {"geist", "system-ui", "toolkit-proportional"}},
  };
  // The order of keys is the order of fallback. With `all` set, German gains the Chinese face
  // after the interface face, while Chinese itself has it earlier and must not list it twice.
  for (const Case& c : cases) {
    const FontDefinitions d = font_definitions(c.lang, c.all, s);
    EXPECT_EQ(d.families.at(FontFamily::Proportional), c.proportional) << int(c.lang);
    // The other families differ from the proportional list in one place: medium in the first key,
    // monospace in the last. English monospace is therefore geist, system-ui, toolkit-monospace.
    Keys medium = c.proportional, mono = c.proportional;
    medium[0] = "geist-medium";
    mono.back() = "toolkit-monospace";
    EXPECT_EQ(d.families.at(FontFamily::SansMedium), medium);
    EXPECT_EQ(d.families.at(FontFamily::Monospace), mono);
  }
  // The Chinese face follows the script; the Japanese one is not shifted.
  EXPECT_EQ(font_definitions(Lang::ZhHant, false, s).fonts.at("system-zh"), *s.tc);
  // Both scripts use the key "system-zh", so the family lists cannot tell them apart; the face
  // behind the key has to be compared.
  EXPECT_EQ(font_definitions(Lang::ZhHans, false, s).fonts.at("system-zh"), *s.sc);
  EXPECT_FLOAT_EQ(font_definitions(Lang::Ja, false, s).fonts.at("system-ja").y_offset, 0.0f);
  // No CJK face at all: the interface face and the toolkit's.
  EXPECT_EQ(font_definitions(Lang::ZhHans, true, sources_without(true, false))
                .families.at(FontFamily::Proportional),
            (Keys{"geist", "toolkit-proportional"}));
  // The family's own name leads, the second list follows and the third closes.
  EXPECT_EQ(add_font_family("a", {"b", "c"}, {"d"}), (Keys{"a", "b", "c", "d"}));
}

TEST(Fonts, InstallingTheSameDefinitionsAgainKeepsTheAtlas) {
  Headless h(Lang::En);
  // Headless has already installed English without the extra faces, so there is nothing to do; the
  // result tells whether the atlas was rebuilt.
  EXPECT_FALSE(install_fonts(h.context(), Lang::En, false));
  EXPECT_TRUE(install_fonts(h.context(), Lang::En, true)); // the settings window adds Chinese
  EXPECT_FALSE(install_fonts(h.context(), Lang::En, true));
  EXPECT_EQ(installed_fonts()->families.at(FontFamily::Proportional)[2], "system-zh");
}

// Every character of the language's cells is in the atlas: nothing is
// drawn as a missing-glyph box.
TEST(Fonts, EveryTranslatedTextHasItsGlyphs) {
  for (Lang lang : {Lang::En, Lang::Ko, Lang::Ja, Lang::ZhHans, Lang::ZhHant, Lang::De, Lang::Es, Lang::Fr,
                    Lang::It, Lang::Pt}) {
    // A fresh context per language, so glyphs baked for one language cannot hide a gap in another.
    Headless h(lang);
    size_t missing = 0;
    for (const FontId id : {FontId{FontFamily::Proportional, 13}, FontId{FontFamily::SansMedium, 12},
                            FontId{FontFamily::SansSemibold, 15}, FontId{FontFamily::Monospace, 12}}) {
      ImFont* f = font(id);
      for (const TranslationRow& row : translation_table())
        for (std::string_view cell : {row[0], row[size_t(lang)]}) {
          const char* s = cell.data();
          const char* end = s + cell.size();
          while (s < end) {
            unsigned int c = 0;
            // Moves on by the bytes read, and by at least one, so that the loop ends whatever the
            // decoder returns.
            s += std::max(1, ImTextCharFromUtf8(&c, s, end));
            // Control characters and the zero-width space draw nothing, and characters above
            // U+FFFF do not fit a 16-bit ImWchar.
            if (c < 0x20 || c > 0xFFFF || c == 0x200B) continue;
            // The plain lookup would return the fallback glyph and hide the gap.
            if (!f->FindGlyphNoFallback(ImWchar(c))) {
              // The first four gaps are printed; the rest are just counted, which keeps a badly
              // broken run readable.
              if (++missing < 5) ADD_FAILURE() << "U+" << std::hex << c << " in \"" << cell << "\"";
            }
          }
        }
    }
    EXPECT_EQ(missing, 0u) << "language " << int(lang);
  }
}

TEST(Fonts, TextsMetAtRunTimeAddGlyphsInOneRebuild) {
  Headless h(Lang::En);
  const ImWchar kana = 0x30EC; // レ
  EXPECT_FALSE(font(TextStyle::Body)->FindGlyphNoFallback(kana));
  EXPECT_FALSE(refresh_fonts());
  note_text("レコーディング 2");
  note_text("レコーディング 3");
  EXPECT_TRUE(refresh_fonts());
  EXPECT_FALSE(refresh_fonts()); // one rebuild for both
  EXPECT_TRUE(font(TextStyle::Body)->FindGlyphNoFallback(kana));
  // A character no face has is asked for once, not on every frame.
  note_text("\xEE\x80\x80"); // U+E000, private use
  // The first request costs a rebuild although no glyph comes of it. The character then counts as
  // asked for, so the same text causes no second one.
  EXPECT_TRUE(refresh_fonts());
  note_text("\xEE\x80\x80");
  EXPECT_FALSE(refresh_fonts());
  // A size not baked yet: the nearest one now, its own after the rebuild.
  ImFont* near = font({FontFamily::Proportional, 17});
  // Asking for size 17 is itself what puts it on the list for the next rebuild; until then 13
  // stands in.
  EXPECT_FLOAT_EQ(near->FontSize, 13);
  EXPECT_TRUE(refresh_fonts());
  EXPECT_FLOAT_EQ(font({FontFamily::Proportional, 17})->FontSize, 17);
}

// The atlas reads the system's font files where they are mapped: a copy per
// size of a CJK collection came to hundreds of MB. A rebuild keeps it so.
TEST(Fonts, TheAtlasReadsTheMappedFacesWithoutCopies) {
  Headless h(Lang::En);
  const FontSources& sources = system_font_sources();
  // Compares addresses, not contents: an equal copy elsewhere in memory would fail.
  auto mapped = [&](const void* data) {
    for (const auto& face : {sources.regular, sources.medium, sources.semibold, sources.proportional,
                             sources.monospace, sources.sc, sources.tc, sources.ja, sources.ui})
      if (face && face->bytes.data() == data) return true;
    return false;
  };
  // The first pass checks the atlas as installed and ends by forcing a rebuild with new
  // characters; the second checks the rebuilt one.
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    SCOPED_TRACE(rebuild);
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    int from_files = 0;
    for (const ImFontConfig& config : atlas->ConfigData)
      if (config.FontData) {
        EXPECT_TRUE(mapped(config.FontData)) << config.Name;
        // An atlas that owned the data would try to free it, which must not happen to mapped
        // memory.
        EXPECT_FALSE(config.FontDataOwnedByAtlas) << config.Name;
        ++from_files;
      }
    // Without this, an atlas with no file-backed font would pass by skipping the checks above.
    EXPECT_GT(from_files, 0);
    if (rebuild == 0) {
      note_text("レコーディング");
      EXPECT_TRUE(refresh_fonts());
    }
  }
}

// Counts the glyphs of the Body font, to tell an empty atlas from a real one.
int glyphs_of_body() { return font(TextStyle::Body)->Glyphs.Size; }

TEST(Fonts, MissingOrBrokenFacesFallBackWithoutAnEmptyAtlas) {
  testenv::TempDir dir;
  const auto text_file = dir / "notes.ttf";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // font_file() reads it.
  std::ofstream(text_file) << "not a font";
  EXPECT_FALSE(font_file(dir / "missing.ttf"));
  EXPECT_FALSE(font_file(text_file));
  // A real font cut short.
  ASSERT_TRUE(system_font_sources().proportional);
  const auto& whole = system_font_sources().proportional->bytes;
  const auto cut = dir / "cut.ttf";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 2000);
  EXPECT_FALSE(font_file(cut));
  EXPECT_TRUE(font_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));

  static const uint8_t garbage[64] = {1, 2, 3};
  const FontData broken{std::span<const uint8_t>(garbage), 0, 0, "broken"};
  struct Case {
    const char* what;
    FontSources sources;
  };
  FontSources no_inter = sources_without(false, true);
  FontSources no_cjk = sources_without(true, false);
  FontSources broken_inter = system_font_sources();
  broken_inter.regular = broken_inter.medium = broken;
  // The bytes are a real file this time and the face asked for is what is missing, a different
  // failure from unreadable bytes.
  broken_inter.ja = FontData{system_font_sources().ja->bytes, 99, 0.25f, "no such face"};
  FontSources nothing; // not a single face
  for (const Case& c : {Case{"no Inter", no_inter}, Case{"no CJK", no_cjk}, Case{"broken", broken_inter},
                        Case{"no face", nothing}}) {
    Headless h(Lang::En);
    install_fonts(h.context(), Lang::Ja, false, c.sources);
    EXPECT_TRUE(h.io().Fonts->IsBuilt()) << c.what;
    // IsBuilt() alone would accept an atlas with hardly a letter in it. Printable ASCII has 95
    // characters, so more than 90 glyphs shows a usable font.
    EXPECT_GT(glyphs_of_body(), 90) << c.what;
    EXPECT_TRUE(font(TextStyle::Body)->FindGlyphNoFallback('A')) << c.what;
    EXPECT_TRUE(font({FontFamily::SansMedium, 12})->FindGlyphNoFallback('A')) << c.what;
    // Nothing is compared here: drawing a button has to work with the fallback fonts.
    h.frame([&] { button(h.icons(), ButtonSpec{}, dark_palette()); });
  }
}

TEST(Shadow, OneNineSliceTexturePerRadiusAndBlur) {
  Headless h;
  const size_t before = shadow_texture_count();
  // Sizes nothing else in this process draws, so the count starts here.
  Shadow small = dark_palette().shadow_small; // (0, 0, 0, 102) at (0, 1)
  small.blur = 3;
  Shadow other = light_palette().shadow_small;
  other.blur = 3;
  h.frame([&] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The list may already hold the window's own shapes, so the sizes before painting are the base
    // for the checks.
    const int indices = list->IdxBuffer.Size, vertices = list->VtxBuffer.Size;
    paint_shadow(list, {10, 10}, {108, 34}, 5.25f, small);
    paint_shadow(list, {10, 50}, {200, 90}, 5.25f, other); // another colour, the same texture
    EXPECT_EQ(shadow_texture_count(), before + 1);
    // Two shadows of nine quads, six indices to a quad: 108.
    EXPECT_EQ(list->IdxBuffer.Size - indices, 2 * 9 * 6); // nine quads each
    // The slices cover the shifted rectangle grown by the blur's reach.
    const ImDrawVert first = list->VtxBuffer[vertices];
    // The rectangle starts at (10, 10) and the shadow is shifted by (0, 1), so its corner would be
    // (10, 11) without blur. Blur pushes the first vertex further left and up.
    EXPECT_LT(first.pos.x, 10);
    EXPECT_LT(first.pos.y, 11);
    // The colour travels in the vertices, which is why two colours can share one texture.
    EXPECT_EQ(first.col, to_imu32(small.color));
    paint_shadow(list, {0, 0}, {50, 50}, 9.75f, small);
    EXPECT_EQ(shadow_texture_count(), before + 2);
    // No blur: a plain rounded rectangle, no texture.
    Shadow sharp = small;
    sharp.blur = 0;
    paint_shadow(list, {0, 0}, {50, 50}, 6, sharp);
    EXPECT_EQ(shadow_texture_count(), before + 2);
  });
}

} // namespace
} // namespace tavlio::gui
