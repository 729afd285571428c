/*
 * Checks the synthetic recording at two levels. The desktop pictures, the event script and the
 * sound tracks are tested straight from the functions that make them, while whole folders are
 * written, loaded and decoded again, so that the numbers in the meta data can be held against the
 * files. Pictures fresh from the generator are compared exactly; those that went through the video
 * file get a tolerance.
 */
#include "record/synth.h"

#include "codec.h"
#include "fileio.h"
#include "media/frames.h"
#include "media_fixtures.h"
#include "model/recording.h"
#include "wav.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace tavlio;
using media_test::near;
using media_test::pixel;
using media_test::Rgb;

namespace {
constexpr uint32_t W = kSynthWidth;

// 0x24344E gives {36, 52, 78}. Red is not masked, so the value must fit in 24 bits.
Rgb hex(uint32_t h) { return {int(h >> 16), int((h >> 8) & 0xff), int(h & 0xff)}; }

// How many pixels of a region differ between two pictures.
int changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int x0, int y0, int x1, int y1) {
  // The right and bottom bounds are exclusive. Alpha is not compared, since Rgb does not hold it,
  // and both pictures must be W pixels wide for the rows to be found.
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      n += !near(pixel(a, W, x, y), pixel(b, W, x, y), 0);
  return n;
}

template <typename K> int count(const std::vector<Event>& events) {
  return int(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.is<K>(); }));
}
} // namespace

TEST(Synth, WritesACompleteRecordingFolder) {
  testenv::TempDir dir;
  const auto folder = dir / "synth.tavlio";
  auto meta = write_synth_recording(folder, 1.0);
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_EQ(meta->app, "tavlio synth");
  EXPECT_EQ(meta->frames, 60u);
  EXPECT_EQ(meta->fresh_frames, 33u);
  EXPECT_EQ(meta->duration_us, 1'000'000);
  ASSERT_EQ(meta->audio.size(), 2u);
  // The two 48'000s are the rate and the length in frames, equal because the recording lasts one
  // second.
  EXPECT_EQ(meta->audio[0], (AudioTrack{"system.wav", 48'000, 2, 48'000}));
  EXPECT_EQ(meta->audio[1], (AudioTrack{"mic.wav", 48'000, 2, 48'000}));
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_TRUE(meta->complete);

  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order. Comparing the whole sorted list also catches a file
  // left behind that does not belong there.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"events.jsonl", "meta.json", "mic.wav", "screen.mp4", "system.wav"}));

  auto loaded = load_recording(folder);
  ASSERT_TRUE(loaded) << loaded.error().line();
  EXPECT_EQ(loaded->meta, *meta);
  // Only the arrow at 0 and the moves up to 992 ms are left for one second.
  EXPECT_EQ(loaded->events.size(), 1u + 125u);
  // Moves come every 8 ms: 0, 8, ... 992 makes 125, and the one due at 1000 ms falls on the end
  // and is left out. The position is copied from the event itself, so only its kind and time are
  // tested here.
  EXPECT_EQ(loaded->events.back(), Event(event::Move{992'000, loaded->events.back().as<event::Move>()->x,
                                                     loaded->events.back().as<event::Move>()->y}));

  const std::string video = (folder / "screen.mp4").string();
  auto v = media_test::probe_stream(video, "v:0");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], "1920");
  EXPECT_EQ(v["height"], "1080");
  EXPECT_EQ(v["avg_frame_rate"], "60/1");
  EXPECT_EQ(v["nb_read_frames"], "60");
  // The sound lives in the two WAV files, so the video file must have no audio stream.
  EXPECT_TRUE(media_test::probe_stream(video, "a:0").empty());

  auto source = FrameSource::open({{folder / "screen.mp4", 0}});
  ASSERT_TRUE(source);
  auto at = source->frame_at(0);
  ASSERT_TRUE(at && at->frame);
  const auto& frame = at->frame->bytes;
  struct Point {
    int x, y;
    uint32_t colour;
  } points[] = {{100, 100, 0x24344E},   {100, 1050, 0x181A20}, {800, 1055, 0x4678C8},
                {1100, 1055, 0xAA787D}, {800, 700, 0xFAFAFC},  {1000, 220, 0xE8EAF0},
                {1000, 430, 0xFFFFFF},  {1240, 320, 0x3C6EE6}, {450, 565, 0xD7DAE2}};
  // H.264 is lossy and yuv420p halves the colour resolution both ways, hence the tolerance of 10.
  for (auto p : points)
    EXPECT_TRUE(near(pixel(frame, W, p.x, p.y), hex(p.colour), 10)) << p.x << "," << p.y;
}

TEST(Synth, DesktopFollowsTheFrameNumber) {
  // At 60 frames a second frame 91 stands at about 1.52 s and is the last one before the typing
  // starts.
  auto f91 = synth_desktop(91), f92 = synth_desktop(92);
  EXPECT_EQ(changed(f91, synth_desktop(0), 400, 395, 1520, 455), 0) << "nothing typed yet";
  EXPECT_GT(changed(f91, f92, 412, 400, 440, 430), 20) << "frame 92 shows one character";
  // The first character stays left of x = 440; the rest of the text area must not move with it.
  EXPECT_EQ(changed(f91, f92, 440, 400, 1520, 520), 0);

  auto f276 = synth_desktop(276), f277 = synth_desktop(277);
  // The same point turns from blue to green within one frame, and exactly, since no video coding
  // comes between.
  EXPECT_TRUE(near(pixel(f276, W, 1230, 320), hex(0x3C6EE6), 0));
  EXPECT_TRUE(near(pixel(f277, W, 1230, 320), hex(0x28AA5A), 0));
  // All 86 characters by frame 276, the line broken after 48: the second line
  // (below the field) holds text, and nothing more is typed afterwards.
  EXPECT_GT(changed(f276, synth_desktop(0), 412, 480, 1500, 510), 100);
  EXPECT_EQ(changed(f276, synth_desktop(300), 400, 395, 1520, 520), 0);

  // The clock reads 09:00 for the first second and moves a minute a second.
  EXPECT_EQ(changed(synth_desktop(0), synth_desktop(59), 1800, 1036, 1920, 1080), 0);
  // Frame 3600 begins second 60, where the clock passes from 09:59 to 10:00, so the hour has to
  // carry as well.
  EXPECT_GT(changed(synth_desktop(3599), synth_desktop(3600), 1800, 1036, 1920, 1080), 0);
  EXPECT_EQ(changed(synth_desktop(3600), synth_desktop(3659), 1800, 1036, 1920, 1080), 0);
}

TEST(Synth, ScriptedEvents) {
  auto events = synth_events(8'000'000);
  // The kinds counted below add up to this total, 1000 + 4 + 4 + 86 + 1, so an event of another
  // kind would show.
  EXPECT_EQ(events.size(), 1095u);
  EXPECT_EQ(count<event::Move>(events), 1000);
  EXPECT_EQ(count<event::Cursor>(events), 4);
  EXPECT_EQ(count<event::Down>(events) + count<event::Up>(events), 4);
  EXPECT_EQ(count<event::Typing>(events), 86);
  EXPECT_EQ(count<event::Shortcut>(events), 1);
  for (size_t i = 1; i < events.size(); ++i)
    ASSERT_LE(events[i - 1].t(), events[i].t());
  // Equal times keep the table's order: the move, then the typing.
  auto at = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.t() == 1'560'000; });
  ASSERT_NE(at, events.end());
  EXPECT_TRUE(at->is<event::Move>());
  EXPECT_TRUE((at + 1)->is<event::Typing>());
  // The path: key points, smoothstep between them, still after the last.
  auto move_at = [&](int64_t t) {
    // Finds only a move at exactly t, so t must be a multiple of 8 ms; (-1, -1) says there was
    // none.
    for (auto& e : events)
      if (auto m = e.as<event::Move>(); m && m->t == t) return std::pair(m->x, m->y);
    return std::pair(-1, -1);
  };
  EXPECT_EQ(move_at(0), std::pair(1500, 800));
  EXPECT_EQ(move_at(600'000), std::pair(1100, 610)); // halfway: s = 0.5
  EXPECT_EQ(move_at(1'200'000), std::pair(700, 420));
  EXPECT_EQ(move_at(7'992'000), std::pair(400, 899));
  // With no length even the arrow at time 0 is left out.
  EXPECT_TRUE(synth_events(0).empty());
}

TEST(Synth, SoundTracks) {
  testenv::TempDir dir;
  ASSERT_EQ(*synth_system_wav(dir / "system.wav", 2.0), 96'000u);
  ASSERT_EQ(*synth_mic_wav(dir / "mic.wav", 5.0), 240'000u);
  auto system = WavFile::open(dir / "system.wav");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->rate, 48'000u);
  EXPECT_EQ(system->channels, 2u);
  std::vector<float> out;
  auto peak = [&](WavFile& f, double from, double to) {
    EXPECT_TRUE(f.read_frames(uint64_t(from * 48'000), uint64_t((to - from) * 48'000), out));
    float p = 0;
    // The samples alternate left and right, so a step of 2 goes frame by frame. Both channels must
    // be equal, which lets the left one's peak stand for both.
    for (size_t i = 0; i < out.size(); i += 2) {
      p = std::max(p, std::abs(out[i]));
      EXPECT_EQ(out[i], out[i + 1]);
    }
    return p;
  };
  // The tone sounds from 1.0 to 1.4 s. The silent ranges keep 10 ms away from it, so its exact
  // first and last samples do not matter.
  EXPECT_EQ(peak(*system, 0, 0.99), 0.0f);
  EXPECT_NEAR(peak(*system, 1.0, 1.4), 0.3f, 0.01f);
  EXPECT_EQ(peak(*system, 1.41, 2.0), 0.0f);
  auto mic = WavFile::open(dir / "mic.wav");
  ASSERT_TRUE(mic);
  EXPECT_GT(peak(*mic, 0, 0.5), 0.1f);
  EXPECT_EQ(peak(*mic, 2.21, 4.39), 0.0f); // the pause
}

TEST(Synth, BackdropReplacesTheDesktop) {
  testenv::TempDir dir;
  brennik_core::Image image{1920, 1080, std::vector<uint8_t>(1920 * 1080 * 4)};
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    size_t x = (i / 4) % 1920;
    // The halves are {200, 90, 30} and {20, 90, 180}. Red and blue differ in each, so a mix-up
    // between this RGBA image and the BGRA video frames would show.
    image.rgba[i] = x < 960 ? 200 : 20;
    image.rgba[i + 1] = 90;
    image.rgba[i + 2] = x < 960 ? 30 : 180;
    image.rgba[i + 3] = 255;
  }
  ASSERT_TRUE(base::write_file(dir / "backdrop.png", *brennik_core::encode_png(image)));
  // Must stay set while the recording is written, and is undone at the end of the test.
  testenv::ScopedEnv backdrop("TAVLIO_SYNTH_BACKDROP", (dir / "backdrop.png").string());
  auto meta = write_synth_recording(dir / "b.tavlio", 0.1);
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_EQ(meta->frames, 6u);
  EXPECT_EQ(meta->fresh_frames, 3u); // copies made at frames 0, 2 and 4
  auto decoder = platform::Decoder::open(dir / "b.tavlio" / "screen.mp4");
  ASSERT_TRUE(decoder);
  // Only frames 0, 2 and 4 are fresh, yet the repeats at 1, 3 and 5 must show the backdrop too.
  for (int i = 0; i < 6; ++i) {
    auto frame = decoder->next_frame();
    ASSERT_TRUE(frame && *frame) << i;
    EXPECT_TRUE(near(pixel((*frame)->bytes, W, 300, 500), {200, 90, 30}, 8)) << i;
    EXPECT_TRUE(near(pixel((*frame)->bytes, W, 1500, 500), {20, 90, 180}, 8)) << i;
  }
  // The end of the video is a successful result without a frame, which keeps it apart from a
  // decoding error.
  EXPECT_FALSE(*decoder->next_frame());
}

TEST(Synth, FailsWhereTheFolderCannotBeMade) {
  testenv::TempDir dir;
  // A plain file stands where the parent folder would have to be, so making the folder fails
  // whatever rights the user has.
  ASSERT_TRUE(base::write_file(dir / "file", "x"));
  auto meta = write_synth_recording(dir / "file" / "synth.tavlio", 1.0);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "create " + (dir / "file" / "synth.tavlio").string());
}
