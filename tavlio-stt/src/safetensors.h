// Read-only memory map of a safetensors weights file.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavlio_stt {

enum class DType { F32, F16, BF16 };

struct TensorEntry {
  DType dtype = DType::F32;
  std::vector<size_t> shape;
  size_t begin = 0, end = 0; // byte offsets into the data section
};

class SafetensorsFile {
public:
  // Maps the file (the handle is closed once the mapping exists) and checks
  // every header entry against the data section. Only a regular file is
  // opened. Every error's outermost text names the file.
  static base::Result<SafetensorsFile> open(const std::filesystem::path& path);
  // Parses a header against a data section of `data_size` bytes.
  static base::Result<std::map<std::string, TensorEntry>> parse_header(std::string_view header,
                                                                       size_t data_size);

  SafetensorsFile() = default;
  SafetensorsFile(SafetensorsFile&& o) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& o) noexcept;
  ~SafetensorsFile();

  bool contains(const std::string& name) const { return entries_.count(name) != 0; }
  // 32-bit floats of a tensor of exactly this shape: a view into the mapping,
  // or a copy made once when stored as 16-bit floats or unaligned.
  base::Result<const float*> tensor(const std::string& name, const std::vector<size_t>& shape);
  const std::map<std::string, TensorEntry>& entries() const { return entries_; }
  size_t mapped_bytes() const { return size_; }

private:
  void release();
  std::filesystem::path path_;
  const unsigned char* map_ = nullptr;
  size_t size_ = 0;
  size_t data_start_ = 0;
  std::map<std::string, TensorEntry> entries_;
  std::map<std::string, std::unique_ptr<std::vector<float>>> converted_;
};

std::string shape_text(const std::vector<size_t>& shape);

} // namespace tavlio_stt
