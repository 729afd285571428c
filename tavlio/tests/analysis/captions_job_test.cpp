#include "analysis/captions_job.h"
#include "analysis/face_job.h"

#include "fileio.h"
#include "fixtures.h"
#include "gui/editor/logic/job_words.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

namespace tavlio::analysis {
namespace {

using namespace std::chrono_literals;
using analysis_test::make_recording;
using analysis_test::screen_only;
using job_outcome::Failure;
namespace fs = std::filesystem;

// The failure as the editor words it.
std::string failure(const JobOutcome& outcome) {
  if (auto* f = std::get_if<job_outcome::Failed>(&outcome)) return gui::job_failure_text(*f);
  return "(no failure)";
}

struct CaptionsFixture : testing::Test {
  void SetUp() override {
    set_current_language(Lang::En);
    recording = make_recording(dir / "r.tavlio", screen_only(2));
    ASSERT_TRUE(recording);
  }
  // The worker's stand-in: records its arguments, then runs `body`.
  fs::path worker(const std::string& body) {
    testenv::write_fake_program(dir / "bin", "tavlio-stt", body);
    return dir / "bin" / "tavlio-stt";
  }
  testenv::TempDir dir;
  std::shared_ptr<const Recording> recording;
  JobProgress progress;
};

TEST_F(CaptionsFixture, WorkerErrorsProgressAndExitStatus) {
  // What the worker writes on standard error and how it ends; the job's
  // message and the last progress stored.
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    float progress;
  };
  const std::vector<Case> cases = {
      {"progress then an error", "printf 'progress 0.3\\nerror: the model is damaged\\n' >&2; exit 1",
       "error: the model is damaged", 0.3f},
      {"only progress", "printf 'progress 0.1\\nprogress 0.9\\n' >&2; exit 1", "Captions could not be made.",
       0.9f},
      {"an empty last line", "printf 'something\\n\\n' >&2; exit 3", "Captions could not be made.", 0},
      {"progress of letters is a line", "printf 'progress soon\\n' >&2; exit 1", "progress soon", 0},
      {"progress beyond one, unclamped", "printf 'progress 1.5\\nfailed late\\n' >&2; exit 1", "failed late",
       1.5f},
      {"CR LF endings, a bare CR kept", "printf 'progress 0.5\\r\\nhalf\\rway\\r\\n' >&2; exit 1",
       "half\rway", 0.5f},
      {"a last line without a line feed", "printf 'no line feed' >&2; exit 1", "no line feed", 0},
      // A megabyte of bytes that are not UTF-8: the pipe is drained to its
      // end, so the worker never blocks and its later lines still count.
      {"endless invalid UTF-8",
       "i=0; while [ $i -lt 4096 ]; do printf '\\377\\376 not text %0240d\\n' 0; i=$((i+1)); done >&2;"
       " printf 'progress 0.75\\nthe real reason\\n' >&2; exit 1",
       "the real reason", 0.75f},
      {"invalid bytes read as U+FFFD", "printf 'bad \\377 byte\\n' >&2; exit 1", "bad \xEF\xBF\xBD byte", 0},
      {"killed by a signal", "printf 'progress 0.2\\n' >&2; kill -KILL $$", "Captions could not be made.",
       0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobProgress cell;
    const JobOutcome outcome = run_captions_job(*recording, false, cell, worker(c.body));
    EXPECT_EQ(failure(outcome), c.message);
    // Only a model download that failed is one to try again.
    if (const auto* failed = std::get_if<job_outcome::Failed>(&outcome)) {
      EXPECT_FALSE(failed->try_again);
    }
    EXPECT_FLOAT_EQ(cell.load(), c.progress);
  }
}

TEST_F(CaptionsFixture, CaptionsFileWithFillersFlaggedOrItsFault) {
  const fs::path captions = recording->dir / "captions.json";
  const std::string good = R"([{"span":{"start":0,"end":900000},"text":"Um, hello えっと",)"
                           R"("words":[{"span":{"start":0,"end":200000},"text":"Um,"},)"
                           R"({"span":{"start":200000,"end":600000},"text":"hello","filler":true},)"
                           R"({"span":{"start":600000,"end":900000},"text":"えっと"}]}])"
                           "\n";
  ASSERT_TRUE(base::write_file(dir / "good.json", good));
  ASSERT_TRUE(base::write_file(dir / "damaged.json", "[{\"span\":\n  {\"start\": 0,"));
  ASSERT_TRUE(base::write_file(dir / "empty.json", "[]"));
  auto body = [&](const char* source) {
    return "printf 'progress 1.000\\n' >&2; cp '" + (dir / source).string() + "' \"$3\"";
  };

  JobOutcome made = run_captions_job(*recording, false, progress, worker(body("good.json")));
  auto* got = std::get_if<job_outcome::Captions>(&made);
  ASSERT_TRUE(got) << failure(made);
  ASSERT_EQ(got->captions.size(), 1u);
  ASSERT_EQ(got->captions[0].words.size(), 3u);
  // The file's own flags do not count: the job decides.
  EXPECT_TRUE(got->captions[0].words[0].filler);
  EXPECT_FALSE(got->captions[0].words[1].filler);
  EXPECT_TRUE(got->captions[0].words[2].filler);
  EXPECT_FLOAT_EQ(progress.load(), 1.0f);
  // The worker's five arguments, in order: it writes into a private folder
  // of the recording's, gone once its file is renamed over "captions.json".
  const auto calls = testenv::fake_program_calls(dir / "bin", "tavlio-stt");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  const fs::path out = calls[0][2];
  EXPECT_EQ(out.filename(), "captions.json");
  EXPECT_EQ(out.parent_path().parent_path(), recording->dir);
  EXPECT_EQ(out.parent_path().filename().string().rfind(".captions.", 0), 0u) << out;
  EXPECT_FALSE(fs::exists(out.parent_path()));
  EXPECT_EQ(calls[0], (std::vector<std::string>{(recording->dir / "mic.wav").string(), "--out", out.string(),
                                                "--lang", "auto"}));

  JobOutcome damaged = run_captions_job(*recording, false, progress, worker(body("damaged.json")));
  EXPECT_NE(failure(damaged).find("at line 2 column"), std::string::npos) << failure(damaged);

  JobOutcome empty = run_captions_job(*recording, false, progress, worker(body("empty.json")));
  ASSERT_TRUE(std::holds_alternative<job_outcome::Captions>(empty)) << failure(empty);
  EXPECT_TRUE(std::get<job_outcome::Captions>(empty).captions.empty());

  // Success without a file is the file's reading error, not success.
  fs::remove(captions);
  JobOutcome missing = run_captions_job(*recording, false, progress, worker("exit 0"));
  EXPECT_NE(failure(missing).find("captions.json"), std::string::npos) << failure(missing);
}

TEST_F(CaptionsFixture, MissingWorkerThenMissingMicrophone) {
  auto silent = make_recording(dir / "silent.tavlio", screen_only(2, false));
  ASSERT_TRUE(silent);
  const std::string no_worker = "Captions need the speech module, which is not installed.";
  EXPECT_EQ(failure(run_captions_job(*silent, false, progress, dir / "nowhere" / "tavlio-stt")), no_worker);
  EXPECT_EQ(failure(run_captions_job(*silent, false, progress, std::nullopt)), no_worker);
  EXPECT_EQ(failure(run_captions_job(*silent, false, progress, worker("exit 0"))),
            "This recording has no microphone sound.");
  EXPECT_TRUE(testenv::fake_program_calls(dir / "bin", "tavlio-stt").empty());
}

TEST_F(CaptionsFixture, DenoisedCopyOnlyWhenAskedAndPresent) {
  const fs::path raw = recording->dir / "mic.wav", clean = recording->dir / "mic-clean.wav";
  EXPECT_EQ(captions_input(*recording, true), raw); // no cleaned copy yet: the raw file, no error
  ASSERT_TRUE(base::write_file(clean, "RIFF"));
  EXPECT_EQ(captions_input(*recording, true), clean);
  EXPECT_EQ(captions_input(*recording, false), raw);
}

// Whether the process is gone, or dead and waiting for its parent.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(CaptionsFixture, TheProgramsEndStopsTheWorker) {
  // A worker that would run for ten minutes, with a child of its own; the
  // end of the program (the only thing that cancels a job's task) stops
  // both, and the job does not wait for them to finish.
  // Its output goes to a private folder that the job removes: the process
  // numbers are written beside the recording instead.
  const fs::path pids = dir / "worker";
  const fs::path stand_in = worker("echo $$ > '" + pids.string() + ".pid'; sleep 600 & echo $! > '" +
                                   pids.string() + ".child'; printf 'progress 0.5\\n' >&2; wait");
  base::TaskControl control;
  JobOutcome outcome;
  std::thread job([&] { outcome = run_captions_job(*recording, false, progress, stand_in, &control); });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (progress.load() != 0.5f && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(progress.load(), 0.5f);
  control.cancel();
  job.join();
  EXPECT_EQ(failure(outcome), "stopped: the program is ending");
  const pid_t pid = read_pid(pids.string() + ".pid"), child = read_pid(pids.string() + ".child");
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ended(pid)); // reaped by the job
  // The orphaned child is its new parent's to reap; it must not run on.
  while (!ended(child) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended(child));

  // The face job stops its sampling the same way and writes nothing.
  auto spec = screen_only(3);
  spec.camera = analysis_test::video(320, 180, 3);
  auto camera = make_recording(dir / "camera.tavlio", spec);
  ASSERT_TRUE(camera);
  JobProgress face_progress;
  EXPECT_EQ(failure(run_face_job(*camera, face_progress, {}, &control)), "stopped: the program is ending");
  EXPECT_FALSE(fs::exists(camera->dir / "faces.json"));
}

TEST_F(CaptionsFixture, AModelThatCannotBeFetchedIsSaidSoWithItsAddressAndCanBeTriedAgain) {
  // No model on disk and a hub nobody answers: the real worker's download
  // fails, and the job says what that download is for.
  testenv::ScopedEnv models("TAVLIO_MODELS", (dir / "models").string());
  testenv::ScopedEnv hub("TAVLIO_MODEL_HUB", "http://127.0.0.1:9");
  const fs::path worker = testenv::program("tavlio-stt");
  ASSERT_TRUE(fs::exists(worker)) << worker;
  for (Lang lang : {Lang::En, Lang::De}) {
    set_current_language(lang);
    JobOutcome outcome = run_captions_job(*recording, false, progress, worker);
    const std::string expected_start(
        tr("The speech model is downloaded once, on first use, and could not be fetched: {}"));
    // Said in the language where it is shown.
    const std::string text = error_in_language(failure(outcome));
    EXPECT_EQ(text.rfind(expected_start.substr(0, expected_start.find("{}")) + "http://127.0.0.1:9/", 0), 0u)
        << text;
    // And where the files go, for a user who has them: the folder the
    // worker resolved, in the interface's language.
    const std::string folder_hint = trf(
        "To use model files you already have, copy config.json, tokenizer.json and model.safetensors into {}",
        fs::absolute(dir / "models" / "whisper-base").string() + "/");
    EXPECT_TRUE(text.ends_with(" · " + folder_hint)) << text;
    EXPECT_EQ(text.find(" · without a connection"), std::string::npos) << "the worker's own words stay out";
    // As the editor shows it: the cause in the interface's words, the folder kept.
    EXPECT_EQ(error_in_language(text), text);
    EXPECT_EQ(text.find("Failed to connect"), std::string::npos) << text;
    const auto* failed = std::get_if<job_outcome::Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->try_again);
    // The engine's facts, which the editor words: the worker's reason and folder.
    EXPECT_EQ(failed->kind, Failure::ModelDownload);
    EXPECT_EQ(failed->detail.rfind("http://127.0.0.1:9/", 0), 0u) << failed->detail;
    EXPECT_EQ(failed->model_folder, fs::absolute(dir / "models" / "whisper-base").string() + "/");
    EXPECT_FLOAT_EQ(progress.load(), 0.0f);
  }
  set_current_language(Lang::En);
}

} // namespace
} // namespace tavlio::analysis
