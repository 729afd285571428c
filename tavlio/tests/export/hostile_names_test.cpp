// Every writer faced with what a shared recording or configuration folder may
// hold at the names it writes: a link to a file outside the folder, a FIFO or
// a folder, at the temporary names writers used to take and at the target
// itself. The outside file never changes; each writer either makes the right
// file or fails with a clear error, and never hangs.
#include "media/denoise.h"
#include "export_fixtures.h"
#include "fileio.h"
#include "analysis/captions_job.h"
#include "gui/home/logic/library.h"
#include "model/edit.h"
#include "model/faces.h"
#include "model/presets.h"
#include "model/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace export_test;

// The first three cases are planted at each name in Writer::former_temps, the last three at
// Writer::target. A new case has to be added to hostile_name, to plant, to the `all` array and, if
// it concerns the target, to the condition in the test that fills `planted`; without that last
// step it would land at the temporary names.
enum class Hostile {
  LinkAtFormerTemp,
  FifoAtFormerTemp,
  FolderAtFormerTemp,
  LinkAtTarget,
  FifoAtTarget,
  FolderAtTarget
};

const char* hostile_name(Hostile h) {
  switch (h) {
  case Hostile::LinkAtFormerTemp:
    return "a link at the former temporary name";
  case Hostile::FifoAtFormerTemp:
    return "a FIFO at the former temporary name";
  case Hostile::FolderAtFormerTemp:
    return "a folder at the former temporary name";
  case Hostile::LinkAtTarget:
    return "a link at the target";
  case Hostile::FifoAtTarget:
    return "a FIFO at the target";
  case Hostile::FolderAtTarget:
    return "a folder at the target";
  }
  return "";
}

// Makes exactly one object at `at`, which must still be free: create_symlink throws and mkfifo
// fails when the name is taken, so the test clears the names after each case. A failed ASSERT here
// leaves only this function, and the caller goes on.
void plant(const fs::path& at, Hostile h, const fs::path& outside) {
  switch (h) {
  case Hostile::LinkAtFormerTemp:
  case Hostile::LinkAtTarget:
    // The first argument is what the link points to, the second is the link itself.
    fs::create_symlink(outside, at);
    break;
  case Hostile::FifoAtFormerTemp:
  case Hostile::FifoAtTarget:
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    break;
  case Hostile::FolderAtFormerTemp:
  case Hostile::FolderAtTarget:
    // The subfolder keeps the planted folder from being empty, so a plain rename or rmdir cannot
    // replace it. It also serves as the mark the test looks for afterwards to see that the folder
    // survived whole.
    fs::create_directories(at / "inside");
    break;
  }
}

// Turns a child process into the same Status the in-process writers give. A silent failure still
// gets a text: status 2 with nothing on stderr becomes "exit status 2".
base::Status from_run(const testenv::ProcessResult& r) {
  if (r.status == 0) return {};
  return base::fail(r.err.empty() ? std::string("exit status ") + std::to_string(r.status) : r.err);
}

testenv::ProcessResult tavlio_run(std::vector<std::string> args) {
  args.insert(args.begin(), testenv::program("tavlio").string());
  testenv::ProcessOptions options;
  // A writer that opened a FIFO would block: it ends here instead.
  options.timeout_seconds = 120;
  options.env.emplace("DISPLAY", std::nullopt);
  return testenv::run(args, options);
}

// One row of the table the test walks through. `run` does the writing, and its Status decides
// which checks on the target follow. former_temps needs at least one name, because the test reads
// the front of the list planted from it.
struct Writer {
  const char* name;
  std::string target;                    // in the recording folder
  std::vector<std::string> former_temps; // names earlier versions wrote through
  // The writer's own result; writers that report nothing give one from the
  // file they leave.
  std::function<base::Status(const std::shared_ptr<const tavlio::Recording>&)> run;
  bool follows_link_at_target = false; // on purpose, as documented
  // A document that does not read (a folder or FIFO included) is moved
  // aside to NAME.bad before the new one is written.
  bool keeps_damaged = false;
};

// symlink_status does not follow links, so a link left at the target counts as not written even
// when it points to a regular file. A missing target fails the same way. An empty file passes
// here; its size is checked in the test's loop.
base::Status written(const fs::path& target) {
  if (fs::is_regular_file(fs::symlink_status(target))) return {};
  return base::fail("not written");
}

// Runs eleven writers through six cases each, less the link at the target for the one writer that
// follows it, which makes 65 runs in one shared folder. Each run plants, writes, checks and then
// restores the folder, since the next one relies on finding its names free.
TEST(HostileNames, NoWriterReachesOutsideItsFolder) {
  testenv::TempDir dir;
  const fs::path outside = dir / "outside.txt";
  const std::string outside_bytes = "the user's own file\n";
  ASSERT_TRUE(base::write_file(outside, outside_bytes));
  auto recording = make_recording(dir / "r.tavlio", RecordingSpec{.fps = 10, .frames = 20});
  ASSERT_TRUE(recording);
  const fs::path folder = recording->dir;
  // save_settings takes no folder, so the configuration folder is pointed at the recording; its
  // file then lands among the planted names like the others.
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", folder.string());
  testenv::write_fake_program(dir / "bin", "tavlio-stt", "printf '[]' > \"$3\"");
  const fs::path worker = dir / "bin" / "tavlio-stt";

  const std::vector<Writer> writers = {
      {"autosave",
       "edit.json",
       {"edit.json.tmp"},
       [&](auto) { return tavlio::save_edit(folder, tavlio::Edit{}); },
       false,
       true},
      {"thumbnail",
       "thumb.jpg",
       {"thumb.jpg.tmp"},
       [&](auto) {
         // The explicit base::Status gives both returns the same type, which a lambda without a
         // declared return type needs.
         if (!tavlio::gui::load_thumbnail(folder)) return base::Status(base::fail("no picture"));
         return written(folder / "thumb.jpg");
       }},
      {"faces",
       "faces.json",
       {"faces.json.tmp"},
       [&](auto) { return tavlio::save_faces(folder, tavlio::FaceFile{}); }},
      {"captions",
       "captions.json",
       {"captions.json.tmp"},
       [&](const auto& r) {
         tavlio::analysis::JobProgress progress;
         auto outcome = tavlio::analysis::run_captions_job(*r, false, progress, worker);
         // Only a Failed outcome is turned into an error here; any other is judged by whether the
         // file is there.
         if (auto* f = std::get_if<tavlio::analysis::job_outcome::Failed>(&outcome))
           return base::Status(base::fail(f->detail));
         return written(folder / "captions.json");
       }},
      {"denoise",
       "mic-clean.wav",
       {"mic-clean.wav.tmp"},
       [&](const auto& r) -> base::Status {
         auto cleaned = tavlio::denoise_mic(*r, [](float) { return true; });
         if (!cleaned) return base::fail(std::move(cleaned.error()));
         return written(folder / "mic-clean.wav");
       }},
      {"settings",
       "settings.json",
       {"settings.tmp", "settings.json.tmp"},
       [&](auto) {
         // Nothing is taken from the call itself, so the file it leaves decides.
         tavlio::save_settings(tavlio::Settings{});
         return written(folder / "settings.json");
       },
       false,
       true},
      {"presets",
       "presets.json",
       {"presets.tmp"},
       [&](auto) { return tavlio::save_presets(folder, tavlio::Presets{}); },
       false,
       true},
      {"export MP4",
       "out.mp4",
       {"out.mp4.part"},
       [&](auto) {
         return from_run(tavlio_run({"export", folder.string(), "--out", (folder / "out.mp4").string(),
                                     "--height", "90", "--fps", "10"}));
       }},
      {"export GIF",
       "out.gif",
       {"out.gif.part"},
       [&](auto) {
         return from_run(tavlio_run({"export", folder.string(), "--gif", "--out",
                                     (folder / "out.gif").string(), "--height", "90", "--fps", "10"}));
       }},
      {"still",
       "still.png",
       {"still.png.tmp"},
       [&](auto) {
         return from_run(tavlio_run(
             {"still", folder.string(), "0.5", (folder / "still.png").string(), "--height", "90"}));
       },
       true},
      {"probe --png",
       "frame.png",
       {"frame.png.tmp"},
       [&](auto) {
         return from_run(
             tavlio_run({"probe", folder.string(), "--png", "3", (folder / "frame.png").string()}));
       }},
  };
  const Hostile all[] = {Hostile::LinkAtFormerTemp, Hostile::FifoAtFormerTemp, Hostile::FolderAtFormerTemp,
                         Hostile::LinkAtTarget,     Hostile::FifoAtTarget,     Hostile::FolderAtTarget};

  // Taken once, before the first case, as the list of names that belong to the recording. Whatever
  // else turns up after a run is treated as left behind.
  const auto entries_before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      names.insert(e.path().filename().string());
    return names;
  }();

  for (const Writer& w : writers) {
    for (Hostile h : all) {
      if (h == Hostile::LinkAtTarget && w.follows_link_at_target) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + hostile_name(h));
      const fs::path target = folder / w.target;
      std::vector<fs::path> planted;
      // A target case plants one object; a temporary-name case plants one at every former name, so
      // settings gets both settings.tmp and settings.json.tmp.
      if (h == Hostile::LinkAtTarget || h == Hostile::FifoAtTarget || h == Hostile::FolderAtTarget)
        planted.push_back(target);
      else
        for (const std::string& temp : w.former_temps)
          planted.push_back(folder / temp);
      for (const fs::path& at : planted)
        plant(at, h, outside);

      const base::Status result = w.run(recording);

      // If the outside file cannot be read, "(gone)" takes its place and the comparison fails with
      // a readable text.
      EXPECT_EQ(base::read_file(outside).value_or("(gone)"), outside_bytes);
      const bool at_target = planted.front() == target;
      if (!at_target) {
        // Passed by: the writer makes its file under another name.
        EXPECT_TRUE(result) << result.error().line();
        for (const fs::path& at : planted) {
          // The status of the name itself, without following a link.
          const auto status = fs::symlink_status(at);
          if (h == Hostile::LinkAtFormerTemp) {
            EXPECT_EQ(fs::read_symlink(at), outside) << at;
          }
          if (h == Hostile::FifoAtFormerTemp) {
            EXPECT_TRUE(fs::is_fifo(status)) << at;
          }
          if (h == Hostile::FolderAtFormerTemp) {
            EXPECT_TRUE(fs::is_directory(at / "inside")) << at;
          }
        }
      }
      // Success here, along with the regular-file check below, means the link was replaced by a
      // file and not written through.
      if (h == Hostile::LinkAtTarget) {
        EXPECT_TRUE(result) << result.error().line();
      }
      // Writers that keep damaged documents must succeed and leave the folder, contents included,
      // under a name such as edit.json.bad. The others must fail and leave it where it was.
      if (h == Hostile::FolderAtTarget && w.keeps_damaged) {
        EXPECT_TRUE(result) << result.error().line();
        EXPECT_TRUE(fs::is_directory(folder / (w.target + ".bad") / "inside"));
      } else if (h == Hostile::FolderAtTarget) {
        EXPECT_FALSE(result);
        EXPECT_TRUE(fs::is_directory(target / "inside"));
      }
      // A FIFO at the target has no prescribed result: the writer may replace it or refuse, but
      // success needs a real file and failure needs a message.
      if (result) {
        // The right file: a regular file of its own, not a link, not empty.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_GT(fs::file_size(target), 0u);
      } else {
        EXPECT_FALSE(result.error().line().empty());
      }

      // Clean up for the next case; nothing else may have appeared.
      for (const fs::path& at : planted)
        fs::remove_all(at);
      // After a temporary-name case the target is the file just written. It has to go too, or
      // planting at the target in a later case would fail.
      std::error_code ec;
      fs::remove_all(target, ec);
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (entries_before.count(name)) continue;
        // Names ending in .bad are accepted from any writer, but they are removed like the rest so
        // that the next case starts from the same folder.
        const bool kept_aside = name.ends_with(".bad");
        EXPECT_TRUE(kept_aside) << "left behind: " << name;
        fs::remove_all(e.path(), ec);
      }
    }
  }
}

} // namespace
