#include "fonts.h"
#include "text.h"

#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <thread>

namespace brennik_core {
namespace {

namespace fs = std::filesystem;

const fs::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";
const fs::path noto_cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Points fontconfig at the given folders only (with its cache in `dir`). Each
// test runs in its own process, so the system database is built afresh from them.
void use_font_folders(const testenv::TempDir& dir, const std::vector<fs::path>& folders,
                      std::optional<testenv::ScopedEnv>& env) {
  std::string config = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
  for (const auto& folder : folders)
    config += "  <dir>" + folder.string() + "</dir>\n";
  config += "  <cachedir>" + (dir / "cache").string() + "</cachedir>\n</fontconfig>\n";
  ASSERT_TRUE(base::write_file(dir / "fonts.conf", config));
  env.emplace("FONTCONFIG_FILE", (dir / "fonts.conf").string());
}

TEST(SystemFonts, DatabaseListsOpenTypeFacesInFileOrder) {
  const FontDb& db = system_font_db();
  ASSERT_FALSE(db.faces.empty());
  for (size_t i = 0; i < db.faces.size(); ++i) {
    const FontDbFace& face = db.faces[i];
    EXPECT_EQ(face.id, i);
    EXPECT_FALSE(face.families.empty());
    if (i > 0) {
      EXPECT_LE(std::tie(db.faces[i - 1].path, db.faces[i - 1].index), std::tie(face.path, face.index));
    }
  }
  // The collection's faces are all there, each with its own index.
  std::vector<std::string> cjk;
  for (const auto& face : db.faces)
    if (face.path == noto_cjk) cjk.push_back(face.families.front() + "#" + std::to_string(face.index));
  EXPECT_NE(std::find(cjk.begin(), cjk.end(), "Noto Sans CJK KR#1"), cjk.end());
  EXPECT_NE(std::find(cjk.begin(), cjk.end(), "Noto Sans CJK SC#2"), cjk.end());
}

TEST(SystemFonts, FamilyLookupPicksTheRegularFace) {
  struct Case {
    std::optional<std::string_view> family;
    std::string want_family;
    fs::path want_file;
    uint32_t want_index;
  };
  const Case cases[] = {
      // Regular weight, normal width and style among the family's many files.
      {"DejaVu Sans", "DejaVu Sans", dejavu_dir / "DejaVuSans.ttf", 0},
      {"DejaVu Sans Mono", "DejaVu Sans Mono", dejavu_dir / "DejaVuSansMono.ttf", 0},
      // No such family, or none at all: the first of the chain installed here.
      {"No Such Family", "Noto Sans CJK KR", noto_cjk, 1},
      {std::nullopt, "Noto Sans CJK KR", noto_cjk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family.value_or("(none)")));
    auto face = find_system_font(c.family);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->family, c.want_family);
    EXPECT_EQ(face->index, c.want_index);
    // The bytes are the whole file.
    EXPECT_EQ(face->data.size(), fs::file_size(c.want_file));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(face->data.data()), 4),
              c.want_file.extension() == ".ttc" ? std::string_view("ttcf") : std::string_view("\0\1\0\0", 4));
  }
  // Later lookups come from the cache: the very same bytes.
  EXPECT_EQ(find_system_font("DejaVu Sans")->data.data(), find_system_font("DejaVu Sans")->data.data());
}

TEST(SystemFonts, ScriptFallbacksCoverTheirLanguages) {
  struct Case {
    const char* name;
    std::optional<FontFace> face;
    std::string family;
    uint32_t index;
  };
  const Case cases[] = {
      {"ui", ui_fallback_font(), "Noto Sans CJK KR", 1},
      {"sc", sc_fallback_font(), "Noto Sans CJK SC", 2},
      {"tc", tc_fallback_font(), "Noto Sans CJK TC", 3},
      {"ja", ja_fallback_font(), "Noto Sans CJK JP", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.face);
    EXPECT_EQ(c.face->family, c.family);
    EXPECT_EQ(c.face->index, c.index);
    EXPECT_EQ(c.face->data.size(), fs::file_size(noto_cjk));
  }
  EXPECT_EQ(sc_fallback_font()->data.data(), sc_fallback_font()->data.data());
}

TEST(SystemFonts, FirstFontFileSkipsUnusablePathsAndHonoursTheTag) {
  testenv::TempDir dir;
  fs::create_directory(dir / "folder.ttc");
  ASSERT_TRUE(base::write_file(dir / "broken.ttc", "ttcf this is not a font"));
  const std::vector<fs::path> unusable = {dir / "missing.ttc", dir / "folder.ttc", dir / "broken.ttc"};

  struct Case {
    std::optional<std::string_view> tag;
    std::string family;
  };
  const Case cases[] = {
      {"SC", "Noto Sans CJK SC"}, // not the collection's first face
      {"TC", "Noto Sans CJK TC"},
      {"CJK", "Noto Sans CJK JP"}, // every face has the word: the first one
      {"C", "Noto Sans CJK JP"},   // part of a word only: no match, first face
      {std::nullopt, "Noto Sans CJK JP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag.value_or("(none)")));
    std::vector<fs::path> paths = unusable;
    paths.push_back(noto_cjk);
    auto face = load_first_font_file(paths, c.tag);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->family, c.family);
  }
  EXPECT_FALSE(load_first_font_file(unusable, "SC"));
  EXPECT_FALSE(load_first_font_file({}, std::nullopt));
}

TEST(SystemFonts, CacheKeyIsFamilyAndIndexNotPath) {
  testenv::TempDir dir;
  fs::create_directories(dir / "a"), fs::create_directories(dir / "b");
  fs::copy_file(dejavu_dir / "DejaVuSans.ttf", dir / "a" / "one.ttf");
  fs::copy_file(dejavu_dir / "DejaVuSans.ttf", dir / "b" / "two.ttf");
  const FontDb a = font_db_from_files({dir / "a" / "one.ttf"});
  const FontDb b = font_db_from_files({dir / "b" / "two.ttf"});
  ASSERT_EQ(a.faces.size(), 1u);
  ASSERT_EQ(b.faces.size(), 1u);
  auto first = load_face_data(a.faces, 0);
  auto second = load_face_data(b.faces, 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data.data(), second->data.data()); // whichever was cached first
  EXPECT_FALSE(load_face_data(a.faces, 7));           // not a face of the list

  // Many threads asking at once all get valid, identical bytes.
  std::vector<std::thread> threads;
  std::vector<const uint8_t*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = load_face_data(b.faces, 0)->data.data(); });
  for (auto& t : threads)
    t.join();
  for (auto* p : seen)
    EXPECT_EQ(p, first->data.data());
}

TEST(SystemFonts, UnreadableRequestedFamilyFallsThroughTheChain) {
  testenv::TempDir dir;
  fs::create_directories(dir / "fonts");
  fs::copy_file(dejavu_dir / "DejaVuSansMono.ttf", dir / "fonts" / "mono.ttf");
  fs::copy_file(dejavu_dir / "DejaVuSans.ttf", dir / "fonts" / "sans.ttf");
  std::optional<testenv::ScopedEnv> env;
  use_font_folders(dir, {dir / "fonts"}, env);
  ASSERT_EQ(system_font_db().faces.size(), 2u);
  fs::remove(dir / "fonts" / "mono.ttf"); // listed, but can no longer be mapped
  auto face = find_system_font("DejaVu Sans Mono");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->family, "DejaVu Sans");
}

TEST(SystemFonts, NoFontsAtAllGivesNothing) {
  testenv::TempDir dir;
  std::optional<testenv::ScopedEnv> env;
  use_font_folders(dir, {dir / "missing-folder"}, env);
  EXPECT_TRUE(system_font_db().faces.empty());
  EXPECT_FALSE(find_system_font(std::nullopt));
  EXPECT_FALSE(find_system_font("DejaVu Sans"));
  EXPECT_FALSE(ui_fallback_font());
  EXPECT_FALSE(sc_fallback_font());
  EXPECT_FALSE(ja_fallback_font());
  auto image = render_text(TextSpec{});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().line(), "no system font available");
}

} // namespace
} // namespace brennik_core
