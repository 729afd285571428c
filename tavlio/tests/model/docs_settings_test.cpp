/*
 * Checks how settings become text and come back, how they are stored, and which folders the
 * program uses. Parsing reports an error, while loading answers any unreadable document with the
 * defaults, so the same bad texts are tried at both levels. Loading and saving settings take no
 * path and find their folder through the environment, which ConfigDir redirects for as long as it
 * lives. Failed saves are looked for in the captured log. Presets share the rule that a damaged
 * document is kept under another name before a new one takes its place.
 */
#include "model/settings.h"

#include "fileio.h"
#include "model/presets.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

// Optional values that are not set are written as null, not left out. A saved file must equal this
// text too, as the symbolic link check further down shows, so nothing follows the last brace.
constexpr std::string_view default_text = R"({
  "lang": null,
  "theme": "System",
  "monitor": 0,
  "system_audio": true,
  "mic": true,
  "mic_device": null,
  "camera": null,
  "countdown": true,
  "countdown_secs": 3,
  "fps": 60,
  "library": null,
  "export_format": "Mp4",
  "export_short": 1080,
  "export_fps": 60,
  "export_quality": 1.0,
  "hotkey": true,
  "update": {
    "seen": null,
    "checked": 0,
    "latest": null
  }
})";

// Differs from the defaults in most keys, but leaves mic, countdown, export_short, export_fps and
// hotkey alone. Camera and library must stay set, because the clone test dereferences both.
Settings changed_settings() {
  Settings s;
  s.lang = Lang::ZhHant;
  s.theme = Theme::Dark;
  s.monitor = 2;
  s.system_audio = false;
  s.mic_device = "alsa_input.usb-Mic";
  s.camera = "Integrated Camera: Integrated C";
  s.countdown_secs = 5;
  s.fps = 30;
  // The accented letter checks that a path outside ASCII survives the way through JSON.
  s.library = fs::path("/home/ana/Vídeos/Tavlio");
  s.export_format = ExportFormat::Gif;
  s.export_quality = 0.6f;
  s.update = State{"1.1.0", 1715000000, "1.2.0"};
  return s;
}

// Points the configuration folder at a fresh temporary folder.
struct ConfigDir {
  // Must stay above env, whose initializer uses it. Members are destroyed in reverse order, so env
  // goes first and the folder after it.
  testenv::TempDir dir;
  // Only the path is set; "conf" itself is not created, so a test starts without a configuration
  // folder unless it makes one.
  testenv::ScopedEnv env{"TAVLIO_CONFIG_DIR", (dir / "conf").string()};
  fs::path file() const { return dir / "conf" / "settings.json"; }
};

TEST(DocsSettings, DefaultsAreWrittenWithEveryKey) {
  EXPECT_EQ(*serialize_settings(Settings{}), default_text);
  EXPECT_EQ(*parse_settings(default_text), Settings{});
  // Every key has a default, so an empty object is a whole document, and so is an empty array.
  EXPECT_EQ(*parse_settings("{}"), Settings{});
  EXPECT_EQ(*parse_settings("[]"), Settings{});

  const Settings s = changed_settings();
  const std::string text = *serialize_settings(s);
  EXPECT_NE(text.find("\"lang\": \"ZhHant\",\n  \"theme\": \"Dark\","), std::string::npos) << text;
  // The float is written in its short form; widened to double first, 0.6f would come out as
  // 0.6000000238.
  EXPECT_NE(text.find("\"export_quality\": 0.6,"), std::string::npos) << text;
  EXPECT_EQ(*parse_settings(text), s);
}

TEST(DocsSettings, MissingKeysTakeTheirDefaults) {
  Settings fps30;
  fps30.fps = 30;
  EXPECT_EQ(*parse_settings(R"({"fps": 30})"), fps30);

  Settings german;
  german.lang = Lang::De;
  german.update.checked = 9;
  // Defaults apply inside the nested update object as well, and the unknown key "later" is skipped
  // together with its nested value.
  EXPECT_EQ(*parse_settings(R"({"lang": "De", "update": {"checked": 9}, "later": {"x": [1]}})"), german);
  EXPECT_EQ(*parse_settings(R"({"lang": null})"), Settings{});
}

TEST(DocsSettings, ReadingErrors) {
  // Variant names are matched by case, so "mp4" is not Mp4. A null is accepted for an optional key
  // such as lang, but not for a plain number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"theme": "Blue"})",
       "unknown variant `Blue`, expected one of `Dark`, `Light`, `System` at line 1 column 16"},
      {R"({"export_format": "mp4"})", "unknown variant `mp4`, expected `Mp4` or `Gif` at line 1 column 23"},
      {R"({"fps": 30, "fps": 30})", "duplicate field `fps` at line 1 column 18"},
      {R"({"export_quality": null})", "invalid type: null, expected f32 at line 1 column 23"},
      {R"({"mic": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"theme": 1})", "expected value at line 1 column 11"},
  };
  for (const auto& [text, error] : cases) {
    auto s = parse_settings(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().line(), error);
  }
}

TEST(DocsSettings, LoadFallsBackToTheDefaultsWhole) {
  ConfigDir conf;
  EXPECT_EQ(load_settings(), Settings{}); // no file, no folder
  fs::create_directories(conf.file().parent_path());
  // Most of these hold a valid fps of 30 while the default is 60, so keeping the good keys of a
  // bad document would fail the comparison. 4294967296 is 2^32, one more than a u32 can hold.
  for (std::string bad : {R"({"fps": 30, "theme": "Blue"})", R"({"fps": 30, "fps": 30})",
                          R"({"fps": 30, "export_quality": null})", "{\"camera\": \"\xff\"}",
                          R"({"fps": 30} x)", R"({"fps": 4294967296})"}) {
    ASSERT_TRUE(base::write_file(conf.file(), bad));
    EXPECT_EQ(load_settings(), Settings{}) << bad;
  }
  // Shows that the file is really read, and that the defaults above came from refusing its
  // content.
  ASSERT_TRUE(base::write_file(conf.file(), R"({"fps": 30})"));
  EXPECT_EQ(load_settings().fps, 30u);
}

TEST(DocsSettings, SaveCreatesTheFolderAndRoundTrips) {
  ConfigDir conf;
  save_settings(changed_settings());
  EXPECT_EQ(load_settings(), changed_settings());
  // A single entry means that no temporary file was left beside the document.
  EXPECT_EQ(std::distance(fs::directory_iterator(conf.dir / "conf"), {}), 1);

  // A non-finite float is written as null and so reads back as all defaults.
  Settings s;
  // A valid value that must get lost: the null written for export_quality makes the whole document
  // unreadable, so fps comes back as 60.
  s.fps = 30;
  s.export_quality = std::numeric_limits<float>::infinity();
  save_settings(s);
  EXPECT_NE(base::read_file(conf.file())->find("\"export_quality\": null"), std::string::npos);
  EXPECT_EQ(load_settings(), Settings{});
}

TEST(DocsSettings, FailedSaveLeavesTheFormerDocument) {
  ConfigDir conf;
  testenv::LogCapture lines("tavlio::model");
  save_settings(changed_settings());
  const std::string before = *base::read_file(conf.file());

  // A library path that is not UTF-8 cannot be written: nothing is touched.
  Settings s;
  s.library = fs::path("/tmp/\xff\xfe");
  EXPECT_FALSE(serialize_settings(s));
  EXPECT_EQ(serialize_settings(s).error().line(), "path contains invalid UTF-8 characters");
  save_settings(s);
  EXPECT_EQ(*base::read_file(conf.file()), before);
  // Neither a temporary nor a kept copy of the former document may appear.
  EXPECT_EQ(std::distance(fs::directory_iterator(conf.dir / "conf"), {}), 1);

  // The temporary file cannot be made (every name it tries is taken): the
  // document stays whole, and both failures were logged.
  {
    testenv::FixedTempNames fixed;
    fs::create_directory(fixed.beside(conf.file()));
    save_settings(Settings{});
  }
  EXPECT_EQ(*base::read_file(conf.file()), before);
  const std::string said = lines.text();
  EXPECT_NE(said.find("save settings: path contains invalid UTF-8 characters"), std::string::npos) << said;
  // The search starts inside the first message, at its "UTF-8", so only a second "save settings: "
  // logged after it can match.
  EXPECT_NE(said.find("save settings: ", said.find("UTF-8")), std::string::npos) << said;
}

TEST(DocsSettings, DamagedSettingsAndPresetsAreKeptBeforeAnythingIsWritten) {
  // A valid document made too large by white space: damaged all the same.
  const std::string large = R"({"fps": 30})" + std::string(2 << 20, ' ');
  // 2 << 20 is 2,097,152 spaces after a document that would otherwise parse, so size alone makes
  // it damaged.
  const std::string large_presets = R"({"list": []})" + std::string(2 << 20, ' ');
  struct Case {
    const char* what;
    std::string settings, presets;
  };
  const Case cases[] = {
      {"truncated", R"({"fps": 30, "theme": "Da)", R"({"list": [{"name": "a", "lo)"},
      {"a variant naming nothing", R"({"fps": 30, "theme": "Blue"})",
       R"({"list": [{"name": "a", "look": {"aspect": "Round"}}]})"},
      {"a key twice", R"({"fps": 30, "fps": 30})", R"({"list": [], "list": []})"},
      {"2 MiB", large, large_presets},
  };
  for (const char* name : {"settings.json", "presets.json"}) {
    for (const Case& each : cases) {
      const struct {
        const char* what;
        // Both arms of the conditional are strings inside cases, so this refers to them without
        // copying the 2 MiB texts.
        const std::string& bytes;
      } c{each.what, std::string_view(name) == "settings.json" ? each.settings : each.presets};
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      // A new folder for each pass, so that a copy kept by one case cannot satisfy the check of
      // the next.
      ConfigDir conf;
      testenv::LogCapture lines("tavlio::model");
      const fs::path folder = conf.dir / "conf", document = folder / name;
      fs::create_directories(folder);
      ASSERT_TRUE(base::write_file(document, c.bytes));
      // Read as the defaults, written back at once, as at start-up.
      if (std::string_view(name) == "settings.json") {
        // Each damaged text holds fps 30, so equality with the defaults shows it was refused. The
        // save then moves it aside, and the second load reads the fresh document.
        EXPECT_EQ(load_settings(), Settings{});
        save_settings(Settings{});
        EXPECT_EQ(load_settings(), Settings{});
      } else {
        EXPECT_TRUE(load_presets(folder).list.empty());
        ASSERT_TRUE(save_presets(folder, Presets{}));
        EXPECT_TRUE(parse_presets(base::read_file(document).value_or("(none)")).list.empty());
      }
      const fs::path kept = folder / (std::string(name) + ".bad");
      // The kept copy must have the very bytes of the damaged file, so that the user's data can
      // still be recovered by hand.
      EXPECT_EQ(base::read_file(kept).value_or("(none)"), c.bytes);
      EXPECT_NE(lines.text().find("kept as " + kept.string()), std::string::npos) << lines.text();
      // The program's own document is not damaged: the next save keeps nothing.
      ASSERT_TRUE(base::write_file(kept, "older"));
      if (std::string_view(name) == "settings.json")
        save_settings(changed_settings());
      else
        ASSERT_TRUE(save_presets(folder, Presets{}));
      EXPECT_EQ(base::read_file(kept).value_or("(none)"), "older");
    }
  }

  // A link at the name, to a file elsewhere that does not read: the link is
  // what is kept, and the file it points to stays as it was.
  ConfigDir conf;
  fs::create_directories(conf.dir / "conf");
  ASSERT_TRUE(base::write_file(conf.dir / "elsewhere", "not settings"));
  fs::create_symlink(conf.dir / "elsewhere", conf.file());
  // No load comes before this save, so the save itself has to notice that the existing document
  // does not read.
  save_settings(Settings{});
  EXPECT_EQ(base::read_file(conf.dir / "elsewhere").value_or("(none)"), "not settings");
  // symlink_status looks at the entry itself, where status would follow the link and describe its
  // target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(conf.dir / "conf" / "settings.json.bad")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(conf.file())));
  EXPECT_EQ(base::read_file(conf.file()).value_or("(none)"), default_text);
}

TEST(DocsSettings, CloneIsIndependent) {
  Settings a = changed_settings();
  Settings b = clone_settings(a);
  // Changes the string in place, which would show in a if the two shared it.
  b.camera->append("x");
  b.library = b.library->parent_path();
  EXPECT_EQ(a, changed_settings());
}

TEST(DocsSettings, FoldersFollowTheEnvironment) {
  testenv::TempDir home;
  testenv::ScopedEnv home_env("HOME", home.path().string());
  // The variables that matter are cleared first, so that the settings of the machine running the
  // test cannot decide the result. The blocks below set them one at a time, and each ScopedEnv
  // ends with its block.
  testenv::ScopedEnv no_config_dir("TAVLIO_CONFIG_DIR", std::nullopt);
  testenv::ScopedEnv no_library("TAVLIO_LIBRARY", std::nullopt);
  testenv::ScopedEnv no_xdg_config("XDG_CONFIG_HOME", std::nullopt);
  testenv::ScopedEnv no_xdg_videos("XDG_VIDEOS_DIR", std::nullopt);
  Settings with_library;
  with_library.library = fs::path("/chosen");

  // "Tavlio" is appended to the general folders, while a library chosen in the settings is used
  // exactly as given.
  EXPECT_EQ(config_dir(), home / ".config/Tavlio");
  EXPECT_EQ(library_dir(Settings{}), home / "Videos/Tavlio");
  EXPECT_EQ(library_dir(with_library), "/chosen");
  {
    testenv::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/conf");
    EXPECT_EQ(config_dir(), "/xdg/conf/Tavlio");
  }
  {
    testenv::ScopedEnv relative("XDG_CONFIG_HOME", "relative/conf"); // not absolute: ignored
    EXPECT_EQ(config_dir(), home / ".config/Tavlio");
  }
  {
    testenv::ScopedEnv videos("XDG_VIDEOS_DIR", "/films");
    EXPECT_EQ(library_dir(Settings{}), "/films/Tavlio");
    // The user's folder list comes before the environment, as xdg-user-dir has it.
    fs::create_directories(home / ".config");
    ASSERT_TRUE(base::write_file(home / ".config/user-dirs.dirs",
                                 "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                 "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"));
    // The $HOME in the list is expanded, and Filme wins although XDG_VIDEOS_DIR still says /films.
    EXPECT_EQ(library_dir(Settings{}), home / "Filme/Tavlio");
    fs::remove(home / ".config/user-dirs.dirs");
  }
  {
    testenv::ScopedEnv set("TAVLIO_CONFIG_DIR", "/somewhere");
    testenv::ScopedEnv lib("TAVLIO_LIBRARY", "/lib");
    EXPECT_EQ(config_dir(), "/somewhere");
    EXPECT_EQ(library_dir(with_library), "/lib"); // before the setting
  }
  {
    testenv::ScopedEnv empty("TAVLIO_CONFIG_DIR", "");
    testenv::ScopedEnv lib("TAVLIO_LIBRARY", "");
    // A variable set to nothing still counts as set: the result is an empty path, not the fallback
    // under HOME or the library from the settings.
    EXPECT_EQ(config_dir(), fs::path());
    EXPECT_EQ(library_dir(with_library), fs::path());
  }
}

} // namespace
} // namespace tavlio
