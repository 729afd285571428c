// Which packaged noise suppressor removes more steady noise: both run on the
// same noisy speech (espeak-ng when it is installed, else a synthetic vowel
// babble) with white or fan noise 12 dB under the speech.
#include "platform/media/suppressor.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using tavlio::platform::kSuppressorFrame;
using tavlio::platform::SuppressorKind;

namespace {

constexpr int kRate = 48000;

// Speech from espeak-ng at 48 kHz, 16-bit scale; empty when the tools are missing.
std::vector<float> espeak_speech() {
  const char* command = "espeak-ng --stdout 'The quick brown fox jumps over the lazy dog. "
                        "Recording the screen with sound is easy. Every edit is kept beside the files.' "
                        "2>/dev/null | sox -t wav - -t raw -r 48000 -e signed -b 16 -c 1 - 2>/dev/null";
  std::vector<float> out;
  FILE* pipe = popen(command, "r");
  if (!pipe) return out;
  short buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, sizeof(short), 4096, pipe)) > 0)
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(buffer[i]);
  pclose(pipe);
  return out;
}

// A vowel-like babble: a 140 Hz pulse train shaped by two formants, in
// syllables of 200 ms, 1.5 s phrases with 1 s pauses.
std::vector<float> synthetic_speech(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / kRate;
    double phrase = std::fmod(t, 2.5);
    if (phrase >= 1.5) continue;
    double syllable = std::sin(M_PI * std::fmod(phrase, 0.2) / 0.2);
    double value = 0;
    for (int h = 1; h <= 25; ++h) {
      double f = 140.0 * h;
      double formant = std::exp(-std::pow((f - 700) / 250, 2)) +
                       0.6 * std::exp(-std::pow((f - 1200) / 300, 2)) +
                       0.2 * std::exp(-std::pow((f - 2500) / 400, 2));
      value += formant * std::sin(2 * M_PI * f * t);
    }
    out[i] = float(value * syllable * 6000);
  }
  return out;
}

double power(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i)
    sum += double(x[i]) * x[i];
  return to > from ? sum / double(to - from) : 0;
}

double db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-12)); }

struct Figures {
  double noise_db;                         // change of the level in pauses (more negative is better)
  double speech_db;                        // change of the level in speech
  double voice_in_speech, voice_in_pauses; // share of frames with a voice probability above 0.9
};

Figures measure(SuppressorKind kind, const std::vector<float>& clean, const std::vector<float>& noisy) {
  auto suppressor = tavlio::platform::create_noise_suppressor(kind);
  if (!suppressor) {
    std::fprintf(stderr, "%s\n", suppressor.error().line().c_str());
    return {};
  }
  std::vector<float> out(noisy.size());
  std::vector<float> voice(noisy.size() / kSuppressorFrame);
  for (std::size_t f = 0; f < voice.size(); ++f)
    voice[f] = (*suppressor)->process(&noisy[f * kSuppressorFrame], &out[f * kSuppressorFrame]);
  // Frames of clean speech far below its peak are pauses; the first second is
  // left out while the suppressors learn the noise.
  double peak = 0;
  for (std::size_t f = 0; f < voice.size(); ++f)
    peak = std::max(peak, power(clean, f * kSuppressorFrame, (f + 1) * kSuppressorFrame));
  double in_noise = 0, out_noise = 0, in_speech = 0, out_speech = 0, v_speech = 0, v_noise = 0;
  int n_noise = 0, n_speech = 0;
  for (std::size_t f = 100; f < voice.size(); ++f) {
    std::size_t a = f * kSuppressorFrame, b = a + kSuppressorFrame;
    double c = power(clean, a, b);
    if (c < peak * 1e-5) {
      in_noise += power(noisy, a, b), out_noise += power(out, a, b), v_noise += voice[f] > 0.9f, ++n_noise;
    } else if (c > peak * 1e-2) {
      in_speech += power(noisy, a, b), out_speech += power(out, a, b), v_speech += voice[f] > 0.9f,
          ++n_speech;
    }
  }
  return {db(out_noise / in_noise), db(out_speech / in_speech), v_speech / std::max(n_speech, 1),
          v_noise / std::max(n_noise, 1)};
}

enum class Noise { White, Fan };

void report(const char* signal, const std::vector<float>& speech, Noise noise) {
  // One second of noise first, speech, one more second of noise.
  std::vector<float> clean(kRate, 0.0f);
  clean.insert(clean.end(), speech.begin(), speech.end());
  clean.resize(clean.size() + kRate, 0.0f);
  double speech_power = 0;
  int frames = 0;
  for (std::size_t a = 0; a + kSuppressorFrame <= clean.size(); a += kSuppressorFrame) {
    double p = power(clean, a, a + kSuppressorFrame);
    if (p > 0) speech_power += p, ++frames;
  }
  speech_power /= std::max(frames, 1);
  double noise_sigma = std::sqrt(speech_power / std::pow(10.0, 12.0 / 10));
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, float(noise_sigma));
  std::vector<float> noisy(clean.size());
  // A fan: white noise through a one-pole low-pass (about 300 Hz) and a
  // 100 Hz hum, scaled to the same level as the white noise.
  std::vector<float> n(clean.size());
  double low = 0, sum = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    float white = gauss(random);
    if (noise == Noise::White) {
      n[i] = white;
      continue;
    }
    low += 0.04 * (white - low);
    n[i] = float(low + 0.05 * noise_sigma * std::sin(2 * M_PI * 100 * double(i) / kRate));
    sum += double(n[i]) * n[i];
  }
  double scale = noise == Noise::White ? 1.0 : noise_sigma / std::sqrt(sum / double(n.size()));
  for (std::size_t i = 0; i < clean.size(); ++i)
    noisy[i] = clean[i] + float(n[i] * scale);

  std::printf("%s (%.1f s) with %s 12 dB under the speech\n", signal, double(clean.size()) / kRate,
              noise == Noise::White ? "white noise" : "fan noise");
  std::printf("  %-8s %12s %12s %16s %16s\n", "", "noise dB", "speech dB", "voice>0.9 speech",
              "voice>0.9 pauses");
  for (auto [kind, name] :
       {std::pair{SuppressorKind::WebRtc, "webrtc"}, std::pair{SuppressorKind::Speex, "speex"}}) {
    Figures f = measure(kind, clean, noisy);
    std::printf("  %-8s %12.1f %12.1f %16.2f %16.2f\n", name, f.noise_db, f.speech_db, f.voice_in_speech,
                f.voice_in_pauses);
  }
}

} // namespace

int main() {
  auto speech = espeak_speech();
  if (speech.empty())
    std::printf("espeak-ng or sox missing: speech skipped\n");
  else
    for (Noise noise : {Noise::White, Noise::Fan})
      report("espeak-ng speech", speech, noise);
  auto vowels = synthetic_speech(10);
  for (Noise noise : {Noise::White, Noise::Fan})
    report("synthetic vowels", vowels, noise);
  return 0;
}
