/*
 * Runs the editor against real recording folders: opening with presets, an edit file or neither,
 * saving by hand and by the autosave rule, locking the folder, and cutting silences in a
 * background job. Tests build a folder with make_recording, open it or lay a memory editor over
 * it, change the edit through the fixture's `change`, and then look at the files, the log and the
 * editor's state. A change raises `revision`, and a save brings `saved_revision` up to it. Where
 * time matters the editor reads a ManualClock, so the autosave tests don't sleep.
 */
#include "fixture.h"

#include "fileio.h"
#include "i18n/i18n.h"
#include "model/events.h"
#include "model/meta.h"
#include "record/synth.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::change;
using testing::ManualClock;
using testing::memory_editor;

constexpr int64_t ten_s = 10'000'000;

// A recording folder with a "meta.json", clicks to zoom on and a black video
// of one picture a second, as long as the length it claims (a length is
// held to what the video holds).
fs::path make_recording(const fs::path& dir, std::vector<AudioTrack> audio = {}, int64_t duration = ten_s) {
  const fs::path folder = dir / "r.tavlio";
  fs::create_directories(folder);
  // The length is handed to ffmpeg in seconds, so 7'100'000 becomes 7.1. `-v error` keeps its
  // output to real errors, which the expectation below prints.
  const auto video = testenv::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=1920x1080:r=1",
                                   "-t", fmt::format("{}", double(duration) / 1e6), "-c:v", "libx264", "-pix_fmt",
                                   "yuv420p", (folder / "screen.mp4").string()});
  EXPECT_EQ(video.status, 0) << video.err;
  Meta meta;
  meta.width = 1920; // the size synth_events draws on
  meta.height = 1080;
  meta.fps = 30;
  meta.duration_us = duration;
  meta.audio = std::move(audio);
  EXPECT_TRUE(save_meta(folder, meta));
  // The clicks in these events are what the automatic zooms are made from when a folder without an
  // edit file is opened.
  EXPECT_TRUE(save_events(folder, synth_events(duration)));
  return folder;
}

// The ASSERT leaves only this helper; the calling test is marked failed but runs on.
void write_presets(const fs::path& config, const Presets& presets) {
  ASSERT_TRUE(save_presets(config, presets));
}

// Callers pass a config folder inside their temporary directory, so the presets of whoever runs
// the tests play no part.
OpenOptions options(const fs::path& config) {
  OpenOptions o;
  o.config_folder = config;
  o.start_player = false;
  return o;
}

TEST(EditorOpen, TheDefaultLookIsAppliedOnlyWithoutAnEditFile) {
  testenv::TempDir dir;
  const fs::path config = dir / "config";
  const fs::path folder = make_recording(dir.path());
  Look look;
  look.padding = 0.2f;
  look.auto_zoom = false; // a changed zoom feel makes the automatic zooms again: none now
  write_presets(config, {{{"Other", {}}, {"Mine", look}}, "Mine"});

  struct Case {
    const char* name;
    std::optional<std::string> edit_file;
    std::optional<std::string> default_name;
    float padding;
    bool zooms;
  };
  // The zooms show which path was taken. A new edit gets automatic zooms unless the look turns
  // them off, while a stored edit that names no zooms is read as having none and gets none made
  // for it.
  const std::vector<Case> cases = {
      {"no edit.json: the default look", std::nullopt, "Mine", 0.2f, false},
      {"no edit.json, a default no preset has", std::nullopt, "Gone", Edit{}.padding, true},
      {"an edit.json that does not read: the new edit without the look", "{ not json", "Mine", Edit{}.padding,
       true},
      {"a stored edit: as stored", R"({"padding": 0.1})", "Mine", 0.1f, false},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so the file of the case before must go. Removing a file that
    // isn't there is no error.
    fs::remove(folder / "edit.json");
    if (c.edit_file) {
      ASSERT_TRUE(base::write_file(folder / "edit.json", *c.edit_file));
    }
    write_presets(config, {{{"Other", {}}, {"Mine", look}}, c.default_name});
    auto editor = open_editor(folder, options(config));
    ASSERT_TRUE(editor) << c.name << ": " << editor.error().line();
    Editor& ed = **editor;
    EXPECT_FLOAT_EQ(ed.edit.padding, c.padding) << c.name;
    EXPECT_EQ(!ed.edit.zooms.empty(), c.zooms) << c.name;
    // Equal revisions mean there is nothing to save, even though opening may just have applied a
    // look or made zooms.
    EXPECT_EQ(ed.revision, 1u);
    EXPECT_EQ(ed.saved_revision, 1u);
    EXPECT_EQ(ed.playhead, 0);
    EXPECT_TRUE(ed.needs_frame);
    // A default name that no preset has doesn't cost the user the list.
    EXPECT_EQ(ed.presets.list.size(), 2u);
    EXPECT_FALSE(ed.faces_ready);
  }
}

TEST(EditorOpen, FacesAndBrokenPresetsAndUnreadableFolders) {
  testenv::TempDir dir;
  const fs::path config = dir / "config";
  const fs::path folder = make_recording(dir.path());
  // An empty object is enough: with the file there `faces_ready` is true, and without it, as in
  // the test above, false.
  ASSERT_TRUE(base::write_file(folder / "faces.json", "{}"));
  fs::create_directories(config);
  // Presets that don't parse are replaced by empty ones and must not keep the recording from
  // opening.
  ASSERT_TRUE(base::write_file(config / "presets.json", "[broken"));
  auto editor = open_editor(folder, options(config));
  ASSERT_TRUE(editor);
  EXPECT_TRUE((*editor)->faces_ready);
  EXPECT_EQ((*editor)->presets, Presets{});

  auto missing = open_editor(dir / "nothing.tavlio", options(config));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().line().find("meta.json"), std::string::npos) << missing.error().line();
}

TEST(EditorOpen, TheNoticeOfAFolderThatDoesNotOpenIsTranslatedAndNamesIt) {
  struct Row {
    Lang lang;
    std::string_view sentence;
  };
  const fs::path folder = "/no/such.tavlio";
  // The folder is opened once, and the same error is then said in three languages, so the error
  // itself must not be tied to one.
  auto missing = open_editor(folder, OpenOptions{});
  ASSERT_FALSE(missing);
  for (const Row& r : {Row{Lang::En, "could not be opened"}, Row{Lang::Ko, "열 수 없습니다"},
                       Row{Lang::De, "konnte nicht geöffnet werden"}}) {
    set_current_language(r.lang);
    // The system's reason in the user's language.
    const std::string reason = error_in_language(missing.error().line());
    EXPECT_EQ(reason.find("os error"), std::string::npos) << reason;
    const std::string notice = open_failure_notice(folder, missing.error()).said();
    // The reason is searched from the end because it has to be the last thing in the notice; the
    // length check below confirms that nothing follows it.
    const size_t sentence = notice.find(r.sentence), named = notice.find("/no/such.tavlio"),
                 why = notice.rfind(reason);
    EXPECT_NE(sentence, std::string::npos) << notice;
    EXPECT_NE(named, std::string::npos) << notice;
    // The system's reason comes after the sentence, as the last thing.
    ASSERT_NE(why, std::string::npos) << notice;
    EXPECT_GT(why, named) << notice;
    EXPECT_EQ(why + reason.size(), notice.size()) << notice;
    if (r.lang != Lang::En) {
      EXPECT_EQ(notice.find("could not be opened"), std::string::npos) << notice;
    }
  }
  set_current_language(Lang::En);
}

TEST(EditorSave, OpeningAndClosingWithoutAChangeWritesNothing) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  auto editor = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(editor);
  // The new edit has automatic zooms that no file holds yet, but equal revisions keep the save
  // from writing.
  save_and_wait(**editor);
  EXPECT_FALSE(fs::exists(folder / "edit.json"));
}

TEST(EditorSave, WritesTheDocumentThroughATemporaryFile) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  auto editor = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(editor);
  Editor& ed = **editor;
  change(ed, [](Edit& e) { e.padding = 0.25f; });
  save_and_wait(ed);
  EXPECT_EQ(ed.saved_revision, ed.revision);
  EXPECT_FALSE(fs::exists(folder / "edit.json.tmp"));
  auto stored = read_edit(folder);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(edit_equals(*stored, ed.edit));
  auto text = base::read_regular_file(folder / "edit.json");
  ASSERT_TRUE(text);
  // rfind with position 0 looks only at the start of the text, so this is a "starts with" test.
  EXPECT_EQ(text->rfind("{\n  \"version\": 1,\n", 0), 0u) << "pretty, two spaces, declared order";
}

TEST(EditorSave, AFailedSaveWarnsOnceShowsItAndWaitsForTheNextChange) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  auto clock = std::make_shared<ManualClock>();
  auto opened = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(opened);
  Editor& ed = **opened;
  ed.clock = [clock] { return clock->now; };
  // The folder goes away while the editor is open.
  fs::remove_all(folder);
  // Capturing starts after the opening, so the count below covers only what the saves log.
  testenv::LogCapture log("tavlio::gui::editor");
  change(ed, [](Edit& e) { e.padding = 0.3f; });
  save_and_wait(ed);
  // Nothing changed since the failed save, so this call must not warn a second time.
  save_and_wait(ed);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("save edit: "), std::string::npos) << log.text();
  ASSERT_TRUE(ed.status);
  EXPECT_NE(ed.status->message.said().find("could not be saved"), std::string::npos)
      << ed.status->message.said();
  EXPECT_TRUE(ed.status->failure) << "shown as a warning";
  EXPECT_TRUE(ed.save_error);
  EXPECT_EQ(ed.edit.padding, 0.3f) << "the edit in memory stays";

  // The folder comes back; the next change saves and clears the failure.
  fs::create_directories(folder);
  // The value has to differ from 0.3, because `change` sends no action for an equal edit and there
  // would be no new revision to save.
  change(ed, [](Edit& e) { e.padding = 0.35f; });
  save_and_wait(ed);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(ed.save_error);
  EXPECT_TRUE(fs::exists(folder / "edit.json"));
}

TEST(EditorSave, AReadOnlyFolderIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  auto opened = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(opened);
  Editor& ed = **opened;
  // Without the write permission no new name can be made in the folder, so the temporary file
  // can't be created, while reading still works.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  testenv::LogCapture log("tavlio::gui::editor");
  change(ed, [](Edit& e) { e.padding = 0.3f; });
  save_and_wait(ed);
  // Given back before the checks, so that the folder's contents can be deleted again.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(ed.save_error);
}

TEST(EditorSave, AutosaveWaitsForSevenTenthsOfQuiet) {
  testenv::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto editor = memory_editor(ten_s, clock, make_recording(dir.path()));
  Editor& ed = *editor;
  int saves = 0;
  // Frames every 100 ms, as the editor frame checks the rule.
  auto frames = [&](int count) {
    // Mirrors the frame loop: time moves on first, then the rule is asked, so frames(7) asks for
    // the last time at 700 ms.
    for (int i = 0; i < count; ++i) {
      clock->advance(100ms);
      if (autosave_due(ed, clock->now)) {
        save_and_wait(ed);
        ++saves;
      }
    }
  };
  change(ed, [](Edit& e) { e.padding = 0.1f; });
  frames(7);
  EXPECT_EQ(saves, 0) << "exactly 0.7 s is not yet more than 0.7 s";
  frames(1);
  EXPECT_EQ(saves, 1);
  frames(20);
  EXPECT_EQ(saves, 1) << "saved once";

  // Six changes 500 ms apart cover 3 s, and each starts the wait again. After the last one 500 ms
  // have gone by, so the three frames below reach 600, 700 and 800 ms, and only the last is past
  // the limit. The paddings differ from round to round, or `change` would send nothing.
  for (int i = 0; i < 6; ++i) {
    change(ed, [&](Edit& e) { e.padding = 0.2f + 0.01f * float(i); });
    frames(5);
  }
  EXPECT_EQ(saves, 1) << "a change every 0.5 s is not saved while it goes on";
  frames(3);
  EXPECT_EQ(saves, 2);

  change(ed, [](Edit& e) { e.padding = 0.5f; });
  clock->now -= 10s; // a clock that went backwards counts as no time
  EXPECT_FALSE(autosave_due(ed, clock->now));
}

// The frame registers this delay with the loop, which sleeps until then.
TEST(EditorSave, TheAutosaveDeadlineIsSevenTenthsAfterTheLastChangeByTheEditorsClock) {
  testenv::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto editor = memory_editor(ten_s, clock, make_recording(dir.path()));
  Editor& ed = *editor;
  EXPECT_EQ(autosave_delay(ed, clock->now), std::nullopt) << "nothing to save";
  change(ed, [](Edit& e) { e.padding = 0.1f; });
  // Due means more than 700 ms, so the first whole millisecond that counts is 701. After 450 ms
  // 251 are left, and after 700 ms still 1.
  EXPECT_EQ(autosave_delay(ed, clock->now), 701ms);
  clock->advance(450ms);
  EXPECT_EQ(autosave_delay(ed, clock->now), 251ms);
  clock->advance(250ms);
  EXPECT_FALSE(autosave_due(ed, clock->now));
  EXPECT_EQ(autosave_delay(ed, clock->now), 1ms);
  clock->advance(1ms);
  ASSERT_TRUE(autosave_due(ed, clock->now));
  // Once the save is due the delay is zero, which keeps the loop from sleeping.
  EXPECT_EQ(autosave_delay(ed, clock->now), 0ms);

  start_save(ed);
  // Checked before the flush: handing the edit over ends the wait, whether or not the file is
  // written yet.
  EXPECT_EQ(autosave_delay(ed, clock->now), std::nullopt) << "handed to the saver";
  ASSERT_TRUE(ed.saver);
  // flush waits for the saver's thread to write; poll_saves then brings the result back into the
  // editor.
  ed.saver->flush();
  poll_saves(ed);
  auto stored = read_edit(ed.recording->dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->padding, 0.1f);
  EXPECT_FALSE(ed.save_error);
}

TEST(EditorSave, TheSaverEndsWithTheNewestEditHandedAndKeepsADamagedFileOnce) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  ASSERT_TRUE(base::write_file(folder / "edit.json", "{broken"));
  auto opened = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(opened);
  Editor& ed = **opened;
  // Fifty edits are handed over without waiting. Only the last has to reach the file, so the test
  // doesn't ask whether those between were written. 0.01f * 50 rounds to exactly 0.5f, which
  // allows the exact comparison.
  for (int i = 1; i <= 50; ++i) {
    change(ed, [&](Edit& e) { e.padding = 0.01f * float(i); });
    start_save(ed);
  }
  save_and_wait(ed);
  auto stored = read_edit(folder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->padding, 0.5f) << "the last change is what the file holds";
  // The file that didn't parse is moved aside with its bytes unchanged before the first save takes
  // its name.
  EXPECT_EQ(base::read_file(folder / "edit.json.bad").value_or(""), "{broken");
  EXPECT_FALSE(fs::exists(folder / "edit.json.tmp"));
  EXPECT_FALSE(ed.save_error);

  // Kept once: the next save replaces the file and leaves the kept one be.
  change(ed, [](Edit& e) { e.padding = 0.7f; });
  save_and_wait(ed);
  EXPECT_EQ(base::read_file(folder / "edit.json.bad").value_or(""), "{broken");
  EXPECT_EQ(read_edit(folder)->padding, 0.7f);
}

// Closing the editor writes what was handed even when nobody waited for it.
TEST(EditorSave, DroppingTheEditorFinishesAHandedSave) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  {
    auto opened = open_editor(folder, options(dir / "config"));
    ASSERT_TRUE(opened);
    change(**opened, [](Edit& e) { e.radius = 0.4f; });
    // Only handed over, with no flush or poll. The closing brace destroys the editor, so the file
    // read below must have been finished by then.
    start_save(**opened);
  }
  auto stored = read_edit(folder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->radius, 0.4f);
}

TEST(EditorLock, ASecondEditorOfTheFolderIsReadOnlyUntilTheFirstCloses) {
  testenv::TempDir dir;
  const fs::path folder = make_recording(dir.path());
  auto first = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->read_only);
  EXPECT_TRUE((*first)->folder_lock.held());

  // Started before the second opening, because the read-only line is logged while the folder is
  // opened.
  testenv::LogCapture log("tavlio::gui::editor");
  auto second = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->read_only);
  EXPECT_NE(log.text().find("open read-only"), std::string::npos) << log.text();
  // A read-only editor still takes changes in memory; only the writing is held back.
  change(**second, [](Edit& e) { e.padding = 0.4f; });
  save_and_wait(**second);
  EXPECT_FALSE(fs::exists(folder / "edit.json")) << "the read-only editor wrote the folder";
  EXPECT_FALSE((*second)->save_error) << "not saving is no failure";

  change(**first, [](Edit& e) { e.padding = 0.2f; });
  save_and_wait(**first);
  EXPECT_EQ(read_edit(folder)->padding, 0.2f);

  // reset() here is the unique_ptr's: it destroys the editor, and the lock is released with it.
  // The third opening would be read-only if either were still holding it.
  first->reset();
  second->reset();
  auto third = open_editor(folder, options(dir / "config"));
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->read_only) << "the lock goes with its editor";
}

// 16-bit mono 48 kHz: a 440 Hz tone where `loud` says, silence elsewhere,
// in 10 ms steps.
void write_mic(const fs::path& file, const std::vector<std::pair<bool, int>>& parts) {
  // 480 samples are 10 ms at 48 kHz, so {true, 100} is 48000 samples or 1 s. The tone's phase
  // comes from the running sample count, not from the start of its part.
  std::vector<int16_t> samples;
  for (auto [loud, tens_of_ms] : parts)
    for (int i = 0; i < tens_of_ms * 480; ++i)
      samples.push_back(loud ? int16_t(12000 * std::sin(double(samples.size()) * 2 * M_PI * 440 / 48000))
                             : 0);
  // The four underscores hold the place of the RIFF size, which is known only once all the bytes
  // are there.
  std::string bytes = "RIFF____WAVEfmt ";
  // Appends the number as it lies in memory, which is the order WAV needs on a little-endian
  // machine.
  auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  // The format block: 16 bytes long, PCM, one channel, 48000 samples a second, 96000 bytes a
  // second (48000 * 2), 2 bytes per sample, 16 bits. The comma operator keeps the calls in this
  // order.
  u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
  bytes += "data";
  u32(uint32_t(samples.size() * 2));
  bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  // The RIFF size leaves out its own first 8 bytes. For 3 s of sound, 288000 data bytes and 44 of
  // header, it is 288036.
  const uint32_t riff = uint32_t(bytes.size() - 8);
  std::memcpy(bytes.data() + 4, &riff, 4);
  ASSERT_TRUE(base::write_file(file, bytes));
}

// Runs the editor's job to its end, as the frame polls it.
void finish_job(Editor& editor) {
  // Real time, not the ManualClock: the job works on its own while the manual clock stands still,
  // so a limit measured there would never be reached.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (editor.job && !poll_job(editor) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(editor.job) << "the job did not end";
}

TEST(EditorCommands, CutSilencesCutsLongQuietStretchesInsideTheirEdges) {
  testenv::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  // 1 s talk, 1.2 s quiet, 1 s talk, 0.9 s quiet, 1 s talk, 2 s quiet to the end.
  const int64_t duration = 7'100'000;
  const fs::path folder = make_recording(dir.path(), {{"mic.wav"}}, duration);
  // The cuts expected below stay 0.25 s inside each quiet stretch: 1.0 to 2.2 s becomes 1.25 to
  // 1.95, and 5.1 to 7.1 s becomes 5.35 to 6.85. The stretch from 3.2 to 4.1 s would leave 0.4 s
  // and is not cut.
  write_mic(folder / "mic.wav",
            {{true, 100}, {false, 120}, {true, 100}, {false, 90}, {true, 100}, {false, 200}});
  auto editor = memory_editor(duration, clock, folder);
  // memory_editor lists no audio tracks, so the recording is copied, given the microphone track
  // and put back in the editor.
  auto recording = std::make_shared<Recording>(*editor->recording);
  recording->meta.audio = {{"mic.wav"}};
  editor->recording = recording;
  apply_action(*editor, {EditorAction::CutSilences{}});
  // A job of the jobs table: the frame thread does not read the sound.
  ASSERT_TRUE(editor->job);
  // The cuts arrive only when finish_job polls the result, so right after the command the edit is
  // still untouched.
  EXPECT_TRUE(editor->edit.cuts.empty());
  finish_job(*editor);
  EXPECT_EQ(editor->edit.cuts, (std::vector<Span>{{1'250'000, 1'950'000}, {5'350'000, 6'850'000}}));
  ASSERT_TRUE(editor->status);
  EXPECT_EQ(editor->status->message.said(), "Cut 2 silences");
  EXPECT_EQ(editor->history.undo_steps().size(), 1u) << "one step for the whole command";

  write_mic(folder / "mic.wav", {{false, 300}});
  auto quiet = memory_editor(duration, clock, folder);
  quiet->recording = recording;
  apply_action(*quiet, {EditorAction::CutSilences{}});
  finish_job(*quiet);
  EXPECT_TRUE(quiet->edit.cuts.empty());
  EXPECT_EQ(quiet->status->message.said(), "No speech found in the microphone sound.");

  // mic.wav still lies in the folder, but this recording lists no audio track, and the user gets
  // the same message as for a silent one.
  auto no_mic = memory_editor(duration, clock, folder);
  apply_action(*no_mic, {EditorAction::CutSilences{}});
  finish_job(*no_mic);
  EXPECT_EQ(no_mic->status->message.said(), "No speech found in the microphone sound.");
}

} // namespace
} // namespace tavlio::gui
