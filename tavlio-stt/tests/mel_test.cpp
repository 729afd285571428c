/*
 * Checks the mel filterbank and the log-mel features against known values and a NumPy reference
 * run as a separate process. Both arrays are stored band by band: 201 frequency bins to a band in
 * the filters, feature_frames frames to a band in the features. The reference reads the very
 * samples computed here, so rounding in the sine cannot cause a difference.
 */
#include "fileio.h"
#include "fixture.h"
#include "mel.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace tavlio_stt;

TEST(Mel, SlaneyFilterbank) {
  const auto w = mel_filters(80);
  ASSERT_EQ(w.size(), 80u * 201u);
  // Band 0 has one weight, at 40 Hz; bin 200 (8 kHz) is in no band.
  EXPECT_EQ(w[0], 0.0f);
  // Band 0 spans about 0 to 74.5 Hz with its peak at 37.2: (74.5 − 40) / 37.2 × 2 / 74.5 ≈ 0.0249.
  // Bin 2, at 80 Hz, is already outside.
  EXPECT_FLOAT_EQ(w[1], 0.024862595f);
  for (size_t k = 2; k < 201; ++k)
    EXPECT_EQ(w[k], 0.0f) << k;
  for (size_t m = 0; m < 80; ++m)
    EXPECT_EQ(w[m * 201 + 200], 0.0f) << m;
}

TEST(Mel, SilenceIsFlat) {
  const auto f = log_mel(std::vector<float>(window_samples, 0.0f), mel_filters(80), 80);
  ASSERT_EQ(f.size(), 80u * feature_frames);
  // Whisper floors the power at 1e-10, whose log10 is −10, and scales it: (−10 + 4) / 4 = −1.5.
  for (float v : f)
    ASSERT_EQ(v, -1.5f);
}

TEST(Mel, SineMatchesNumpyReference) {
  // A 440 Hz tone for 2 s, then zeros up to 30 s.
  std::vector<float> samples(window_samples, 0.0f);
  for (size_t i = 0; i < 32000; ++i)
    samples[i] = 0.5f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 16000.0f);
  const auto ours = log_mel(samples, mel_filters(80), 80);

  testenv::TempDir dir;
  ASSERT_TRUE(base::write_file(
      dir / "x.f32", std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 4)));
  auto r =
      testenv::run({fixture::python(), (testenv::source_dir() / "tavlio-stt/tests/whisper_ref.py").string(),
                    "mel", "80", dir / "x.f32", dir / "mel.f32"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto bytes = base::read_file(dir / "mel.f32");
  ASSERT_TRUE(bytes);
  // Must hold before the memcpy, which would otherwise write past theirs.
  ASSERT_EQ(bytes->size(), ours.size() * 4);
  std::vector<float> theirs(ours.size());
  std::memcpy(theirs.data(), bytes->data(), bytes->size());
  float worst = 0;
  for (size_t i = 0; i < ours.size(); ++i)
    worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
  EXPECT_LT(worst, 2e-3f);
  // The tone's band is the loudest of its frame; the silent tail is clamped to g − 8.
  size_t loudest = 0;
  for (size_t m = 0; m < 80; ++m)
    if (ours[m * feature_frames + 50] > ours[loudest * feature_frames + 50]) loudest = m;
  EXPECT_EQ(loudest,
            size_t(std::max_element(theirs.begin(), theirs.end()) - theirs.begin()) / feature_frames);
  EXPECT_EQ(ours[10 * feature_frames + 2999], ours[40 * feature_frames + 2500]);
}

} // namespace
