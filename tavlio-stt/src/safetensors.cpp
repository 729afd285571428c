/*
 * Maps a weights file into memory and hands out its tensors as arrays of 32-bit floats. Opening
 * reads the length prefix, then has the header parser check each entry's offsets and size against
 * the data section; looking up a tensor later uses those stored offsets without checking them
 * again. The pointers handed out lead into the mapping or into converted copies, both owned by the
 * object, so they last only as long as it does. Moving the object carries both along to the new
 * owner.
 */
#include "safetensors.h"

#include "json.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlio_stt {

namespace {

// Widens exactly: the sign moves from bit 15 to bit 31, the exponent's bias changes from 15 to
// 127, and the 10 mantissa bits become the top of 23. For example 0x3C00 has exponent 15, which
// becomes 127, giving 0x3F800000 or 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0x1F) {
    // A zero mantissa stays infinity; any other stays NaN with its payload bits.
    bits = sign | 0x7F800000 | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: shift until the leading bit is the implicit one.
      exponent = 127 - 15 + 1;
      // Ends because the mantissa is not zero. For 0x0001 it shifts ten times, taking the exponent
      // from 113 to 103, which is 2^-24.
      while (!(mantissa & 0x400)) {
        mantissa <<= 1;
        --exponent;
      }
      bits = sign | (exponent << 23) | ((mantissa & 0x3FF) << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

size_t dtype_size(DType d) { return d == DType::F32 ? 4 : 2; }

} // namespace

std::string shape_text(const std::vector<size_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

base::Result<std::map<std::string, TensorEntry>> SafetensorsFile::parse_header(std::string_view header,
                                                                               size_t data_size) {
  const base::json::Value doc = TRY_CTX(base::json::parse(header), "invalid safetensors header");
  if (!doc.is_object()) return base::fail("invalid safetensors header: not an object");
  std::map<std::string, TensorEntry> entries;
  for (const auto& member : doc.as_object()) {
    // Named, not bound: the lambda below captures the name.
    const std::string& name = member.first;
    const base::json::Value& v = member.second;
    // The format's reserved key for free-form notes, which has no dtype or offsets.
    if (name == "__metadata__") continue;
    auto bad = [&](std::string_view why) {
      return base::failf("invalid safetensors header: tensor {} {}", name, why);
    };
    const base::json::Value* dtype = v.find("dtype");
    const base::json::Value* shape = v.find("shape");
    const base::json::Value* offsets = v.find("data_offsets");
    if (!v.is_object() || !dtype || !dtype->is_string() || !shape || !shape->is_array() || !offsets ||
        !offsets->is_array() || offsets->as_array().size() != 2)
      return bad("lacks dtype, shape or data_offsets");
    TensorEntry e;
    const std::string& type = dtype->as_string();
    if (type == "F32")
      e.dtype = DType::F32;
    else if (type == "F16")
      e.dtype = DType::F16;
    else if (type == "BF16")
      e.dtype = DType::BF16;
    else
      return bad(fmt::format("has the unsupported type {}", type));
    // Starting at 1 makes an empty shape a scalar of one element. A size of 0 makes the count 0,
    // which then needs begin and end to be equal.
    unsigned __int128 count = 1;
    for (const auto& d : shape->as_array()) {
      auto n = d.as_uint64();
      if (!d.is_integer() || !n) return bad("has a shape that is not a list of sizes");
      e.shape.push_back(size_t(*n));
      count *= *n;
    }
    auto b = offsets->as_array()[0].as_uint64();
    auto en = offsets->as_array()[1].as_uint64();
    // The order of the two offsets is settled here, so that the subtraction below cannot wrap.
    if (!offsets->as_array()[0].is_integer() || !offsets->as_array()[1].is_integer() || !b || !en ||
        *b > *en || *en > data_size)
      return bad(fmt::format("has data offsets outside the {} bytes of data", data_size));
    // An F16 tensor of shape [3, 4], for example, must span exactly 12 * 2 = 24 bytes.
    if (count * dtype_size(e.dtype) != *en - *b)
      return bad(fmt::format("of shape {} does not match its {} bytes", shape_text(e.shape), *en - *b));
    e.begin = size_t(*b);
    e.end = size_t(*en);
    entries[name] = std::move(e);
  }
  return entries;
}

base::Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  const std::string where = path.string();
  // Non-blocking, so that a FIFO with no writer is refused instead of
  // waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail(base::Error(base::os_error(errno)).context("open " + where));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error(base::os_error(err)).context("open " + where));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(base::Error("not a regular file").context("open " + where));
  }
  SafetensorsFile f;
  f.path_ = path;
  f.size_ = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file stays unmapped and is reported below as too
  // short.
  if (f.size_ > 0) {
    void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return base::fail(base::Error(base::os_error(err)).context("map " + where));
    // From here on f owns the mapping, and each error return below unmaps it through the
    // destructor.
    f.map_ = static_cast<const unsigned char*>(p);
  } else {
    ::close(fd);
  }
  auto invalid = [&](std::string why) {
    return base::fail(base::Error("invalid safetensors header: " + why).context(where));
  };
  if (f.size_ < 8) return invalid(fmt::format("file of {} bytes is too short", f.size_));
  uint64_t header_length = 0;
  // The length is little-endian, so the bytes are taken from the last to the first: 10 01 followed
  // by six zeros gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i)
    header_length = (header_length << 8) | f.map_[i];
  // Compared with the size less 8, since adding 8 to a huge length could wrap. The size is known
  // to be at least 8 here.
  if (header_length > f.size_ - 8)
    return invalid(fmt::format("length {} runs past the end of the file ({} bytes)", header_length, f.size_));
  f.data_start_ = 8 + size_t(header_length);
  const std::string_view header(reinterpret_cast<const char*>(f.map_ + 8), size_t(header_length));
  auto entries = parse_header(header, f.size_ - f.data_start_);
  if (!entries) return base::fail(std::move(entries.error()).context(where));
  f.entries_ = std::move(*entries);
  return f;
}

base::Result<const float*> SafetensorsFile::tensor(const std::string& name,
                                                   const std::vector<size_t>& shape) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::failf("tensor {} missing", name);
  const TensorEntry& e = it->second;
  // The shapes must match dimension by dimension: [6] is refused for [2, 3] although both hold six
  // values.
  if (e.shape != shape)
    return base::failf("tensor {} has shape {}, expected {}", name, shape_text(e.shape), shape_text(shape));
  const unsigned char* bytes = map_ + data_start_ + e.begin;
  // The header may have any length, so the data section can start at any address and alignment has
  // to be tested for each tensor.
  if (e.dtype == DType::F32 && reinterpret_cast<uintptr_t>(bytes) % alignof(float) == 0)
    return reinterpret_cast<const float*>(bytes);
  // Filled on the first request only. Later requests for the name return the same array, so
  // pointers already handed out stay valid.
  auto& slot = converted_[name];
  if (!slot) {
    const size_t n = (e.end - e.begin) / dtype_size(e.dtype);
    slot = std::make_unique<std::vector<float>>(n);
    float* out = slot->data();
    if (e.dtype == DType::F32) {
      std::memcpy(out, bytes, n * 4);
    } else {
      for (size_t i = 0; i < n; ++i) {
        // Put together byte by byte, low byte first, so that an odd address does no harm.
        const uint16_t h = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (e.dtype == DType::F16) {
          out[i] = half_to_float(h);
        } else {
          // BF16 is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, or 1.0.
          const uint32_t bits = uint32_t(h) << 16;
          std::memcpy(&out[i], &bits, 4);
        }
      }
    }
  }
  return static_cast<const float*>(slot->data());
}

// Clearing the pointer makes a second call do nothing.
void SafetensorsFile::release() {
  if (map_) ::munmap(const_cast<unsigned char*>(map_), size_);
  map_ = nullptr;
}

// The members' initialisers run first, so the assignment finds a null map_ and unmaps nothing.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& o) noexcept { *this = std::move(o); }
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& o) noexcept {
  // Without this, assigning an object to itself would unmap the file it still uses.
  if (this == &o) return *this;
  release();
  path_ = std::move(o.path_);
  map_ = o.map_;
  size_ = o.size_;
  data_start_ = o.data_start_;
  entries_ = std::move(o.entries_);
  converted_ = std::move(o.converted_);
  // The source must forget the mapping, or its destructor would unmap it under the new owner.
  o.map_ = nullptr;
  o.size_ = 0;
  return *this;
}
SafetensorsFile::~SafetensorsFile() { release(); }

} // namespace tavlio_stt
