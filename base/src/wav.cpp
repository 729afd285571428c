/*
 * Reads and writes WAV files through file descriptors. For reading, walk_wav finds the format and
 * data chunks through a callback, WavFile::open turns the resulting layout or fault into an open
 * file or an error, and read_frames decodes to interleaved stereo floats, which read_48k
 * interpolates to 48,000 Hz. For writing, create puts out a header whose two size fields are zero,
 * frames and silence are appended through a small buffer, and finish pads or cuts to the end time,
 * fills in the sizes and closes. In both classes a descriptor of -1 marks an object that holds no
 * file.
 */
#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlio {
namespace {

// The pending buffer stays within this size: write_frames flushes before it would overflow and
// sends pieces this large straight to the file.
constexpr size_t kWriteBuffer = 8192;
constexpr uint64_t kSilenceBlockFrames = 4096;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not
  // fit a signed int.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// Float to unsigned as a saturating cast: NaN and negatives give 0.
uint64_t to_u64(double v) {
  // Written as a negation so that NaN, for which the comparison is false, returns 0 here too.
  if (!(v > 0)) return 0;
  // The bound is 2^64, which a double holds exactly; converting a value that large to uint64_t
  // would be undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

base::Error io_error(int err) { return base::Error(base::os_error(err)); }

// Reads exactly `size` bytes at `offset`; a short read is an end-of-file error.
base::Status read_exact(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread may return less than asked, so each round resumes at `done`. The explicit offset
    // leaves the descriptor's file position alone.
    ssize_t n = pread(fd, out + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(io_error(errno));
    }
    if (n == 0) return base::fail("unexpected end of file");
    done += size_t(n);
  }
  return {};
}

base::Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(io_error(errno));
    }
    data += n;
    size -= size_t(n);
  }
  return {};
}

base::Status pwrite32(int fd, uint64_t offset, uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  // A short write sets no errno of its own, so EIO stands in where errno is 0.
  if (pwrite(fd, b, 4, off_t(offset)) != 4) return base::fail(io_error(errno ? errno : EIO));
  return {};
}

} // namespace

float sample_to_f32(bool is_float, uint64_t bytes_per_sample, const uint8_t* s) {
  if (is_float && bytes_per_sample == 4) {
    float f;
    // Copied rather than cast, because a sample inside a byte buffer need not be aligned for a
    // float.
    std::memcpy(&f, s, 4);
    return f;
  }
  switch (bytes_per_sample) {
  case 2:
    return float(int16_t(le16(s))) / 32768.0f;
  case 3: {
    // The three bytes fill the top of the word so that the shift back down extends the sign: FF FF
    // FF becomes 0xFFFFFF00, then -1.
    int32_t v = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
    return float(v) / 8388608.0f;
  }
  case 4:
    return float(int32_t(le32(s))) / 2147483648.0f;
  default:
    // An 8-bit sample is unsigned with silence at 128, so 0 gives -1 and 255 gives about 0.992.
    return float(int(s[0]) - 128) / 128.0f;
  }
}

std::vector<uint8_t> pcm16_format_block(uint16_t channels, uint32_t rate) {
  std::vector<uint8_t> b(16, 0);
  uint16_t align = uint16_t(channels * 2);
  b[0] = 1; // PCM
  b[2] = uint8_t(channels);
  b[3] = uint8_t(channels >> 8);
  put32(&b[4], rate);
  // Bytes per second: two channels at 48,000 Hz have an align of 4 and give 192,000.
  put32(&b[8], rate * align);
  b[12] = uint8_t(align);
  b[13] = uint8_t(align >> 8);
  b[14] = 16;
  return b;
}

// ---- reader ----

base::Status check_track_format(const WavFile& wav, std::string_view name) {
  if (wav.rate < kTrackRateMin || wav.rate > kTrackRateMax)
    return base::failf("{}: a sample rate of {} Hz is outside 1,000 to 768,000 Hz", name, wav.rate);
  // Tests the count as the file states it; `channels` has been raised to at least 1 and would hide
  // a zero.
  if (wav.format_channels == 0 || wav.format_channels > kTrackChannelsMax)
    return base::failf("{}: {} channels is outside 1 to 32", name, wav.format_channels);
  return {};
}

// Requests to `read` use absolute offsets and stay within `size`. The walk stops at the first data
// chunk, so the format chunk must come before it and later chunks are not looked at.
WavLayout walk_wav(uint64_t size, const WavRead& read) {
  WavLayout layout;
  // Returns the layout as filled so far, because open still consults format_cut after a NoData
  // fault.
  auto fail = [&](WavFault fault) {
    layout.fault = fault;
    return layout;
  };
  if (size < 12) return fail(WavFault::Short);
  uint8_t head[12];
  if (auto r = read(0, 12, head); !r) {
    layout.error = std::move(r.error());
    return fail(WavFault::Read);
  }
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return fail(WavFault::NotWav);

  uint8_t format[26] = {};
  uint64_t format_length = 0;
  uint64_t pos = 12;
  for (;;) {
    if (pos > size || size - pos < 8) return fail(WavFault::NoData);
    uint8_t chunk[8];
    if (auto r = read(pos, 8, chunk); !r) {
      layout.error = std::move(r.error());
      return fail(WavFault::Read);
    }
    // Held in 64 bits so that adding it to a file offset cannot wrap, even for a claimed size near
    // 4 GiB.
    const uint64_t chunk_size = le32(chunk + 4);
    const uint64_t body = pos + 8;
    const uint64_t rest = size - body;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!layout.saw_format) return fail(WavFault::NoFormat);
      layout.data_offset = body;
      // Recorders that never finished a file leave 0 in the size field.
      layout.data_length = (chunk_size == 0 || chunk_size > rest) ? rest : chunk_size;
      break;
    }
    // A further format chunk ahead of the data replaces the earlier one, so the old bytes are
    // cleared before the new ones are read.
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      layout.saw_format = true;
      layout.format_cut = chunk_size > rest;
      format_length = std::min(chunk_size, rest);
      std::memset(format, 0, sizeof format);
      if (auto r = read(body, size_t(std::min<uint64_t>(format_length, sizeof format)), format); !r) {
        layout.error = std::move(r.error());
        return fail(WavFault::Read);
      }
    }
    // Chunks start at even offsets: a body of 5 bytes is followed by one pad byte, so the walk
    // advances 6. Capping at `size` makes an overlong chunk end the walk as NoData on the next
    // round.
    pos = std::min(body + chunk_size + (chunk_size & 1), size);
  }
  if (format_length < 16) return fail(WavFault::ShortFormat);
  layout.tag = le16(format);
  layout.format_channels = le16(format + 2);
  layout.channels = std::max<uint64_t>(layout.format_channels, 1);
  layout.rate = le32(format + 4);
  layout.bits = le16(format + 14);
  // 0xFFFE marks the extensible format, whose actual tag is the first two bytes of the subformat
  // at offset 24; hence the 26 bytes kept.
  if (layout.tag == 0xFFFE && format_length >= 26) layout.tag = le16(format + 24);
  layout.is_float = layout.tag == 3;
  // 24 bits give 3 bytes; a depth below 8 divides to 0 and is raised to 1, which keeps the frame
  // size above zero.
  layout.bytes_per_sample = std::max<uint64_t>(layout.bits / 8, 1);
  return layout;
}

base::Result<WavFile> WavFile::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  WavFile w;
  // Non-blocking, so that a FIFO in place of a track cannot hang the open.
  w.fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // From here `w` owns the descriptor, so every later early return closes it through the
  // destructor.
  if (w.fd_ < 0) return base::fail(io_error(errno).context(name));
  struct stat st {};
  if (fstat(w.fd_, &st) != 0) return base::fail(io_error(errno));
  if (!S_ISREG(st.st_mode)) return base::failf("{}: not a regular file", name);
  const int fd = w.fd_;
  WavLayout layout = walk_wav(uint64_t(st.st_size), [fd](uint64_t offset, size_t count, uint8_t* out) {
    return read_exact(fd, offset, out, count);
  });
  switch (layout.fault) {
  case WavFault::None:
    break;
  case WavFault::Short:
    return base::fail(base::Error("unexpected end of file").context(name));
  case WavFault::NotWav:
    return base::failf("{} is not a WAV file", name);
  case WavFault::NoData:
    // A format block that claims more than the file holds fails as reading it would.
    if (layout.format_cut) return base::fail("unexpected end of file");
    return base::failf("{}: missing data", name);
  case WavFault::NoFormat:
  case WavFault::ShortFormat:
    return base::failf("{}: missing fmt", name);
  case WavFault::Read:
    return base::fail(std::move(*layout.error).context(name));
  }
  w.format_channels = layout.format_channels;
  w.channels = layout.channels;
  w.rate = layout.rate;
  w.is_float = layout.is_float;
  w.bytes_per_sample = layout.bytes_per_sample;
  w.data_offset = layout.data_offset;
  w.frames = layout.frames();
  return w;
}

WavFile::~WavFile() {
  if (fd_ >= 0) ::close(fd_);
}

WavFile::WavFile(WavFile&& o) noexcept
    : frames(o.frames), channels(o.channels), format_channels(o.format_channels),
      bytes_per_sample(o.bytes_per_sample), rate(o.rate), is_float(o.is_float), data_offset(o.data_offset),
      fd_(o.fd_), scratch_(std::move(o.scratch_)), resample_(std::move(o.resample_)) {
  // Without this both objects would close the same descriptor.
  o.fd_ = -1;
}

WavFile& WavFile::operator=(WavFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    frames = o.frames;
    channels = o.channels;
    format_channels = o.format_channels;
    bytes_per_sample = o.bytes_per_sample;
    rate = o.rate;
    is_float = o.is_float;
    data_offset = o.data_offset;
    fd_ = o.fd_;
    scratch_ = std::move(o.scratch_);
    resample_ = std::move(o.resample_);
    o.fd_ = -1;
  }
  return *this;
}

// `out` always ends up with 2 * count floats, with silence past the end: 20 frames asked at 90 of
// 100 give 10 decoded and 10 zero frames. Mono goes to both sides, and channels after the second
// are ignored. The shared scratch_ rules out simultaneous calls on one object.
base::Status WavFile::read_frames(uint64_t start, uint64_t count, std::vector<float>& out) {
  out.assign(2 * count, 0.0f);
  if (count == 0 || start >= frames) return {};
  const uint64_t m = std::min(count, frames - start);
  const uint64_t frame_size = channels * bytes_per_sample;
  scratch_.resize(m * frame_size);
  TRY_STATUS(read_exact(fd_, data_offset + start * frame_size, scratch_.data(), scratch_.size()));
  for (uint64_t k = 0; k < m; ++k) {
    const uint8_t* f = scratch_.data() + k * frame_size;
    const float left = sample_to_f32(is_float, bytes_per_sample, f);
    out[2 * k] = left;
    out[2 * k + 1] = channels >= 2 ? sample_to_f32(is_float, bytes_per_sample, f + bytes_per_sample) : left;
  }
  return {};
}

// Linear interpolation, with `start` and `count` in 48,000 Hz frames. At 44,100 Hz the ratio is
// 0.91875, so start 100 falls at source position 91.875 and reading begins at frame 91. Output
// frame 1 then lies at 1.79375 in the block, mixing source frames 1 and 2 with weight 0.79375 on
// the second.
base::Status WavFile::read_48k(uint64_t start, uint64_t count, std::vector<float>& out) {
  if (rate == 48000 || rate == 0) return read_frames(start, count, out);
  const double ratio = double(rate) / 48000.0;
  const double e = double(start) * ratio;
  const uint64_t base = to_u64(e);
  const uint64_t g = to_u64(std::ceil(double(count) * ratio));
  // The two extra frames cover the fraction dropped from the start position and the right-hand
  // neighbour of the last output frame.
  TRY_STATUS(read_frames(base, g + 2, resample_));
  out.clear();
  out.reserve(2 * count);
  for (uint64_t i = 0; i < count; ++i) {
    // Worked out from `i` each time rather than by adding the ratio repeatedly, so rounding errors
    // do not build up over a long block.
    const double q = (double(i) * ratio + e) - double(base);
    const uint64_t t = to_u64(q);
    // Both indices are held to g + 1, the last frame read, so rounding cannot carry them past the
    // buffer.
    const uint64_t i0 = std::min(t, g + 1);
    const uint64_t i1 = std::min(i0 + 1, g + 1);
    const float w = float(q - double(i0));
    out.push_back(resample_[2 * i0] * (1 - w) + resample_[2 * i1] * w);
    out.push_back(resample_[2 * i0 + 1] * (1 - w) + resample_[2 * i1 + 1] * w);
  }
  return {};
}

// ---- writer ----

base::Result<WavWriter> WavWriter::create(base::OutputFile out, std::span<const uint8_t> format_block,
                                          uint32_t rate, uint64_t block_align) {
  // write_frames divides by this value to count frames.
  if (block_align == 0) return base::fail("WAV block align of 0");
  WavWriter w;
  w.file_.emplace(std::move(out));
  TRY_STATUS(w.file_->open());
  // A copy of the descriptor file_ hands out; it is let go by resetting file_, not closed
  // directly.
  w.fd_ = w.file_->fd();
  w.block_align_ = block_align;
  w.rate_ = rate;
  w.buffer_.reserve(kWriteBuffer);
  std::vector<uint8_t> header;
  auto add = [&](const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    header.insert(header.end(), b, b + n);
  };
  uint8_t zero4[4] = {0, 0, 0, 0}, size[4];
  add("RIFF", 4);
  // Both size fields stay zero until finish. In a file left that way, walk_wav takes a zero data
  // size to mean everything up to the end.
  add(zero4, 4);
  add("WAVE", 4);
  add("fmt ", 4);
  put32(size, uint32_t(format_block.size()));
  add(size, 4);
  add(format_block.data(), format_block.size());
  // The pad byte is not counted in the chunk's size field.
  if (format_block.size() & 1) header.push_back(0);
  add("data", 4);
  add(zero4, 4);
  TRY_STATUS(write_all(w.fd_, header.data(), header.size()));
  // A 16-byte format block gives 44. finish relies on the data size field being the four bytes
  // just before this offset.
  w.data_offset_ = header.size();
  return w;
}

WavWriter::~WavWriter() { close_quietly(); }

void WavWriter::close_quietly() {
  if (fd_ < 0) return;
  (void)flush();
  // Unfinished: a file written through a temporary never takes its name.
  file_.reset();
  fd_ = -1;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : file_(std::move(o.file_)), fd_(o.fd_), buffer_(std::move(o.buffer_)), block_align_(o.block_align_),
      frames_(o.frames_), data_offset_(o.data_offset_), rate_(o.rate_) {
  // Moving from an optional leaves it holding a moved-from value, so it is emptied explicitly.
  o.file_.reset();
  o.fd_ = -1;
}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    close_quietly();
    file_ = std::move(o.file_);
    o.file_.reset();
    fd_ = o.fd_;
    buffer_ = std::move(o.buffer_);
    block_align_ = o.block_align_;
    frames_ = o.frames_;
    data_offset_ = o.data_offset_;
    rate_ = o.rate_;
    o.fd_ = -1;
  }
  return *this;
}

base::Status WavWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(fd_, buffer_.data(), buffer_.size());
  // Cleared even after a failed write, so close_quietly does not try the same bytes again.
  buffer_.clear();
  return r;
}

// `bytes` should hold whole frames, since the division below drops any remainder from the count.
// Frames count as soon as they are buffered, before they reach the file.
base::Status WavWriter::write_frames(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return base::fail("WAV file already finished");
  // Flushing first keeps the bytes in order when a large piece then bypasses the buffer.
  if (buffer_.size() + bytes.size() > kWriteBuffer) TRY_STATUS(flush());
  if (bytes.size() >= kWriteBuffer) {
    TRY_STATUS(write_all(fd_, bytes.data(), bytes.size()));
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  frames_ += bytes.size() / block_align_;
  return {};
}

base::Status WavWriter::write_silence(uint64_t count) {
  if (fd_ < 0) return base::fail("WAV file already finished");
  const std::vector<uint8_t> zeros(kSilenceBlockFrames * block_align_, 0);
  const uint64_t before = frames_;
  uint64_t remaining = count;
  while (remaining > 0) {
    // 10,000 frames go out as 4,096, 4,096 and 1,808.
    const uint64_t n = std::min(remaining, kSilenceBlockFrames);
    auto r = write_frames(std::span(zeros).first(n * block_align_));
    if (!r) {
      // The count returns to its old value, so it includes no part of a silence that failed
      // midway.
      frames_ = before;
      return r;
    }
    remaining -= n;
  }
  frames_ = before + count;
  return {};
}

// `end_time` counts ten-millionths of a second: 5,000,000 at 48,000 Hz makes a target of 24,000
// frames. Success or failure, the writer is closed afterwards, and a second call is an error.
base::Result<uint64_t> WavWriter::finish(int64_t end_time) {
  if (fd_ < 0) return base::fail("WAV file already finished");
  auto run = [&]() -> base::Result<uint64_t> {
    // The product can exceed 64 bits, so it is formed in 128. A negative end time counts as 0 and
    // cuts all the frames.
    const unsigned __int128 product = (unsigned __int128)uint64_t(std::max<int64_t>(end_time, 0)) * rate_;
    const uint64_t target = uint64_t(product / 10000000);
    if (target > frames_) TRY_STATUS(write_silence(target - frames_));
    if (target < frames_) {
      // Buffered bytes must be in the file before the cut; flushed later, they would land beyond
      // the new end.
      TRY_STATUS(flush());
      if (ftruncate(fd_, off_t(data_offset_ + target * block_align_)) != 0)
        return base::fail(io_error(errno));
      frames_ = target;
    }
    TRY_STATUS(flush());
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) return base::fail(io_error(errno));
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header and 96,000 data bytes give
    // 96,036.
    TRY_STATUS(pwrite32(fd_, 4, uint32_t(uint64_t(end) - 8)));
    TRY_STATUS(
        pwrite32(fd_, data_offset_ - 4, uint32_t(std::min<uint64_t>(frames_ * block_align_, 0xFFFFFFFFu))));
    // Comes after both sizes are written, so the file is completed with its final header.
    TRY_STATUS(file_->finish(base::Durability::Synced));
    return frames_;
  };
  auto result = run();
  close_quietly();
  return result;
}

} // namespace tavlio
