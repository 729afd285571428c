/*
 * Turns caption JSON, given as text or read from a file, into a list, checking the UTF-8 before
 * parsing; only a failed read carries the file's name in its error.
 */
#include "model/captions.h"

#include "fileio.h"
#include "json.h"

namespace tavlio {

base::Result<std::vector<Caption>> parse_captions(std::string_view text) {
  TRY_STATUS(base::json::check_utf8(text));
  base::json::Reader reader(text);
  std::vector<Caption> captions;
  TRY_STATUS(deserialize_caption(reader, captions));
  TRY_STATUS(reader.finish());
  return captions;
}

base::Result<std::vector<Caption>> read_captions(const std::filesystem::path& file) {
  const std::string text = TRY_CTX(base::read_regular_file(file), file.filename().string());
  return parse_captions(text);
}

} // namespace tavlio
