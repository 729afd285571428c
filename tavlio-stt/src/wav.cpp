/*
 * Decodes a whole WAV file held in memory to mono floats and converts such samples to 16 kHz. The
 * reader walks the chunks up to the sample data, then uses the format fields met on the way to
 * size the frames, decode each channel and average them. Resampling is a separate step that needs
 * just samples and their rate, and neither step keeps state between calls.
 */
#include "wav.h"

#include <algorithm>
#include <cstring>

namespace tavlio_stt {

namespace {

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// p.
uint16_t u16_at(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32_at(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint16_t format_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;

} // namespace

base::Result<WavSignal> read_wav(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return base::fail("not a WAV file");
  if (size < 20) return base::fail("no fmt chunk");

  const unsigned char* fmt = nullptr;
  size_t fmt_length = 0;
  const unsigned char* samples = nullptr;
  size_t data_length = 0;
  size_t pos = 12;
  while (true) {
    // The first test keeps the unsigned subtraction from wrapping; 8 bytes are a chunk's id and
    // size.
    if (pos > size || size - pos < 8) {
      if (fmt) return base::fail("no data chunk");
      return base::fail("no fmt chunk");
    }
    const unsigned char* header = data + pos;
    const uint64_t chunk_size = u32_at(header + 4);
    const size_t body = pos + 8;
    const size_t rest = size - body;
    if (std::memcmp(header, "data", 4) == 0) {
      // The walk ends at the data chunk, so a format chunk has to come before it.
      if (!fmt) return base::fail("no fmt chunk");
      samples = data + body;
      // Recorders that never finished a file leave 0 in the size field.
      data_length = (chunk_size == 0 || chunk_size > rest) ? rest : size_t(chunk_size);
      break;
    }
    if (std::memcmp(header, "fmt ", 4) == 0) {
      fmt = data + body;
      fmt_length = chunk_size > rest ? rest : size_t(chunk_size);
    }
    // Chunk bodies are padded to an even length: a 5-byte body at 20 puts the next header at 26.
    const uint64_t next = uint64_t(body) + chunk_size + (chunk_size & 1);
    if (next > size) {
      pos = size;
      continue;
    }
    pos = size_t(next);
  }
  // The fields below reach byte 16 of the body.
  if (fmt_length < 16) return base::fail("fmt chunk too short");

  uint16_t format = u16_at(fmt);
  uint32_t channels = u16_at(fmt + 2);
  if (channels == 0) channels = 1;
  const uint32_t rate = u32_at(fmt + 4);
  const uint16_t bits = u16_at(fmt + 14);
  // The extensible layout keeps the actual format code in bytes 24 and 25, hence the 26.
  if (format == format_extensible && fmt_length >= 26) format = u16_at(fmt + 24);
  const size_t sample_bytes = std::max<size_t>(1, bits / 8);
  const size_t frame_bytes = sample_bytes * channels;
  // Rounds down, dropping an incomplete last frame: 10 bytes of 4-byte frames give 2.
  const size_t frames = data_length / frame_bytes;

  WavSignal out;
  out.sample_rate = rate;
  out.samples.resize(frames);
  const bool is_float = bits == 32 && format == format_float;
  for (size_t f = 0; f < frames; ++f) {
    const unsigned char* frame = samples + f * frame_bytes;
    // Negative zero is the exact identity of float addition: a mono sample of -0.0 keeps its sign,
    // which +0.0 would lose.
    float sum = -0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      const unsigned char* s = frame + c * sample_bytes;
      float v;
      if (is_float) {
        std::memcpy(&v, s, 4);
      } else if (bits == 16) {
        v = float(int16_t(u16_at(s))) * (1.0f / 32768.0f);
      } else if (bits == 24) {
        int32_t x = int32_t(uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16));
        // Extends the 24-bit sign: 0xFFFFFF is 16777215, less 16777216 gives -1.
        if (x & 0x800000) x -= 0x1000000;
        v = float(x) * (1.0f / 8388608.0f);
      } else if (bits == 32) {
        v = float(int32_t(u32_at(s))) * (1.0f / 2147483648.0f);
      } else {
        v = float(int(s[0]) - 128) * (1.0f / 128.0f);
      }
      sum += v;
    }
    out.samples[f] = sum / float(channels);
  }
  return out;
}

std::vector<float> resample_16k(std::vector<float> x, uint32_t rate) {
  constexpr uint32_t target = 16000;
  if (rate == target || rate == 0) return x;
  const size_t n = x.size();
  std::vector<float> out;
  if (rate % target == 0) {
    const size_t factor = rate / target;
    out.reserve((n + factor - 1) / factor);
    for (size_t i = 0; i < n; i += factor) {
      const size_t end = std::min(n, i + factor);
      float sum = 0;
      for (size_t j = i; j < end; ++j)
        sum += x[j];
      // A short last block is divided by its own length: 7 samples at 48 kHz give averages of 3, 3
      // and 1.
      out.push_back(sum / float(end - i));
    }
    return out;
  }
  const size_t length = size_t((uint64_t(n) * target) / rate);
  out.resize(length);
  for (size_t i = 0; i < length; ++i) {
    const double src = double(i) * double(rate) / double(target);
    // Both neighbours are clamped to the last sample. With 2 samples at 8 kHz, output 3 falls at
    // 1.5 and repeats x[1].
    const size_t i0 = std::min(size_t(src), n - 1);
    const size_t i1 = std::min(i0 + 1, n - 1);
    const float frac = float(src - double(i0));
    out[i] = frac * x[i1] + (1.0f - frac) * x[i0];
  }
  return out;
}

} // namespace tavlio_stt
