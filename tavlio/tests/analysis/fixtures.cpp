#include "fixtures.h"

#include "model/meta.h"
#include "platform/media/encode.h"
#include "wav.h"

#include <gtest/gtest.h>

namespace analysis_test {

std::vector<uint8_t> flat(uint32_t width, uint32_t height, uint8_t grey) {
  std::vector<uint8_t> bgra(size_t(width) * height * 4, grey);
  for (size_t i = 3; i < bgra.size(); i += 4)
    bgra[i] = 255;
  return bgra;
}

namespace {

bool write_video(const fs::path& file, const VideoSpec& spec) {
  // A high rate keeps drawn text sharp enough to be read back.
  auto writer = tavlio::platform::open_video_writer(file, spec.width, spec.height, spec.fps, 8'000'000,
                                                    tavlio::platform::VideoInput::Bgra,
                                                    tavlio::platform::WithAudio::No);
  EXPECT_TRUE(writer) << writer.error().line();
  if (!writer) return false;
  const int64_t frame_100ns = 10'000'000 / spec.fps;
  for (uint32_t k = 0; k < spec.frames; ++k) {
    auto picture = spec.pictures ? spec.pictures(k) : flat(spec.width, spec.height, 128);
    auto written = writer->write_bgra(picture, int64_t(k) * frame_100ns, frame_100ns);
    EXPECT_TRUE(written) << written.error().line();
    if (!written) return false;
  }
  auto done = writer->finalize();
  EXPECT_TRUE(done) << done.error().line();
  return bool(done);
}

} // namespace

std::shared_ptr<const tavlio::Recording> make_recording(const fs::path& dir, const RecordingSpec& spec) {
  fs::create_directories(dir);
  tavlio::Meta meta;
  meta.app = "test";
  meta.width = spec.screen.width;
  meta.height = spec.screen.height;
  meta.fps = spec.screen.fps;
  meta.frames = spec.screen.frames;
  meta.fresh_frames = spec.screen.frames;
  meta.duration_us = spec.duration_us.value_or(int64_t(spec.screen.frames) * 1'000'000 / spec.screen.fps);
  if (!write_video(dir / "screen.mp4", spec.screen)) return nullptr;
  if (spec.camera) {
    if (!write_video(dir / "camera.mp4", *spec.camera)) return nullptr;
    meta.webcam = tavlio::WebcamTrack{"camera.mp4", spec.camera->width, spec.camera->height};
  }
  if (spec.mic) {
    auto format = tavlio::pcm16_format_block(1, 48000);
    auto wav = tavlio::WavWriter::create(dir / "mic.wav", format, 48000, 2);
    EXPECT_TRUE(wav);
    if (!wav) return nullptr;
    const uint64_t frames = uint64_t(std::max<int64_t>(meta.duration_us, 0)) * 48 / 1000;
    EXPECT_TRUE(wav->write_frames(std::vector<uint8_t>(frames * 2, 0)));
    EXPECT_TRUE(wav->finish(meta.duration_us * 10));
    meta.audio.push_back(tavlio::AudioTrack{"mic.wav", 48000, 1, frames});
  }
  EXPECT_TRUE(tavlio::save_meta(dir, meta));
  auto loaded = tavlio::load_recording(dir);
  EXPECT_TRUE(loaded) << loaded.error().line();
  if (!loaded) return nullptr;
  return std::make_shared<const tavlio::Recording>(std::move(*loaded));
}

} // namespace analysis_test
