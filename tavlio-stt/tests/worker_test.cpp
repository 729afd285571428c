// The program as the editor runs it: command line, progress lines, the
// captions file and the error line, against a test hub and tiny models.
#include "fileio.h"
#include "fixture.h"
#include "hub.h"
#include "json.h"
#include "testenv.h"
#include "tokenizer.h"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using fixture::ids::ts;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<float> progress_values(const std::string& err) {
  std::vector<float> v;
  for (const auto& l : lines(err))
    if (l.rfind("progress ", 0) == 0) v.push_back(std::stof(l.substr(9)));
  return v;
}

// Rigs the decoder to write "Hello world" from 0.00 to 1.00 s, starting at
// the decoder position after the initial tokens.
std::map<size_t, fixture::TokenId> hello_world_at(size_t first) {
  return {{first, ts},
          {first + 1, fixture::ids::hello},
          {first + 2, fixture::ids::space_world},
          {first + 3, ts + 50},
          {first + 4, fixture::ids::eot}};
}

struct Worker {
  fixture::Hub hub;
  testenv::TempDir dir;
  fs::path models = dir / "models";

  void publish(const fixture::ModelOptions& options, const std::string& model = "base") {
    fixture::write_model(hub.model_folder(model), options);
  }
  // A model folder filled by hand, skipping the hub.
  fs::path install(const fixture::ModelOptions& options, const std::string& model = "base") {
    fs::path folder = models / ("whisper-" + model);
    fixture::write_model(folder, options);
    return folder;
  }
  testenv::ProcessResult run(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    testenv::ProcessOptions o;
    o.env = {{"TAVLIO_MODELS", models.string()}, {"TAVLIO_MODEL_HUB", hub.origin()},
             {"TAVLIO_STT_PLAIN", std::nullopt}, {"http_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},       {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt}};
    for (auto& [k, v] : env)
      o.env[k] = v;
    args.insert(args.begin(), testenv::program("tavlio-stt").string());
    return testenv::run(args, o);
  }
  fs::path speech() {
    fs::path wav = dir / "speech.wav";
    if (!fs::exists(wav)) testenv::run({"espeak-ng", "-w", wav.string(), "hello world"});
    return wav;
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(base::write_file(dir / name, bytes));
    return dir / name;
  }
};

TEST(Worker, TranscribesSpeechIntoCaptionsWithProgress) {
  Worker w;
  ASSERT_TRUE(w.hub.ok());
  fixture::ModelOptions options;
  options.rig = hello_world_at(2); // sot, <|sv|>, transcribe: no prompt for Swedish
  w.publish(options);
  const fs::path out = w.dir / "captions.json";
  auto r = w.run({w.speech().string(), "--out", out.string(), "--lang", "sv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // Every line is a progress line; values never decrease; the download of
  // the weights reports inside its range.
  const auto values = progress_values(r.err);
  ASSERT_EQ(values.size(), lines(r.err).size()) << r.err;
  EXPECT_EQ(lines(r.err).front(), "progress 0.000");
  EXPECT_EQ(lines(r.err).back(), "progress 1.000");
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << r.err;
  EXPECT_GT(values.size(), 5u);
  // The weights download may end on 0.300 too: the model's line is the last one.
  const auto at_300 = std::find(values.rbegin(), values.rend(), 0.3f).base() - 1;
  ASSERT_NE(at_300, values.end());
  // The weights download reports inside its range, above the tokenizer's.
  EXPECT_TRUE(std::any_of(values.begin(), at_300, [](float v) { return v > 0.01f && v <= 0.3f; })) << r.err;
  EXPECT_EQ(lines(r.err)[at_300 - values.begin()], "progress 0.300");
  EXPECT_EQ(values.end() - at_300, 3); // 0.300, the one window, 1.000

  auto text = base::read_file(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 30), "[\n  {\n    \"span\": {\n      \"sta");
  EXPECT_NE(text->back(), '\n');
  auto doc = base::json::parse(*text);
  ASSERT_TRUE(doc) << *text;
  ASSERT_EQ(doc->as_array().size(), 1u) << *text;
  const auto& caption = doc->as_array()[0];
  EXPECT_EQ(caption.find("text")->as_string(), "Hello world");
  EXPECT_EQ(*caption.find("span")->find("start")->as_int64(), 0);
  EXPECT_EQ(*caption.find("span")->find("end")->as_int64(), 1000000);
  const auto& words = caption.find("words")->as_array();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].find("text")->as_string(), "Hello");
  EXPECT_EQ(words[1].find("text")->as_string(), "world");
  EXPECT_EQ(*words[0].find("span")->find("end")->as_int64(),
            *words[1].find("span")->find("start")->as_int64());
  EXPECT_EQ(words[0].find("filler"), nullptr);

  // A second run finds the model cached: no download, no download lines.
  const std::string requests = w.hub.requests();
  r = w.run({w.speech().string(), "--out", out.string(), "--lang", "sv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.err).size(), 4u) << r.err;
  EXPECT_EQ(w.hub.requests(), requests);
  EXPECT_TRUE(fs::exists(w.models / "whisper-base" / "model.safetensors"));
  EXPECT_FALSE(fs::exists(w.models / "whisper-base" / "model.part"));
}

TEST(Worker, DetectedLanguageBringsItsFillerPrompt) {
  // German is detected at position 0; its prompt (after <|startofprev|>)
  // comes before sot, so the rigged text sits after prompt + 3 tokens.
  auto tokenizer = tavlio_stt::tokenizer_from_text(fixture::tokenizer_json());
  ASSERT_TRUE(tokenizer);
  const size_t prompt = tavlio_stt::encode_text(*tokenizer, *tavlio_stt::filler_prompt("de")).size();
  struct Case {
    std::vector<std::string> args;
    size_t first;
  };
  for (const Case& c : {Case{{}, 1 + prompt + 2}, Case{{"--lang", "auto"}, 1 + prompt + 2},
                        Case{{"--lang"}, 1 + prompt + 2}, Case{{"--lang", "xx"}, 1 + prompt + 2}}) {
    Worker w;
    fixture::ModelOptions options;
    options.rig = hello_world_at(c.first);
    options.rig[0] = fixture::ids::de;
    w.install(options);
    std::vector<std::string> args = {w.speech().string(), "--out", (w.dir / "c.json").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = w.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = base::json::parse(base::read_file(w.dir / "c.json").value_or(""));
    ASSERT_TRUE(doc && doc->as_array().size() == 1) << testing::PrintToString(c.args);
    EXPECT_EQ(doc->as_array()[0].find("text")->as_string(), "Hello world");
  }
}

TEST(Worker, SilentShortAndEmptySoundsWriteAnEmptyList) {
  Worker w;
  w.install({});
  const std::vector<std::pair<const char*, std::vector<float>>> sounds = {
      {"silence", std::vector<float>(16000 * 5, 0.0f)},
      {"short", std::vector<float>(3200, 0.5f)}, // 0.2 s: no window at all
      {"empty", {}},
  };
  for (const auto& [name, samples] : sounds) {
    const fs::path out = w.dir / (std::string(name) + ".json");
    auto r = w.run(
        {w.write(std::string(name) + ".wav", fixture::wav_bytes(samples)).string(), "--out", out.string()});
    ASSERT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.err, "progress 0.000\nprogress 0.300\nprogress 1.000\n") << name;
    EXPECT_EQ(base::read_file(out).value_or(""), "[]") << name;
  }
}

TEST(Worker, CommandLineErrors) {
  Worker w;
  const std::string usage =
      "usage: tavlio-stt AUDIO.wav --out captions.json [--lang ko|auto] [--model base]\n";
  auto r = w.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, usage);
  r = w.run({"--out", "x.json"});
  EXPECT_EQ(r.err, usage);
  r = w.run({"a.wav", "--out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "--out is required\n");
  // The second free argument is the file; the option's value is taken even
  // when it looks like an option.
  r = w.run({"first.wav", (w.dir / "second.wav").string(), "--out", "--lang"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "progress 0.000\n" + (w.dir / "second.wav").string() +
                       ": No such file or directory (os error 2)\n");
}

TEST(Worker, BadInputEndsWithItsErrorLine) {
  struct Case {
    const char* name;
    std::function<void(Worker&)> setup;
    std::string wav;
    std::string expected; // found in the last line
  };
  auto model = [](fixture::ModelOptions o) { return [o](Worker& w) { w.install(o); }; };
  auto damaged = [](const char* file, std::string bytes) {
    return [file, bytes](Worker& w) { EXPECT_TRUE(base::write_file(w.install({}) / file, bytes)); };
  };
  const std::string speech = fixture::wav_bytes(std::vector<float>(16000, 0.3f));
  fixture::ModelOptions no_timestamps;
  no_timestamps.drop_added_tokens = {"<|notimestamps|>"};
  const std::vector<Case> cases = {
      {"not RIFF", model({}), "hello, this is text", "not a WAV file"},
      {"no data", model({}), std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20) + std::string(16, '\1'),
       "no data chunk"},
      // A damaged file is fetched again: here the hub has none.
      {"config not JSON", damaged("config.json", "{\"d_model\": 4,"), speech,
       "download {hub}/openai/whisper-base/resolve/main/config.json: "},
      {"token missing", model(no_timestamps), speech, "token <|notimestamps|> missing"},
      {"404", [](Worker&) {}, speech, "download {hub}/openai/whisper-base/resolve/main/config.json: "},
  };
  for (const Case& c : cases) {
    Worker w;
    c.setup(w);
    const fs::path out = w.write("captions.json", "older");
    auto r = w.run({w.write("in.wav", c.wav).string(), "--out", out.string()});
    EXPECT_EQ(r.status, 1) << c.name;
    std::string expected = c.expected;
    if (auto at = expected.find("{hub}"); at != std::string::npos) expected.replace(at, 5, w.hub.origin());
    const auto all = lines(r.err);
    ASSERT_FALSE(all.empty()) << c.name;
    EXPECT_NE(all.back().find(expected), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(all.front(), "progress 0.000") << c.name;
    EXPECT_EQ(base::read_file(out).value_or(""), "older") << c.name;
  }
}

// A damaged file in the model folder is kept aside and fetched again, and
// the run goes on; the files that read are not asked for.
TEST(Worker, DamagedModelFileIsFetchedAgain) {
  Worker w;
  w.publish({});
  const fs::path folder = w.install({});
  const std::string damaged = "<html>Too many requests</html>";
  ASSERT_TRUE(base::write_file(folder / "tokenizer.json", damaged));
  auto r = w.run({w.write("in.wav", fixture::wav_bytes(std::vector<float>(16000, 0.0f))).string(), "--out",
                  (w.dir / "c.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::read_file(folder / "tokenizer.json.bad").value_or(""), damaged);
  EXPECT_EQ(base::read_file(folder / "tokenizer.json").value_or(""), fixture::tokenizer_json());
  EXPECT_EQ(w.hub.requests(), "GET /openai/whisper-base/resolve/main/tokenizer.json HTTP/1.1\n");
}

TEST(Worker, CutDownloadLeavesNothingUnderTheFileName) {
  Worker w;
  w.publish({});
  const fs::path served = w.hub.model_folder() / "model.safetensors";
  ASSERT_TRUE(base::write_file(served.string() + ".short", ""));
  auto r = w.run({w.write("in.wav", fixture::wav_bytes(std::vector<float>(16000, 0.3f))).string(), "--out",
                  (w.dir / "c.json").string()});
  EXPECT_EQ(r.status, 1);
  const fs::path folder = w.models / "whisper-base";
  // The line says where a user who has the files can put them.
  EXPECT_EQ(lines(r.err).back(), "download of " + w.hub.origin() +
                                     "/openai/whisper-base/resolve/main/model.safetensors stopped early"
                                     " · without a connection, copy config.json, tokenizer.json and "
                                     "model.safetensors into " +
                                     fs::absolute(folder).string() + "/");
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  // Its own temporary file goes with the failure; nothing else is there.
  EXPECT_TRUE(fixture::partial_files(folder).empty());
  EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
  EXPECT_FALSE(fs::exists(w.dir / "c.json"));

  // The next run fetches it again from the start and succeeds.
  fs::remove(served.string() + ".short");
  r = w.run({(w.dir / "in.wav").string(), "--out", (w.dir / "c.json").string(), "--lang", "sv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(folder / "model.safetensors"));
  EXPECT_TRUE(fixture::partial_files(folder).empty());
}

TEST(Worker, NothingAtTheNamesItWritesIsFollowedOutside) {
  // Links to a file elsewhere at the names the download and the captions
  // file used to be written through, and FIFOs and folders there too: the
  // run succeeds past them and the file elsewhere stays as it was.
  for (const char* kind : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(kind);
    Worker w;
    w.publish({});
    const fs::path outside = w.write("outside.txt", "the user's own file");
    const fs::path folder = w.models / "whisper-base";
    fs::create_directories(folder);
    const fs::path out = w.dir / "c.json";
    const std::vector<fs::path> names = {folder / "config.part", folder / "tokenizer.part",
                                         folder / "model.part", fs::path(out) += ".tmp"};
    for (const fs::path& at : names) {
      if (std::string_view(kind) == "link") fs::create_symlink(outside, at);
      if (std::string_view(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      }
      if (std::string_view(kind) == "folder") fs::create_directory(at);
    }
    auto r = w.run({w.write("in.wav", fixture::wav_bytes(std::vector<float>(16000, 0.0f))).string(), "--out",
                    out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(base::read_file(outside).value_or(""), "the user's own file");
    EXPECT_EQ(base::read_file(out).value_or(""), "[]");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "model.safetensors")));
    for (const fs::path& at : names)
      EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << at;
  }
}

} // namespace

namespace {

TEST(Worker, OutputPathsLinksAndModelNames) {
  Worker w;
  w.install({});
  const std::string silence = fixture::wav_bytes(std::vector<float>(16000, 0.0f));
  const fs::path wav = w.write("in.wav", silence);

  // A link is written through: it stays a link and its target gets the file.
  fs::create_directory(w.dir / "real");
  const fs::path target = w.write("real/c.json", "older");
  fs::create_symlink("real/c.json", w.dir / "link.json");
  auto r = w.run({wav.string(), "--out", (w.dir / "link.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(w.dir / "link.json"));
  EXPECT_EQ(base::read_file(target).value_or(""), "[]");
  EXPECT_FALSE(fs::exists(w.dir / "link.json.tmp"));
  EXPECT_FALSE(fs::exists(w.dir / "real" / "c.json.tmp"));

  // What is not a file is refused before any work, and stays what it was.
  ASSERT_EQ(::mkfifo((w.dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", w.dir / "fifo-link");
  for (const fs::path& out : {w.dir / "fifo", w.dir / "fifo-link", w.dir / "real"}) {
    r = w.run({wav.string(), "--out", out.string()});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "progress 0.000\n" + out.string() + " exists and is not a regular file\n");
  }
  EXPECT_TRUE(fs::is_fifo(w.dir / "fifo"));
  EXPECT_TRUE(fs::is_directory(w.dir / "real"));

  // A model name is a plain name: nothing is made outside the models folder.
  for (std::string name : {"../../x", "..", "a/b", ""}) {
    r = w.run({wav.string(), "--out", (w.dir / "c.json").string(), "--model", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(lines(r.err).back(),
              "--model \"" + name + "\" is not a plain model name (such as base or small)");
  }
  EXPECT_FALSE(fs::exists(w.models / "whisper-.."));
  EXPECT_FALSE(fs::exists(w.models / "x"));
  EXPECT_FALSE(fs::exists(w.models / "whisper-a"));
  EXPECT_FALSE(fs::exists(w.dir / "c.json"));

  // An input that is not a file ends at once instead of blocking.
  r = w.run({(w.dir / "fifo").string(), "--out", (w.dir / "c.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "progress 0.000\n" + (w.dir / "fifo").string() + ": not a regular file\n");
}

} // namespace
