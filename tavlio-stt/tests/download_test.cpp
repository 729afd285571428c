/*
 * Runs the model downloader against local servers that give good, broken, slow or endless answers,
 * and checks the error line, the files left on disk and the number of requests. Most tests go
 * through fetch, which picks the content check from the destination's name and swallows progress
 * output; the ones about progress or size limits call download_model_file directly. Proxy
 * variables are cleared first, because one set on the machine would draw requests away from the
 * loopback servers. The last test starts the real worker program and ends it by signal in the
 * middle of a transfer.
 */
#include "download.h"
#include "fileio.h"
#include "hub.h"
#include "loopback.h"
#include "model.h"
#include "testenv.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program. The signal test walks the array to build the
// worker's environment.
extern char** environ;

namespace {

using namespace tavlio_stt;
namespace fs = std::filesystem;

// A weights file of `floats` values that reads.
std::string weights_bytes(size_t floats = 25000) {
  // An F32 value takes four bytes, so the default 25000 floats make 100000 bytes of data after the
  // header. The data length has to agree with the shape, or the file would not read.
  return fixture::safetensors_bytes({{"w", {"F32", {floats}, std::string(floats * 4, '\1')}}});
}

// Fetched as the model file of the destination's name; progress lines dropped.
base::Status fetch(const std::string& address, const fs::path& destination) {
  // googletest allows one stderr capture at a time, so fetch must not be called while a test holds
  // its own capture.
  testing::internal::CaptureStderr();
  // The check follows the destination's name, not the address. A destination must therefore bear
  // the name of a model file, even where the address ends in something else, as nothing.json does
  // below.
  auto r = download_model_file(address, destination, 0, 0,
                               model_file_check(destination.filename().string(), fixture::ids::vocab_size));
  testing::internal::GetCapturedStderr();
  return r;
}

// Holds both spellings of the proxy variables unset while the object lives. Tests declare it
// before their server, and one that needs a proxy sets its variable afterwards.
struct NoProxy {
  testenv::ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
      c{"all_proxy", std::nullopt}, d{"ALL_PROXY", std::nullopt}, e{"no_proxy", std::nullopt},
      f{"NO_PROXY", std::nullopt};
};

TEST(Download, FetchesWithProgressOrWithoutLength) {
  NoProxy clean;
  fixture::Hub hub;
  ASSERT_TRUE(hub.ok());
  const std::string body = weights_bytes();
  ASSERT_TRUE(base::write_file(hub.model_folder() / "model.safetensors", body));
  ASSERT_TRUE(base::write_file(hub.model_folder() / "tokenizer.json", fixture::tokenizer_json()));
  // An empty marker beside the tokenizer makes the hub send that file without a Content-Length,
  // the second half of this test.
  ASSERT_TRUE(base::write_file(hub.model_folder() / "tokenizer.json.nolength", ""));
  testenv::TempDir dir;
  const std::string base_address = hub.origin() + "/openai/whisper-base/resolve/main";

  testing::internal::CaptureStderr();
  // The last two numbers are the stretch of overall progress this file covers, so its lines run
  // from 0.01 to 0.3 rather than from 0 to 1.
  auto ok = download_model_file(base_address + "/model.safetensors", dir / "model.safetensors", 0.01f, 0.3f,
                                model_file_check("model.safetensors", fixture::ids::vocab_size));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error().line();
  EXPECT_EQ(base::read_file(dir / "model.safetensors").value_or(""), body);
  EXPECT_FALSE(fs::exists(dir / "model.part"));
  EXPECT_NE(err.find("progress 0.3"), std::string::npos) << err;
  // A line starting at 0.00 would mean that the file's own fraction was printed without being
  // moved into the stretch that begins at 0.01.
  EXPECT_EQ(err.find("progress 0.00"), std::string::npos) << err;
  // Bounds the output, so that progress is not written for every small block received.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 200);

  testing::internal::CaptureStderr();
  ok = download_model_file(base_address + "/tokenizer.json", dir / "tokenizer.json", 0.0f, 0.01f,
                           model_file_check("tokenizer.json", fixture::ids::vocab_size));
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error().line();
  EXPECT_EQ(base::read_file(dir / "tokenizer.json").value_or(""), fixture::tokenizer_json());
  // Without a length there is no fraction to work out, so nothing at all is printed.
  EXPECT_EQ(err, "");

  // A file that reads is used as it is.
  const std::string before = hub.requests();
  ASSERT_TRUE(fetch(base_address + "/tokenizer.json", dir / "tokenizer.json"));
  EXPECT_EQ(hub.requests(), before);

  // A 404 writes nothing.
  auto missing = fetch(base_address + "/nothing.json", dir / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(),
            "download " + base_address + "/nothing.json: The requested URL returned error: 404");
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_TRUE(fixture::partial_files(dir.path()).empty());
}

TEST(Download, UpperCaseProxyVariableIsHonoured) {
  NoProxy clean;
  fixture::Hub hub;
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(base::write_file(hub.model_folder() / "config.json", fixture::config_json({})));
  testenv::TempDir dir;
  // The address names a host that does not exist: only the proxy can answer.
  const std::string address = "http://hub.invalid/openai/whisper-base/resolve/main/config.json";
  {
    // The block ends the proxy setting before the second half sets it again together with
    // NO_PROXY.
    testenv::ScopedEnv proxy("HTTP_PROXY", hub.origin());
    ASSERT_TRUE(fetch(address, dir / "config.json"));
  }
  EXPECT_NE(hub.requests().find("GET " + address), std::string::npos) << hub.requests();
  testenv::ScopedEnv proxy("HTTP_PROXY", hub.origin());
  // NO_PROXY takes the host out of the proxy's reach, so the name has to be resolved directly, and
  // names under .invalid never resolve.
  testenv::ScopedEnv bypass("NO_PROXY", "hub.invalid");
  // The file fetched through the proxy reads, so if it stayed the next fetch would succeed without
  // any request.
  ASSERT_TRUE(fs::remove(dir / "config.json"));
  auto direct = fetch(address, dir / "config.json");
  ASSERT_FALSE(direct);
  // Only message() is compared here; line() also carries the reason after the address, which
  // depends on how the lookup failed.
  EXPECT_EQ(direct.error().message(), "download " + address);
}

TEST(Download, ModelFolderPlaces) {
  NoProxy clean;
  {
    // A variable set to nothing still counts as set: the result is an empty path, not the next
    // place in the order.
    testenv::ScopedEnv models("TAVLIO_MODELS", "");
    EXPECT_EQ(models_dir(), fs::path(""));
  }
  // From here each variable is unset in turn to reach the next fallback: TAVLIO_MODELS, then
  // XDG_CACHE_HOME, then .cache under HOME, then the system's temporary folder.
  testenv::ScopedEnv models("TAVLIO_MODELS", std::nullopt);
  {
    testenv::ScopedEnv cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(models_dir(), fs::path("/c/Tavlio/models"));
  }
  testenv::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  {
    testenv::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(models_dir(), fs::path("/h/.cache/Tavlio/models"));
  }
  testenv::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(models_dir(), fs::temp_directory_path() / "Tavlio" / "models");

  // Another model name is another folder and another hub path.
  fixture::Hub hub;
  testenv::TempDir dir;
  // Sets again the variable that the guard above holds unset. Guards end in reverse order, so this
  // one is undone first.
  testenv::ScopedEnv place("TAVLIO_MODELS", dir.path().string());
  testenv::ScopedEnv origin("TAVLIO_MODEL_HUB", hub.origin());
  fixture::write_model(hub.model_folder("small"), {});
  testing::internal::CaptureStderr();
  auto folder = prepare_model("small");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(folder) << folder.error().line();
  EXPECT_EQ(*folder, dir / "whisper-small");
  EXPECT_TRUE(fs::exists(dir / "whisper-small" / "model.safetensors"));
  EXPECT_NE(hub.requests().find("GET /openai/whisper-small/resolve/main/tokenizer.json"), std::string::npos);
}

TEST(Download, ContentLengthValues) {
  // The largest 64-bit value is still accepted, and one more gives 0 instead of wrapping or
  // saturating. A sign, an inner space or an empty value gives 0 as well, so a caller can't tell a
  // malformed length from a length of zero.
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_content_length("18446744073709551616"), 0u);
  EXPECT_EQ(parse_content_length("-1"), 0u);
  EXPECT_EQ(parse_content_length("12 3"), 0u);
  EXPECT_EQ(parse_content_length(""), 0u);
}

// Answers no file of the model may be taken from. Each ends with its error
// line, leaves no temporary file and no file at the name, and the next
// attempt asks the server again and takes its good answer.
TEST(Download, BadAnswersAreRefusedAndAskedForAgain) {
  NoProxy clean;
  const std::string weights = weights_bytes();
  const std::string tokenizer = fixture::tokenizer_json();
  const std::string html = "<!DOCTYPE html><html><body>Sign in to continue</body></html>";
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    const char* file;
    // The answer's first field is the raw bytes to send. The flag after it keeps the connection
    // open once they are sent, which makes a stall; false closes it, which ends a body that has no
    // length.
    fixture::Answer answer;
    std::string expected; // "{}" is the address
  };
  // Half the weights still hold the whole header, so the fault shows only where the tensor's
  // offsets pass the end. For the HTML page, the reader takes the first eight bytes, "<!DOCTYP",
  // as a little-endian header length and gets the huge number in the message, against a page of 60
  // bytes. The announced sizes are just over their bounds: 10 GiB against 8, 300 MiB against 256,
  // and both must be refused from the header, before the body is complete.
  const std::vector<Case> cases = {
      {"stall after the headers",
       "model.safetensors",
       {head + "Content-Length: 100000\r\n\r\n" + weights.substr(0, 5000), true},
       "download {}: nothing received for 0.5 s"},
      {"stall before any answer", "config.json", {"", true}, "download {}: nothing received for 0.5 s"},
      {"weights cut without a length",
       "model.safetensors",
       {head + "Connection: close\r\n\r\n" + weights.substr(0, weights.size() / 2), false},
       "download {}: the file received does not read: invalid safetensors header: tensor w has data offsets "
       "outside the"},
      {"tokenizer cut without a length",
       "tokenizer.json",
       {head + "Connection: close\r\n\r\n" + tokenizer.substr(0, tokenizer.size() / 2), false},
       "download {}: the file received does not read: EOF while parsing"},
      {"HTML page as weights", "model.safetensors", fixture::ok_answer(html),
       "download {}: the file received does not read: invalid safetensors header: length 5789751444030890300 "
       "runs past the end of the file (60 bytes)"},
      {"HTML page as configuration", "config.json", fixture::ok_answer(html),
       "download {}: the file received does not read: expected value at line 1 column 1"},
      {"JSON error as tokenizer", "tokenizer.json", fixture::ok_answer("{\"error\": \"Entry not found\"}"),
       "download {}: the file received does not read: not a tokenizer: no \"model\" with a \"vocab\" object"},
      {"10 GiB announced",
       "model.safetensors",
       {head + "Content-Length: 10737418240\r\n\r\n" + std::string(65536, '\0'), true},
       "download {}: the server announces 10737418240 bytes, more than the 8 GiB a model file may have"},
      {"300 MiB tokenizer announced",
       "tokenizer.json",
       {head + "Content-Length: 314572800\r\n\r\n", true},
       "download {}: the server announces 314572800 bytes, more than the 256 MiB a model file may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/openai/whisper-base/resolve/main/") + c.file;
    // A fresh server for each case keeps its request list to the two fetches made here.
    fixture::LoopbackServer server({{path, c.answer}});
    ASSERT_TRUE(server.ok());
    testenv::TempDir dir;
    const std::string address = server.origin() + path;
    auto refused = [&] {
      // A short stall limit for the bad answers only: the good one is
      // fetched under the default, whatever the machine's load.
      testenv::ScopedEnv stall("TAVLIO_DOWNLOAD_STALL_SECONDS", "0.5");
      return fetch(address, dir / c.file);
    }();
    ASSERT_FALSE(refused);
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, address);
    // Only the start is compared, since some expected texts stop before the parser's closing
    // details.
    EXPECT_EQ(refused.error().line().substr(0, expected.size()), expected) << refused.error().line();
    // symlink_status looks at the name itself, so even a dangling link left there would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.file)));
    EXPECT_TRUE(fixture::partial_files(dir.path()).empty());

    // The view is needed for a comparison of text; comparing two char pointers would compare
    // addresses.
    const std::string good = std::string_view(c.file) == "model.safetensors" ? weights
                             : std::string_view(c.file) == "tokenizer.json"  ? tokenizer
                                                                             : fixture::config_json({});
    server.set_answer(path, fixture::ok_answer(good));
    auto again = fetch(address, dir / c.file);
    ASSERT_TRUE(again) << again.error().line();
    EXPECT_EQ(base::read_file(dir / c.file).value_or(""), good);
    // Exactly two requests: the refused fetch did not retry by itself, and it left nothing behind
    // that would have spared the second one.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{path, path}));
    EXPECT_TRUE(fixture::partial_files(dir.path()).empty());
  }
}

// More bytes than the file's bound, without a length: refused as they come.
TEST(Download, BodyBeyondTheBoundIsRefusedAsItArrives) {
  NoProxy clean;
  const std::string path = "/config.json";
  // With no length announced there is nothing to refuse in advance, so the bound has to be applied
  // to the count of bytes received.
  fixture::LoopbackServer server({{path, fixture::Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                         std::string(200000, ' ') + "{}"}}});
  ASSERT_TRUE(server.ok());
  testenv::TempDir dir;
  ModelFileCheck check = model_file_check("config.json", fixture::ids::vocab_size);
  // Lowers the bound for this test alone, so that 200002 bytes are enough to cross it.
  check.size_limit = 100000;
  auto r = download_model_file(server.origin() + path, dir / "config.json", 0, 0, check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), "download " + server.origin() + path +
                                  ": more than the 100000 bytes a model file may have was sent");
  // An empty folder rules out the file, its temporary file and a kept ".bad" copy together.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A server that keeps a transfer alive without moving it on: a body or
// headers dripped a byte at a time never stall, but fall below the lowest
// rate; a redirect loop ends at the redirect limit. A chain of redirects
// within the limit is followed.
TEST(Download, DrippingAndLoopingServersEnd) {
  NoProxy clean;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string config = fixture::config_json({});
  // The target is a bare path, which the client resolves against the server it is already talking
  // to.
  auto redirect = [](const std::string& to) {
    return fixture::Answer{"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  };
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::map<std::string, fixture::Answer> answers;
    std::string expected; // "{}" is the address; empty: the file arrives
    size_t requests;
    // A low rate over a short stretch, for the drips only: on a loaded
    // machine the other answers may take longer than the stretch.
    bool short_rate_window = false;
  };
  // One byte every 20 ms is about 50 bytes a second, far below the rate of 1000 but never silent
  // long enough to count as a stall. The fourth value of an answer is how many bytes go out at
  // once before the dripping starts: the headers and ten bytes of body in the first case, none in
  // the second. The loop makes 11 requests, the first and the ten redirects allowed; the chain of
  // three redirects makes 4.
  const std::vector<Case> cases = {
      {"body dripped",
       {{"/config.json", {head + std::string(100000, ' '), false, milliseconds(20), head.size() + 10}}},
       "download {}: slower than 1000 bytes a second for 0.4 s",
       1,
       true},
      {"headers dripped",
       {{"/config.json", {head + std::string(100000, ' '), false, milliseconds(20), 0}}},
       "download {}: slower than 1000 bytes a second for 0.4 s",
       1,
       true},
      {"redirect loop",
       {{"/config.json", redirect("/config.json")}},
       "download {}: too many redirects (more than 10)",
       11},
      {"three redirects",
       {{"/config.json", redirect("/a")},
        {"/a", redirect("/b")},
        {"/b", redirect("/c")},
        {"/c", fixture::ok_answer(config)}},
       "",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::LoopbackServer server(c.answers);
    ASSERT_TRUE(server.ok());
    testenv::TempDir dir;
    const std::string address = server.origin() + "/config.json";
    auto r = [&] {
      using Value = std::optional<std::string>;
      // An empty optional unsets the variable, so the redirect cases run under the default rate
      // limits.
      testenv::ScopedEnv rate("TAVLIO_DOWNLOAD_LOWEST_RATE",
                              c.short_rate_window ? Value("1000") : std::nullopt);
      testenv::ScopedEnv window("TAVLIO_DOWNLOAD_RATE_SECONDS",
                                c.short_rate_window ? Value("0.4") : std::nullopt);
      return fetch(address, dir / "config.json");
    }();
    // Counted before the outcome is looked at, so it covers refused and successful cases alike.
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().line();
      EXPECT_EQ(base::read_file(dir / "config.json").value_or(""), config);
      continue;
    }
    ASSERT_FALSE(r);
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, address);
    EXPECT_EQ(r.error().line(), expected);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(Download, ConnectingTooLongIsAnError) {
  NoProxy clean;
  testenv::ScopedEnv limit("TAVLIO_DOWNLOAD_CONNECT_SECONDS", "0.5");
  // Offers an address where connecting never completes, so the connect limit ends the attempt and
  // not a refusal or the stall limit.
  fixture::Unanswered port;
  testenv::TempDir dir;
  const std::string address = port.origin() + "/config.json";
  auto r = fetch(address, dir / "config.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line(), "download " + address + ": no connection within 0.5 s");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What does not read at a file's name is kept as "NAME.bad" and the file is
// fetched again; a file that reads is not asked for.
TEST(Download, DamagedFilesInPlaceAreFetchedAgain) {
  NoProxy clean;
  const std::string weights = weights_bytes();
  const std::string base_path = "/openai/whisper-base/resolve/main/";
  // One server serves all the cases, so its request list keeps growing and each case compares
  // against the count taken before its own fetch.
  fixture::LoopbackServer server({{base_path + "model.safetensors", fixture::ok_answer(weights)},
                                  {base_path + "config.json", fixture::ok_answer(fixture::config_json({}))}});
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> place;
    bool fetched;
  };
  // The inner lambda copies the bytes, because it is called after this one has returned. Its
  // result is void, as the ASSERT macros require, so a failure there leaves only the lambda and
  // not the test.
  auto bytes = [](std::string b) {
    return [b](const fs::path& at) { ASSERT_TRUE(base::write_file(at, b)); };
  };
  // Weights short by ten bytes keep a whole header, so only a check of the data's extent finds the
  // damage. Opening a FIFO for reading waits for a writer, so a check that simply opened the name
  // would hang. The dangling link looks absent to anything that follows links, yet it still
  // occupies the name. The last case is the control: good weights cause no request and no ".bad"
  // file.
  const std::vector<Case> cases = {
      {"an HTML page", "model.safetensors", bytes("<html><body>Rate limited</body></html>"), true},
      {"weights cut short", "model.safetensors", bytes(weights.substr(0, weights.size() - 10)), true},
      {"empty configuration", "config.json", bytes(""), true},
      {"configuration of another kind", "config.json", bytes("{\"d_model\": 4}"), true},
      {"a FIFO", "model.safetensors", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       true},
      {"a folder", "config.json", [](const fs::path& at) { fs::create_directory(at); }, true},
      {"a dangling link", "config.json", [](const fs::path& at) { fs::create_symlink("gone.json", at); },
       true},
      {"good weights", "model.safetensors", bytes(weights), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const fs::path at = dir / c.file;
    c.place(at);
    // Taken before the fetch, which moves the entry away. For the FIFO, the folder and the link
    // there is no content, and the empty string stands in.
    const std::string before = base::read_regular_file(at).value_or("");
    // The type of the entry itself: a link counts as a link, not as its missing target.
    const fs::file_type kind = fs::symlink_status(at).type();
    const size_t asked = server.requests().size();
    auto r = fetch(server.origin() + base_path + c.file, at);
    ASSERT_TRUE(r) << r.error().line();
    EXPECT_EQ(server.requests().size(), asked + (c.fetched ? 1 : 0));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    // Nothing is expected to answer at this address, so success means that the file now in place
    // was accepted without a request.
    EXPECT_TRUE(fetch("http://127.0.0.1:1/unused", at)) << "now it reads";
    // += appends to the name itself, giving "config.json.bad"; the / operator would have made a
    // path inside it.
    const fs::path kept = fs::path(at) += ".bad";
    if (c.fetched) {
      // The old entry must be moved as it was: a FIFO stays a FIFO and a link stays a link.
      EXPECT_EQ(fs::symlink_status(kept).type(), kind);
      if (kind == fs::file_type::regular) {
        // The fallback "?" differs from the empty content of the empty configuration case, so a
        // failed read can't pass for a match.
        EXPECT_EQ(base::read_file(kept).value_or("?"), before);
      }
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
    }
    EXPECT_TRUE(fixture::partial_files(dir.path()).empty());
  }
}

// The worker ended by a signal while the weights arrive (how the editor
// cancels a captions job) leaves no temporary file.
TEST(Download, EndingSignalsMidwayRemoveThePartialFile) {
  testenv::TempDir dir;
  const std::string base_path = "/openai/whisper-base/resolve/main/";
  // A gigabyte announced, one mebibyte sent, then nothing.
  fixture::LoopbackServer server(
      {{base_path + "config.json", fixture::ok_answer(fixture::config_json({}))},
       {base_path + "tokenizer.json", fixture::ok_answer(fixture::tokenizer_json())},
       {base_path + "model.safetensors",
        {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(1 << 20, '\0'), true}}});
  ASSERT_TRUE(server.ok());
  // One second of silence at 16 kHz. The worker reads its sound before it prepares the model, so
  // without a readable file it would end before any download.
  ASSERT_TRUE(base::write_file(dir / "in.wav", fixture::wav_bytes(std::vector<float>(16000, 0.0f))));
  const fs::path folder = dir / "models" / "whisper-base";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Drops the worker's own settings and every proxy variable: "proxy=" is looked for anywhere in
    // the entry, which covers http_proxy, all_proxy and no_proxy alike. This does for the child
    // what NoProxy does inside the test process.
    if (v.rfind("TAVLIO_", 0) != 0 && v.find("proxy=") == std::string_view::npos &&
        v.find("PROXY=") == std::string_view::npos)
      env.emplace_back(v);
  }
  env.push_back("TAVLIO_MODELS=" + (dir / "models").string());
  env.push_back("TAVLIO_MODEL_HUB=" + server.origin());
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so env must not change from here until the last
  // spawn.
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = testenv::program("tavlio-stt").string();
  const std::string wav = (dir / "in.wav").string(), out = (dir / "c.json").string(),
                    err = (dir / "err.txt").string();

  // The rounds share one models folder: the tokenizer completed in the first is already in place
  // for the later ones, while the weights never complete and are asked for each time.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
    SCOPED_TRACE(strsignal(signal));
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(wav.c_str()),
                               const_cast<char*>("--out"), const_cast<char*>(out.c_str()), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The worker's stderr goes to a file, emptied each round, so that it can be shown if the
    // download never gets under way.
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Signals the test runner ignores are the defaults again in the worker.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A blocked signal stays blocked across exec, and the worker would then never receive it; the
    // empty mask rules that out.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the two sets given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);

    // Waits for the weights' temporary file to hold bytes.
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
    int status = 0;
    bool ended = false, midway = false;
    // Stops as soon as the worker ends by itself, so an early failure is reported at once instead
    // of after the whole time limit.
    while (!midway && !ended && std::chrono::steady_clock::now() < limit) {
      for (const fs::path& part : fixture::partial_files(folder)) {
        // The temporary file may vanish between the listing and the size query. The error code
        // avoids an exception, and it has to be tested as well, because a failed file_size returns
        // the largest value, which is also above 0.
        std::error_code ec;
        // Looks for "model." at the start of the name, so the temporary files of the configuration
        // and the tokenizer do not count.
        if (part.filename().string().rfind("model.", 0) == 0 && fs::file_size(part, ec) > 0 && !ec)
          midway = true;
      }
      // With WNOHANG the call returns 0 while the worker runs and its pid once it has ended. That
      // also reaps it, so after ended is true the pid must not be waited for or signalled again.
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(midway) << base::read_file(err).value_or("");
    ::kill(pid, signal);
    // Uses the same deadline as the wait above, so both together stay within the one limit.
    while (!ended && std::chrono::steady_clock::now() < limit) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A worker that outlives the signal is killed and reaped before the assertion below leaves the
    // test, so no process remains behind.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    // Ended by the signal itself, as without the clean-up.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(fixture::partial_files(folder).empty());
    // The name itself must stay free, or the next run would find an incomplete file there.
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    // Files that were completed before the signal are kept; only the unfinished one goes.
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  }
}

} // namespace
