#include "platform/capture/audio.h"
#include "platform/desktop/process.h"
#include "platform/media/sound_client.h"
#include "testenv.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace tavlio;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The value this process was started with, before anything of ours set one.
std::optional<std::string> started_with(const std::string& name) {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  return std::nullopt;
}

} // namespace

// A server that dies while a shared-memory ring buffer is being set up
// leaves the client library spinning forever, so no connection of ours
// takes shared memory; children see the variable as it was.
TEST(SoundClient, ConnectionsTakeNoSharedMemoryAndChildrenKeepTheirOwnSettings) {
  const std::string config = platform::sound_client_config();
  ASSERT_FALSE(config.empty());
  EXPECT_NE(config.find(".include /"), std::string::npos) << config;
  EXPECT_EQ(config.substr(config.rfind('\n', config.size() - 2) + 1), "enable-shm = no\n") << config;
  const char* named = std::getenv("PULSE_CLIENTCONFIG");
  ASSERT_NE(named, nullptr);
  std::ifstream in(named);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), config) << "the library reads what we wrote";

  testenv::Sound sound(/*debug_log=*/true);
  ASSERT_TRUE(sound.ok());
  const std::string before = sound.log();
  (void)platform::enumerate_microphones();
  const std::string after = sound.log().substr(before.size());
  EXPECT_GE(count(after, "Negotiated SHM: no"), 1u) << after;
  EXPECT_EQ(count(after, "Negotiated SHM: yes"), 0u) << after;
  EXPECT_EQ(count(after, "Enabling srbchannel"), 0u) << after;

  auto printed = platform::run_process({"sh", "-c", "printf %s \"${PULSE_CLIENTCONFIG-(unset)}\""});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->out, started_with("PULSE_CLIENTCONFIG").value_or("(unset)"));
}

// The user's own client.conf still holds: a server named only there is the
// one the program uses.
TEST(SoundClient, TheUsersClientConfigurationStillHolds) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound(/*debug_log=*/true);
  ASSERT_TRUE(sound.ok());
  ASSERT_EQ(testenv::run({"pactl", "load-module", "module-null-source", "source_name=desk_mic"}).status, 0);
  testenv::TempDir dir;
  {
    std::ofstream conf(dir / "client.conf");
    conf << "default-server = " << sound.server() << "\nautospawn = no\n";
  }
  testenv::TempDir empty;
  testenv::ProcessOptions options;
  options.env = {{"PULSE_CLIENTCONFIG", (dir / "client.conf").string()},
                 {"PULSE_SERVER", std::nullopt},
                 {"PULSE_RUNTIME_PATH", empty.path().string()},
                 {"XDG_RUNTIME_DIR", empty.path().string()}};
  const std::string before = sound.log();
  auto result = testenv::run({testenv::program("tavlio").string(), "monitors"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[desk_mic]"), std::string::npos) << result.out << result.err;
  const std::string after = sound.log().substr(before.size());
  EXPECT_GE(count(after, "Negotiated SHM: no"), 1u) << after;
  EXPECT_EQ(count(after, "Negotiated SHM: yes"), 0u) << after;
}
