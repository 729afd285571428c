#include "download.h"
#include "fileio.h"
#include "hub.h"
#include "model.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

using namespace tavlio_stt;
namespace fs = std::filesystem;

struct NoProxy {
  testenv::ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
      c{"all_proxy", std::nullopt}, d{"ALL_PROXY", std::nullopt}, e{"no_proxy", std::nullopt},
      f{"NO_PROXY", std::nullopt};
};

TEST(Download, FetchesWithProgressOrWithoutLength) {
  NoProxy clean;
  fixture::Hub hub;
  ASSERT_TRUE(hub.ok());
  const std::string body(100000, 'x');
  ASSERT_TRUE(base::write_file(hub.model_folder() / "model.safetensors", body));
  ASSERT_TRUE(base::write_file(hub.model_folder() / "tokenizer.json", "{}"));
  ASSERT_TRUE(base::write_file(hub.model_folder() / "tokenizer.json.nolength", ""));
  testenv::TempDir dir;
  const std::string base_address = hub.origin() + "/openai/whisper-base/resolve/main";

  testing::internal::CaptureStderr();
  auto ok = download_model_file(base_address + "/model.safetensors", dir / "model.safetensors", 0.01f, 0.3f);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error().line();
  EXPECT_EQ(base::read_file(dir / "model.safetensors").value_or(""), body);
  EXPECT_FALSE(fs::exists(dir / "model.part"));
  EXPECT_NE(err.find("progress 0.3"), std::string::npos) << err;
  EXPECT_EQ(err.find("progress 0.00"), std::string::npos) << err;
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 200);

  testing::internal::CaptureStderr();
  ok = download_model_file(base_address + "/tokenizer.json", dir / "tokenizer.json", 0.0f, 0.01f);
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error().line();
  EXPECT_EQ(base::read_file(dir / "tokenizer.json").value_or(""), "{}");
  EXPECT_EQ(err, "");

  // Anything at the destination, even a folder, is left alone.
  fs::create_directories(dir / "config.json");
  const std::string before = hub.requests();
  ASSERT_TRUE(download_model_file(base_address + "/config.json", dir / "config.json", 0, 0));
  EXPECT_EQ(hub.requests(), before);

  // A 404 writes nothing.
  auto missing = download_model_file(base_address + "/nothing.json", dir / "nothing.json", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(),
            "download " + base_address + "/nothing.json: The requested URL returned error: 404");
  EXPECT_FALSE(fs::exists(dir / "nothing.part"));
}

TEST(Download, UpperCaseProxyVariableIsHonoured) {
  NoProxy clean;
  fixture::Hub hub;
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(base::write_file(hub.model_folder() / "config.json", "{}"));
  testenv::TempDir dir;
  // The address names a host that does not exist: only the proxy can answer.
  const std::string address = "http://hub.invalid/openai/whisper-base/resolve/main/config.json";
  {
    testenv::ScopedEnv proxy("HTTP_PROXY", hub.origin());
    ASSERT_TRUE(download_model_file(address, dir / "config.json", 0, 0));
  }
  EXPECT_NE(hub.requests().find("GET " + address), std::string::npos) << hub.requests();
  testenv::ScopedEnv proxy("HTTP_PROXY", hub.origin());
  testenv::ScopedEnv bypass("NO_PROXY", "hub.invalid");
  auto direct = download_model_file(address, dir / "again.json", 0, 0);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "download " + address);
}

TEST(Download, ModelFolderPlaces) {
  NoProxy clean;
  {
    testenv::ScopedEnv models("TAVLIO_MODELS", "");
    EXPECT_EQ(models_dir(), fs::path(""));
  }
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
  testenv::ScopedEnv place("TAVLIO_MODELS", dir.path().string());
  testenv::ScopedEnv origin("TAVLIO_MODEL_HUB", hub.origin());
  ASSERT_TRUE(base::write_file(hub.model_folder("small") / "config.json", "{}"));
  ASSERT_TRUE(base::write_file(hub.model_folder("small") / "tokenizer.json", "{}"));
  ASSERT_TRUE(base::write_file(hub.model_folder("small") / "model.safetensors", "x"));
  testing::internal::CaptureStderr();
  auto folder = prepare_model("small");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(folder) << folder.error().line();
  EXPECT_EQ(*folder, dir / "whisper-small");
  EXPECT_TRUE(fs::exists(dir / "whisper-small" / "model.safetensors"));
  EXPECT_NE(hub.requests().find("GET /openai/whisper-small/resolve/main/tokenizer.json"), std::string::npos);
}

TEST(Download, ContentLengthValues) {
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_content_length("18446744073709551616"), 0u);
  EXPECT_EQ(parse_content_length("-1"), 0u);
  EXPECT_EQ(parse_content_length("12 3"), 0u);
  EXPECT_EQ(parse_content_length(""), 0u);
}

} // namespace
