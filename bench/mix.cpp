// Mixer and noise removal over long two-track recordings: seconds of sound
// processed per second of wall time, and peak memory at two lengths (it must
// not grow with the length). Each stage runs in a child process of its own so
// that its peak memory is its own.
//
//   bench_mix [minutes=60] [folder=/tmp/bench-mix]
#include "media/mix.h"
#include "media/denoise.h"
#include "platform/media/suppressor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavlio;
namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A 16-bit 48 kHz track: a tone in phrases over noise, written a second at a time.
void write_track(const fs::path& path, uint16_t channels, uint64_t seconds, double tone) {
  auto writer = WavWriter::create(path, pcm16_format_block(channels, 48000), 48000, channels * 2).value();
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  std::vector<int16_t> second(48000 * channels);
  for (uint64_t s = 0; s < seconds; ++s) {
    for (uint64_t i = 0; i < 48000; ++i) {
      double t = double(s) + double(i) / 48000;
      double voice = std::fmod(t, 4.0) < 2.5 ? 6000 * std::sin(2 * M_PI * tone * t) : 0;
      for (uint16_t c = 0; c < channels; ++c)
        second[i * channels + c] = int16_t(voice + noise(random));
    }
    if (!writer.write_frames(std::span(reinterpret_cast<const uint8_t*>(second.data()), second.size() * 2)))
      std::abort();
  }
  writer.finish(int64_t(seconds) * 10'000'000).value();
}

Recording make_recording(const fs::path& dir, uint64_t seconds) {
  Recording r;
  r.dir = dir;
  r.meta.duration_us = int64_t(seconds) * 1'000'000;
  r.meta.audio = {AudioTrack{"system.wav", 48000, 2, seconds * 48000},
                  AudioTrack{"mic.wav", 48000, 1, seconds * 48000}};
  return r;
}

struct Run {
  double seconds = 0;     // wall time
  double cpu_seconds = 0; // user and system time of the child (fair on a busy machine)
  long peak_kib = 0;      // peak resident memory of the child
};

// Runs `work` in a child and returns its wall time and peak memory.
Run in_child(const std::function<void()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    double t0 = now();
    work();
    Run run{now() - t0, 0, 0};
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    run.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_kib = usage.ru_maxrss;
    if (write(pipe_fds[1], &run, sizeof run) != sizeof run) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  Run run;
  if (read(pipe_fds[0], &run, sizeof run) != sizeof run) std::fprintf(stderr, "child failed\n");
  close(pipe_fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return run;
}

void mix_everything(const Recording& recording, uint64_t seconds) {
  Edit edit;
  // A typical edit: a cut, a sped-up part, and a click every few seconds.
  int64_t d = int64_t(seconds) * 1'000'000;
  edit.cuts = {Span{d / 10, d / 10 + 5'000'000}};
  edit.speeds = {SpeedRange{Span{d / 2, d / 2 + 60'000'000}, 2.0f}};
  TimeMap map = build_time_map(edit, d);
  std::vector<int64_t> clicks;
  for (int64_t t = 0; t < d; t += 3'000'000)
    clicks.push_back(t);
  Mixer mixer = Mixer::create(recording, edit, map, clicks);
  // Blocks of 1,024 frames, as the export's AAC encoder asks for them.
  std::vector<float> block(2 * 1024);
  double sum = 0;
  for (uint64_t s = 0; s < mixer.total(); s += 1024) {
    mixer.mix(s, block);
    sum += block[0];
  }
  if (sum == 12345.678) std::puts("");
}

void read_everything(const Recording& recording) {
  Edit edit;
  auto tracks = open_tracks(recording, edit);
  std::vector<float> block;
  for (auto& track : tracks)
    for (uint64_t s = 0; s < track.wav.frames; s += 1024)
      (void)track.wav.read_48k(s, 1024, block);
}

void suppress_in_memory(uint64_t seconds) {
  auto suppressor = platform::create_noise_suppressor().value();
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  float in[platform::kSuppressorFrame], out[platform::kSuppressorFrame];
  for (float& v : in)
    v = noise(random);
  for (uint64_t f = 0; f < seconds * 100; ++f)
    suppressor->process(in, out);
}

void report(uint64_t seconds, const fs::path& dir) {
  fs::create_directories(dir);
  std::printf("\n%llu s of sound: system.wav 48 kHz stereo 16-bit, mic.wav 48 kHz mono 16-bit\n",
              (unsigned long long)seconds);
  write_track(dir / "system.wav", 2, seconds, 440);
  write_track(dir / "mic.wav", 1, seconds, 180);
  Recording recording = make_recording(dir, seconds);
  double s = double(seconds);

  Run read = in_child([&] { read_everything(recording); });
  Run mix = in_child([&] { mix_everything(recording, seconds); });
  Run levels = in_child([&] {
    Edit edit;
    auto tracks = open_tracks(recording, edit);
    auto l = mix_levels(tracks);
    if (l.empty()) std::puts("no levels");
  });
  Run suppress = in_child([&] { suppress_in_memory(seconds); });
  fs::remove(dir / "mic-clean.wav");
  Run denoise = in_child([&] {
    auto r = denoise_mic(recording, [](float) { return true; });
    if (!r || !r->has_value()) std::puts("denoise failed");
  });

  std::printf("  %-34s %12s %12s %14s %10s\n", "stage", "x real time", "per CPU s", "reference", "peak MiB");
  auto line = [&](const char* stage, const Run& run, const char* reference) {
    std::printf("  %-34s %12.0f %12.0f %14s %10.1f\n", stage, s / run.seconds, s / run.cpu_seconds, reference,
                run.peak_kib / 1024.0);
  };
  line("mix (1,024-frame blocks)", mix, "goal > 500");
  line("  reading both tracks alone", read, "");
  line("level envelope (mix_levels)", levels, "");
  line("noise removal (denoise_mic)", denoise, "goal > 50");
  line("  suppressor alone, in memory", suppress, "");
  fs::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
  uint64_t minutes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
  fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/bench-mix");
  // Peak memory must be the same at a tenth of the length.
  report(std::max<uint64_t>(minutes * 6, 1), dir);
  report(minutes * 60, dir);
  return 0;
}
