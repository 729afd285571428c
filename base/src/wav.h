// WAV files of a recording folder: a streaming writer whose header sizes are
// patched when it finishes (a file cut off by a crash keeps sizes of 0, which
// the reader still opens), and a random-access reader that returns any PCM or
// float file as interleaved stereo 32-bit floats, at the file's own rate or
// resampled to 48 kHz.
#pragma once

#include "error.h"
#include "fileio.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavlio {

// One little-endian sample to a float in about -1..1: 4-byte floats as
// stored, 2/3/4-byte signed integers scaled by their range, any other width
// as unsigned 8-bit around 128.
float sample_to_f32(bool is_float, uint64_t bytes_per_sample, const uint8_t* sample);

// What walking a WAV file's chunks finds: where its samples are and how
// they are stored, or why there are none. Both programs read the same
// untrusted files through this one walk, each wording its faults its own way.
enum class WavFault : uint8_t {
  None,
  Short,       // fewer than 12 bytes
  NotWav,      // no "RIFF" ... "WAVE" header
  NoData,      // the chunks end before a "data" chunk
  NoFormat,    // "data" came before any "fmt " chunk
  ShortFormat, // the format chunk holds fewer than 16 bytes
  Read,        // the file could not be read (`error`)
};

struct WavLayout {
  WavFault fault = WavFault::None;
  std::optional<base::Error> error; // with Read
  bool saw_format = false;          // a "fmt " chunk came before the walk ended
  bool format_cut = false;          // a "fmt " chunk ran past the end of the file
  uint16_t tag = 0;                 // the format tag; an extensible block's sub-format
  uint16_t format_channels = 0;     // as the format block says
  uint64_t channels = 1;            // 1 when the format block says 0
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint64_t bytes_per_sample = 1; // bits / 8, at least 1
  bool is_float = false;         // tag 3
  uint64_t data_offset = 0;
  uint64_t data_length = 0; // the declared size, or the rest of the file when 0 or past the end
  uint64_t frame_bytes() const { return channels * bytes_per_sample; }
  uint64_t frames() const { return data_length / frame_bytes(); }
};

// Copies `count` bytes at `offset` (inside the file) into `out`.
using WavRead = std::function<base::Status(uint64_t offset, size_t count, uint8_t* out)>;

// Walks the chunks of a WAV file of `size` bytes. Only the first 26 bytes
// of a format chunk are ever read, whatever size it claims, so nothing is
// sized by a number in the file.
WavLayout walk_wav(uint64_t size, const WavRead& read);

// The 16-byte PCM format block (tag 1) for 16-bit samples.
std::vector<uint8_t> pcm16_format_block(uint16_t channels, uint32_t rate);

class WavFile {
public:
  static base::Result<WavFile> open(const std::filesystem::path& path);
  WavFile() = default;
  ~WavFile();
  WavFile(WavFile&& other) noexcept;
  WavFile& operator=(WavFile&& other) noexcept;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Frames [start, start + count) at the file's rate into `out` as 2 x count
  // interleaved left/right floats; frames past the end are zeros. A mono file
  // gives two equal channels; channels past the second are ignored.
  base::Status read_frames(uint64_t start, uint64_t count, std::vector<float>& out);
  // The same with start and count in 48 kHz frames, linearly interpolated
  // when the file has another rate (rate 0 reads as 48 kHz). Consecutive
  // calls join without a seam.
  base::Status read_48k(uint64_t start, uint64_t count, std::vector<float>& out);

  uint64_t frames = 0;           // whole frames in the data
  uint64_t channels = 1;         // 1 when the format block says 0
  uint16_t format_channels = 0;  // as the format block says
  uint64_t bytes_per_sample = 1; // bits / 8, at least 1
  uint32_t rate = 0;             // as the format block says
  bool is_float = false;
  uint64_t data_offset = 0; // first sample byte

private:
  int fd_ = -1;
  std::vector<uint8_t> scratch_;
  std::vector<float> resample_;
};

// What a sound track of a recording may declare. Beyond it a header is
// damaged or hostile: a rate of 4 GHz would make every read at 48 kHz
// allocate gigabytes.
inline constexpr uint32_t kTrackRateMin = 1'000;
inline constexpr uint32_t kTrackRateMax = 768'000;
inline constexpr uint16_t kTrackChannelsMax = 32;

// Fails, naming the file by `name`, when the file's rate or channel count is
// outside those ranges; the mixer and the noise removal skip such a track.
base::Status check_track_format(const WavFile& wav, std::string_view name);

class WavWriter {
public:
  // Creates `out` (a path is written through a temporary file and renamed
  // over when finished) and writes a header with both sizes 0 around
  // `format_block` (a WAVEFORMATEX or WAVEFORMATEXTENSIBLE, copied as given).
  // `block_align` is the bytes per frame; `rate` turns the end time into frames.
  static base::Result<WavWriter> create(base::OutputFile out, std::span<const uint8_t> format_block,
                                        uint32_t rate, uint64_t block_align);
  WavWriter() = default;
  // A writer dropped unfinished flushes what it holds (ignoring errors); a
  // temporary file is removed, an exclusive one stays as it is.
  ~WavWriter();
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends whole frames of raw sample bytes in the file's format.
  base::Status write_frames(std::span<const uint8_t> bytes);
  // Appends `count` frames of zero bytes.
  base::Status write_silence(uint64_t count);
  // Pads with silence or truncates to floor(max(end, 0) x rate / 10^7) frames
  // (end in 100 ns units), patches the sizes, closes the file and returns the
  // final frame count. The writer is finished afterwards, whatever the result.
  base::Result<uint64_t> finish(int64_t end_time);

  uint64_t frames() const { return frames_; }

private:
  base::Status flush();
  void close_quietly();

  std::optional<base::OutputFile> file_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  uint64_t block_align_ = 1;
  uint64_t frames_ = 0;
  uint64_t data_offset_ = 0;
  uint32_t rate_ = 0;
};

} // namespace tavlio
