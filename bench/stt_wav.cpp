// The speech worker's WAV input: a long 48 kHz stereo file read in blocks and
// turned into 16 kHz mono, beside the same conversion of the whole file held
// in memory (read whole, decoded, then resampled). Each way runs in a child
// process of its own so that its peak memory is its own; the floor is the
// 16 kHz signal itself (4 bytes a sample).
//   bench_stt_wav [MINUTES]   (default 60)
#include "fileio.h"
// The worker's own reader: the main program has a "wav.h" of its own.
#include "../tavlio-stt/src/wav_input.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavlio_stt;
namespace fs = std::filesystem;

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s += char(v >> (8 * i));
}

// 48 kHz stereo 16-bit noise, written a megabyte at a time.
void write_wav(const fs::path& path, uint64_t frames) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  const uint64_t data = frames * 4;
  std::string head = "RIFF";
  put32(head, uint32_t(std::min<uint64_t>(data + 36, 0xFFFFFFFF)));
  head += "WAVEfmt ";
  put32(head, 16);
  head += std::string("\x01\x00\x02\x00", 4);
  put32(head, 48000);
  put32(head, 48000 * 4);
  head += std::string("\x04\x00\x10\x00", 4);
  head += "data";
  put32(head, uint32_t(std::min<uint64_t>(data, 0xFFFFFFFF)));
  std::fwrite(head.data(), 1, head.size(), f);
  std::string block(1 << 20, '\0');
  uint32_t x = 1;
  for (char& c : block) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  for (uint64_t done = 0; done < data; done += block.size())
    std::fwrite(block.data(), 1, size_t(std::min<uint64_t>(block.size(), data - done)), f);
  std::fclose(f);
}

// Runs `work` in a child and prints its time and peak memory.
void measure(const char* name, const std::function<size_t()>& work) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const auto start = std::chrono::steady_clock::now();
    const size_t samples = work();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("{:<34} {:>7.2f} s  peak {:>7.0f} MB  ({} samples at 16 kHz: {:.0f} MB)\n", name, took,
               double(usage.ru_maxrss) * 1024 / 1e6, samples, double(samples) * 4 / 1e6);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  const fs::path path = fs::temp_directory_path() / fmt::format("bench_stt_wav_{}.wav", getpid());
  write_wav(path, uint64_t(minutes * 60 * 48000));
  fmt::print("{:.0f} min of 48 kHz stereo 16-bit: {:.0f} MB\n", minutes, double(fs::file_size(path)) / 1e6);
  measure("read in blocks (ours)", [&] { return read_wav_16k(path).value().size(); });
  measure("read whole, then resample (ref.)", [&] {
    const std::string bytes = base::read_file(path).value();
    WavSignal wav = read_wav(bytes).value();
    return resample_16k(std::move(wav.samples), wav.sample_rate).size();
  });
  fs::remove(path);
}
