// Saved looks: "presets.json", applying a look, and the default look that a
// recording without an edit document starts with.
#include "compose/edit_loading.h"
#include "edit_samples.h"
#include "fileio.h"
#include "model/presets.h"
#include "testenv.h"

#include <gtest/gtest.h>

using namespace tavlio;
namespace fs = std::filesystem;

namespace {

// A ten-second recording with a single left click at 1'000'000 µs. The click is what loading makes
// an automatic zoom from, and the span 550'000 to 2'600'000 expected further down depends on its
// time, so moving the click means working that span out again.
Recording clicked_recording(const fs::path& dir) {
  Recording r;
  r.dir = dir;
  r.meta.width = 1920;
  r.meta.height = 1080;
  r.meta.duration_us = 10'000'000;
  r.events = {Event::Down{1'000'000, 800, 600, MouseButton::Left}};
  return r;
}

// The default, "Dark", has automatic zooms off, while "Plain" equals the look of a new edit. The
// order counts too: tests reach "Plain" as list[1].
Presets two_presets() {
  Presets p;
  p.list = {{"Dark", edit_samples::full_look()}, {"Plain", Look{}}};
  p.default_name = "Dark";
  return p;
}

} // namespace

TEST(EditPresets, LookDefaultsAreThoseOfANewEdit) {
  // The defaults exist both in Edit and in Look, and a value changed in just one of them fails
  // here. The second check covers reading, where an absent key must take the Look default.
  EXPECT_TRUE(look_of(Edit{}) == Look{});
  EXPECT_TRUE(base::json::from_text<Look>("{}").value() == Look{});
}

TEST(EditPresets, ApplyLookCopiesTheLookAndNothingElse) {
  const Edit full = edit_samples::full_edit();
  // Starting from the full sample makes either mistake visible: a look field that is not copied
  // keeps its sample value, and any other field that is overwritten loses it.
  Edit e = full;
  const Look plain;
  apply_look(e, plain);
  EXPECT_TRUE(look_of(e) == plain);
  // What a look does not carry stays.
  Edit expected = Edit{};
  // Expected values start from a new edit, so a field not listed here must come from the look. Of
  // the camera settings only the timed layouts stay with the edit. A new Edit field that a look
  // does not carry has to be added to this list.
  expected.version = full.version;
  expected.trim = full.trim;
  expected.cuts = full.cuts;
  expected.splits = full.splits;
  expected.speeds = full.speeds;
  expected.zooms = full.zooms;
  expected.redactions = full.redactions;
  expected.captions = full.captions;
  expected.highlights = full.highlights;
  expected.highlight_dim = full.highlight_dim;
  expected.texts = full.texts;
  expected.cam.layouts = full.cam.layouts;
  EXPECT_TRUE(edit_equals(e, expected)) << edit_document(e).value();

  // The way back: since nothing outside the look was lost, putting the full look on again restores
  // the full edit.
  apply_look(e, look_of(full));
  EXPECT_TRUE(edit_equals(e, full));
}

TEST(EditPresets, ApplyLookSaysWhenAutomaticZoomsNeedRemaking) {
  struct Case {
    bool edit_auto;
    float edit_scale;
    bool look_auto;
    float look_scale;
    bool remake;
  };
  // Zooms need remaking when automatic zooms are switched on or off, or when they stay on and the
  // scale really changes. A small difference counts as the same scale: 2.0 to 2.009 needs nothing,
  // 2.0 to 2.02 does. With automatic zooms off before and after there is nothing to remake.
  const Case cases[] = {
      {true, 2.0f, true, 2.0f, false}, {true, 2.0f, true, 2.009f, false}, {true, 2.0f, true, 1.995f, false},
      {true, 2.0f, true, 2.02f, true}, {true, 2.0f, true, 1.5f, true},    {true, 2.0f, false, 2.0f, true},
      {false, 2.0f, true, 2.0f, true}, {false, 3.0f, false, 3.0f, false},
  };
  for (const Case& c : cases) {
    Edit e;
    e.auto_zoom = c.edit_auto;
    e.zoom_scale = c.edit_scale;
    Look l;
    l.auto_zoom = c.look_auto;
    l.zoom_scale = c.look_scale;
    EXPECT_EQ(apply_look(e, l), c.remake) << c.edit_scale << " -> " << c.look_scale;
  }
}

TEST(EditPresets, DocumentsThatReadAsNoPresets) {
  const char* cases[] = {
      "",
      "{}",
      "[]",
      R"([{"name": "a", "look": {}}])", // a bare list: the array form wants it as first element
      R"({"list": [{"name": "a"}]})",   // no look
      R"({"list": [{"look": {}}]})",    // no name
      R"({"list": [{"name": "a", "name": "b", "look": {}}]})",
      "\xEF\xBB\xBF{\"list\": []}",
      R"({"list": [{"name": "a", "look": {"frame": "Mac"}}]})",
      R"({"list": [["a"]]})",
      R"({"list": [], "default": 3})",
      "{\"list\": [{\"name\": \"\xff\", \"look\": {}}]}",
      R"({"list": []} {})",
  };
  // A fault gives neither an error nor a partial result: one bad preset, key or byte makes the
  // whole document read as an empty list without a default. "{}" gets there without a fault,
  // because both keys may be absent.
  for (const char* text : cases)
    EXPECT_TRUE(parse_presets(text) == Presets{}) << text;
}

TEST(EditPresets, DocumentsThatRead) {
  Presets padded;
  padded.list = {{"p", Look{}}};
  padded.list[0].look.padding = 0.1f;
  // The unknown key "other" is skipped, and does not spoil the document as a wrong value would.
  EXPECT_TRUE(parse_presets(R"({"list": [{"name": "p", "look": {"padding": 0.1}}], "other": 1})") == padded);
  // Every record may also be an array of its values in order. From the outside in, the brackets
  // are the presets record, its list, and one preset made of name and look; the default name,
  // missing at the end, stays unset.
  EXPECT_TRUE(parse_presets(R"([[["p", {"padding": 0.1}]]])") == padded);

  // A default naming no preset is kept as read. Only the lookup in default_preset finds that
  // nothing matches, and it answers with null.
  Presets dangling;
  dangling.default_name = "gone";
  EXPECT_TRUE(parse_presets(R"({"default": "gone"})") == dangling);
  EXPECT_EQ(default_preset(dangling), nullptr);

  // The default refers to the first preset of that name.
  Presets twins = parse_presets(
      R"({"list": [{"name": "x", "look": {"radius": 0.5}}, {"name": "x", "look": {}}], "default": "x"})");
  ASSERT_NE(default_preset(twins), nullptr);
  // The result points into the list itself, so addresses can be compared, and it is good only as
  // long as that list stays unchanged.
  EXPECT_EQ(default_preset(twins), &twins.list[0]);
}

TEST(EditPresets, SaveAndLoadThroughTheConfigurationFolder) {
  testenv::TempDir dir;
  const fs::path config = dir / "deep" / "config";
  // Nothing exists at this path yet: loading gives no presets, and the save below has to create
  // both folder levels.
  EXPECT_TRUE(load_presets(config) == Presets{});
  const Presets p = two_presets();
  ASSERT_TRUE(save_presets(config, p));
  EXPECT_TRUE(fs::exists(config / "presets.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(config), {}), 1); // no temporary left
  EXPECT_TRUE(load_presets(config) == p);

  // The written form: "list" then "default"; each look with its 24 keys in order.
  const std::string text = base::read_file(config / "presets.json").value();
  EXPECT_NE(text.back(), '\n');
  auto doc = base::json::parse(text).value();
  std::vector<std::string> top, look;
  // Walking the parsed object gives its keys in written order, so these comparisons check the
  // order as well as the names.
  for (const auto& [k, v] : doc.as_object())
    top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"list", "default"}));
  for (const auto& [k, v] : doc.find("list")->at(0)->find("look")->as_object())
    look.push_back(k);
  EXPECT_EQ(look, (std::vector<std::string>{"background",   "padding",    "radius",          "shadow",
                                            "aspect",       "frame",      "frame_url",       "cursor",
                                            "show_keys",    "auto_zoom",  "zoom_scale",      "zoom_speed",
                                            "motion_blur",  "cam_shape",  "cam_corner",      "cam_size",
                                            "cam_layout",   "cam_mirror", "cam_follow_face", "show_captions",
                                            "caption_look", "mic_gain",   "system_gain",     "denoise"}));

  // Saving no presets still writes both keys, with an unset default as null, and replaces the
  // former list.
  ASSERT_TRUE(save_presets(config, Presets{}));
  EXPECT_EQ(base::read_file(config / "presets.json").value(), "{\n  \"list\": [],\n  \"default\": null\n}");
}

TEST(EditPresets, ALookThatCannotBeWrittenLeavesTheFormerFile) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_presets(dir.path(), two_presets()));
  const std::string before = base::read_file(dir / "presets.json").value();
  Presets bad = two_presets();
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue one. The fault sits in the
  // second preset, after one that can be written, so a save that wrote straight into the file
  // would already have damaged it when it failed.
  bad.list[1].look.background.value = Background::Image{"/x/\xc3\x28.png"};
  auto saved = save_presets(dir.path(), bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().line(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(base::read_file(dir / "presets.json").value(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1); // no temporary left
}

TEST(EditPresets, WithoutAFolderArgumentTheConfigurationFolderIsUsed) {
  testenv::TempDir dir;
  testenv::ScopedEnv env("TAVLIO_CONFIG_DIR", (dir / "cfg").string());
  // The folder "cfg" does not exist before this call. The result is not looked at here; the two
  // checks below show whether the file was written.
  save_presets(two_presets());
  EXPECT_TRUE(fs::exists(dir / "cfg" / "presets.json"));
  EXPECT_TRUE(load_presets() == two_presets());
}

TEST(EditPresets, DefaultLookGoesOnlyToRecordingsWithoutAnEditDocument) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  const Look dark = edit_samples::full_look(); // zooms off
  Presets presets = two_presets();

  // No "edit.json": the default look, and the automatic zooms made again.
  Edit opened = open_edit(rec, presets);
  EXPECT_TRUE(look_of(opened) == dark);
  // The click would give a zoom, but "Dark" turns automatic zooms off, so making them again leaves
  // none.
  EXPECT_TRUE(opened.zooms.empty());

  // A look that keeps the zooms as they are keeps those made at loading.
  presets.default_name = "Plain";
  // "Plain" changes neither the switch nor the scale, so apply_look asks for no remaking and the
  // zoom around the click stays.
  opened = open_edit(rec, presets);
  EXPECT_TRUE(look_of(opened) == Look{});
  ASSERT_EQ(opened.zooms.size(), 1u);
  EXPECT_EQ(opened.zooms[0].span, (Span{550'000, 2'600'000}));

  // A look with another zoom scale gets zooms made at that scale.
  presets.list[1].look.zoom_scale = 3.0f;
  // Changed together with the scale to show that the rest of the look arrives too when zooms are
  // remade.
  presets.list[1].look.background.value = Background::None{};
  opened = open_edit(rec, presets);
  ASSERT_EQ(opened.zooms.size(), 1u);
  EXPECT_EQ(opened.zooms[0].scale, 3.0f);
  EXPECT_TRUE(opened.background == Background{Background::None{}});

  // A default naming no preset, or no default, does nothing.
  presets.default_name = "Missing";
  EXPECT_TRUE(edit_equals(open_edit(rec, presets), load_edit(rec)));
  presets.default_name.reset();
  EXPECT_TRUE(edit_equals(open_edit(rec, presets), load_edit(rec)));

  // An "edit.json" that is there, readable or not, never gets the look.
  presets.default_name = "Dark";
  // A broken document loads as a new edit with its automatic zoom, yet it still counts as present,
  // so "Dark" must not be applied.
  ASSERT_TRUE(base::write_file(dir / "edit.json", "{broken"));
  opened = open_edit(rec, presets);
  EXPECT_TRUE(look_of(opened) == Look{});
  EXPECT_EQ(opened.zooms.size(), 1u);
  ASSERT_TRUE(base::write_file(dir / "edit.json", R"({"padding": 0.2})"));
  // The document's own 0.2 must win; "Dark" would have set the padding to 0.125.
  EXPECT_EQ(open_edit(rec, presets).padding, 0.2f);
}
