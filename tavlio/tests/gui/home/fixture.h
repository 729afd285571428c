// A small library and home state for the home screen's tests: recording
// folders holding only their "meta.json", fixed devices, and a thumbnail
// cache whose loader is the test itself.
#pragma once

#include "fileio.h"
#include "gui/home/home.h"
#include "model/meta.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tavlio::gui::testing {

inline std::string meta_text(int64_t duration_us, bool complete = true, uint32_t width = 1920,
                             uint32_t height = 1080) {
  Meta meta;
  meta.app = "test";
  meta.width = width;
  meta.height = height;
  meta.fps = 60;
  meta.duration_us = duration_us;
  meta.complete = complete;
  return serialize_meta(meta);
}

// A recording folder whose "meta.json" was last changed `hours_ago`.
inline std::filesystem::path make_recording(const std::filesystem::path& library, const std::string& name,
                                            double hours_ago, int64_t duration_us = 83'000'000,
                                            bool complete = true) {
  const auto folder = library / (name + ".tavlio");
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(base::write_file(folder / "meta.json", meta_text(duration_us, complete)));
  const auto when =
      std::chrono::system_clock::now() - std::chrono::duration<double, std::ratio<3600>>(hours_ago);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)},
                       {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)}};
  utimensat(AT_FDCWD, (folder / "meta.json").c_str(), times, 0);
  return folder;
}

inline DeviceLists fake_devices() {
  DeviceLists d;
  d.monitors = {MonitorChoice{"HDMI-1", {0, 0}, {1920, 1080}},
                MonitorChoice{"DP-2", {1920, 0}, {2560, 1440}}};
  d.microphones = {platform::AudioDevice{"alsa_input.usb", "USB Microphone"}};
  d.cameras = {"Integrated Camera"};
  return d;
}

// The home state over `library`, with the test holding the loader's ends.
struct HomeFixture {
  explicit HomeFixture(const std::filesystem::path& library, MakeCardTexture make = memory_card_texture) {
    settings.library = library;
    auto [req_tx, req_rx] = make_queue<std::filesystem::path>();
    auto [res_tx, res_rx] = make_queue<ThumbnailResult>();
    home.thumbnails = ThumbnailCache(std::move(req_tx), std::move(res_rx), std::move(make));
    requests = std::move(req_rx);
    results = std::move(res_tx);
    home.devices = fake_devices;
    refresh_home(home, settings);
  }
  // Answers every request waiting so far with a picture made by `paint`.
  template <typename F> void answer(F&& paint) {
    while (auto path = requests.try_receive())
      results.send(ThumbnailResult{*path, paint(*path)});
  }
  Settings settings;
  HomeState home;
  QueueReceiver<std::filesystem::path> requests;
  QueueSender<ThumbnailResult> results;
  std::optional<std::string> whats_new;
};

} // namespace tavlio::gui::testing
