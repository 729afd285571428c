// The sound preview on a private PulseAudio null sink (what plays is heard
// on the sink's monitor), where it starts on the edited timeline, and the
// waveform loader.
#include "compose/scene.h"
#include "gui/editor/logic/player.h"
#include "testenv.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 32-bit float stereo WAV file of a 440 Hz tone at 0.5.
void write_tone(const fs::path& path, double seconds) {
  const uint64_t frames = uint64_t(seconds * 48000);
  std::vector<float> samples(2 * frames);
  for (uint64_t i = 0; i < frames; ++i)
    samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / 48000));
  std::vector<uint8_t> format(16);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      format[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, 3, 2), put(2, 2, 2), put(4, 48000, 4), put(8, 48000 * 8, 4), put(12, 8, 2), put(14, 32, 2);
  auto writer = WavWriter::create(path, format, 48000, 8);
  ASSERT_TRUE(writer) << writer.error().line();
  std::vector<uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  ASSERT_TRUE(writer->write_frames(bytes));
  ASSERT_TRUE(writer->finish(int64_t(seconds * 1e7)));
}

// A recording of `seconds` with the given sound files and clicks, and no
// video (the sound needs none).
std::shared_ptr<const Recording> sound_recording(const fs::path& dir, double seconds,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<int64_t>& clicks = {}) {
  auto r = std::make_shared<Recording>();
  r->dir = dir;
  r->meta.width = 640, r->meta.height = 360;
  r->meta.duration_us = int64_t(seconds * 1e6);
  for (const std::string& f : files)
    r->meta.audio.push_back(AudioTrack{f, 48000, 2, uint64_t(seconds * 48000)});
  for (int64_t t : clicks) {
    r->events.push_back(event::Move{t - 1000, 100, 100});
    r->events.push_back(event::Down{t, 100, 100, MouseButton::Left});
    r->events.push_back(event::Up{t + 50'000, 100, 100, MouseButton::Left});
  }
  return r;
}

Scene scene_of(const std::shared_ptr<const Recording>& recording, const Edit& edit) {
  return Scene::build(recording, edit, 360, 30);
}

// Where playback starts for a source time over hand-made time pieces.
int64_t position(const TimeMap& map, int64_t source) {
  testenv::TempDir dir;
  Scene scene;
  scene.time_map = map;
  return start_sound(sound_recording(dir.path(), 5.0, {}), Edit{}, &scene, source).output;
}

TEST(SoundPreview, OutputPositionOverTimePieces) {
  // [0, 1 s) at normal speed, a cut, then [2 s, 4 s) at twice the speed.
  const TimeMap map{
      {TimePiece{0, 1'000'000, 0, 1.0f}, TimePiece{2'000'000, 4'000'000, 1'000'000, 2.0f}}, 2'000'000, true};
  struct Case {
    int64_t source, output;
  };
  for (Case c :
       {Case{0, 0}, Case{500'000, 500'000}, Case{999'999, 999'999}, Case{1'500'000, 1'000'000},
        Case{3'000'000, 1'500'000}, Case{3'000'001, 1'500'000}, Case{4'000'000, 1'999'999}, Case{-5, 0}})
    EXPECT_EQ(position(map, c.source), c.output) << c.source;
  EXPECT_EQ(position(TimeMap{}, 10), -1) << "no pieces: the duration less one";
}

TEST(SoundPreview, StartsOnTheEditedTimelineAtItsFrame) {
  testenv::TempDir dir;
  write_tone(dir / "system.wav", 3.0);
  auto recording = sound_recording(dir.path(), 3.0, {"system.wav"});
  Edit edit;
  edit.cuts = {Span{500'000, 1'000'000}};
  Scene scene = scene_of(recording, edit);
  // 2.0 s of source is 1.5 s of output after the half-second cut.
  SoundStart start = start_sound(recording, edit, &scene, 2'000'000);
  EXPECT_EQ(start.output, 1'500'000);
  EXPECT_EQ(start.frame, 72'000u);
  ASSERT_TRUE(start.audio);
  start.audio->stop();
  EXPECT_TRUE(start.audio->finished());

  SoundStart nothing = start_sound(recording, edit, nullptr, 2'000'000);
  EXPECT_EQ(nothing.output, 0) << "without a scene playback starts at 0";
  EXPECT_FALSE(nothing.audio);
}

TEST(SoundPreview, WhatThereIsToHear) {
  testenv::TempDir dir;
  write_tone(dir / "system.wav", 1.0);
  Edit clicks_on;
  clicks_on.cursor.click_sound = true;
  Edit clicks_off = clicks_on;
  clicks_off.cursor.click_sound = false;
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<int64_t> clicks;
    const Edit& edit;
    bool plays;
  };
  const Case cases[] = {
      {"the computer sound without its missing microphone", {"mic.wav", "system.wav"}, {}, clicks_off, true},
      {"no track, no click", {}, {}, clicks_on, false},
      {"a missing track only", {"mic.wav"}, {}, clicks_on, false},
      {"clicks with click sounds on", {}, {300'000}, clicks_on, true},
      {"clicks with click sounds off", {}, {300'000}, clicks_off, false},
  };
  for (const Case& c : cases) {
    auto recording = sound_recording(dir.path(), 1.0, c.files, c.clicks);
    Scene scene = scene_of(recording, c.edit);
    SoundStart start = start_sound(recording, c.edit, &scene, 0);
    EXPECT_EQ(start.audio.has_value(), c.plays) << c.what;
  }
}

TEST(SoundPreview, PlaysOnTheDefaultSinkAndStopsAtOnceWhenDropped) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  write_tone(dir / "system.wav", 10.0);
  auto recording = sound_recording(dir.path(), 10.0, {"system.wav"});
  Edit edit;
  Scene scene = scene_of(recording, edit);

  testenv::SinkMonitor monitor(dir / "monitor.raw");
  ASSERT_GT(monitor.size(), 0u);
  std::optional<SoundStart> start = start_sound(recording, edit, &scene, 0);
  ASSERT_TRUE(start->audio);
  // Counted in the sink's time, not the machine's: the tone is heard, then
  // 0.7 s of the sink go by after the preview is dropped.
  EXPECT_TRUE(testenv::wait_until([&] { return testenv::loud_blocks(monitor.heard(), 0.05) > 20; }))
      << "the tone was not heard on the sink's monitor";
  start.reset(); // as closing the editor while playing
  const std::vector<float> at_drop = monitor.heard();
  const size_t dropped_at = at_drop.size();
  EXPECT_TRUE(testenv::wait_until([&] { return monitor.heard().size() >= dropped_at + 2 * 48000 * 7 / 10; }));
  auto heard = monitor.stop();
  const size_t loud = testenv::loud_blocks(heard, 0.05);
  EXPECT_GT(loud, 20u) << "the tone was not heard on the sink's monitor";
  // Once dropped, at most what the sink and its monitor still held is heard
  // (however long the drop itself took).
  EXPECT_LT(loud, testenv::loud_blocks(at_drop, 0.05) + 150u)
      << "the sound went on after the preview was dropped";
  // The last 300 ms on the monitor are silent.
  ASSERT_GT(heard.size(), size_t(2 * 48000 * 3 / 10));
  std::vector<float> tail(heard.end() - 2 * 48000 * 3 / 10, heard.end());
  EXPECT_EQ(testenv::loud_blocks(tail, 0.05), 0u);
}

TEST(WaveformLoader, OneLevelPer10MsOfTheTracksWithTheirGains) {
  testenv::TempDir dir;
  write_tone(dir / "system.wav", 1.0);
  auto recording = sound_recording(dir.path(), 1.0, {"system.wav"});
  auto slot = std::make_shared<WaveformSlot>();
  Edit edit;
  edit.system_gain = 1.0f;
  {
    base::Task<void> loader = start_waveform_loader(edit, recording, slot);
    ASSERT_TRUE(loader.join());
  }
  auto levels = slot->peek();
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 100u);
  EXPECT_NEAR((*levels)[50], 0.5 / std::sqrt(2.0), 0.01) << "the tone's RMS";

  Edit silent = edit;
  silent.system_gain = 0.0f; // the only track is left out
  WaveformSlot empty;
  run_waveform_loader(silent, recording, empty);
  EXPECT_FALSE(empty.peek());

  base::TaskControl cancelled;
  cancelled.cancel();
  WaveformSlot stopped;
  run_waveform_loader(edit, recording, stopped, &cancelled);
  EXPECT_FALSE(stopped.peek()) << "a cancelled loader stores nothing";
}

TEST(WaveformLoader, TheCleanedMicrophoneIsMeasuredWhenNoiseRemovalIsOn) {
  testenv::TempDir dir;
  write_tone(dir / "mic.wav", 1.0);
  // A quiet cleaned copy beside it.
  {
    std::vector<uint8_t> format(16);
    auto put = [&](size_t at, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i)
        format[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, 3, 2), put(2, 2, 2), put(4, 48000, 4), put(8, 48000 * 8, 4), put(12, 8, 2), put(14, 32, 2);
    auto writer = WavWriter::create(dir / "mic-clean.wav", format, 48000, 8);
    ASSERT_TRUE(writer);
    std::vector<uint8_t> zeros(48000 * 8, 0);
    ASSERT_TRUE(writer->write_frames(zeros));
    ASSERT_TRUE(writer->finish(10'000'000));
  }
  auto recording = sound_recording(dir.path(), 1.0, {"mic.wav"});
  for (bool denoise : {false, true}) {
    Edit edit;
    edit.denoise = denoise;
    WaveformSlot slot;
    run_waveform_loader(edit, recording, slot);
    auto levels = slot.peek();
    ASSERT_TRUE(levels);
    EXPECT_EQ((*levels)[50] < 0.01f, denoise) << denoise;
  }
}

} // namespace
} // namespace tavlio::gui
