// "captions.json": the caption lines that the speech-to-text worker hands to
// the editor. It is a bare array of captions whose words carry no "filler"
// key (every word reads as no filler; the captions job marks them itself).
#pragma once

#include "error.h"
#include "model/items.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace tavlio {

inline constexpr const char* captions_file_name = "captions.json";

// The whole text as one array of captions, in file order.
base::Result<std::vector<Caption>> parse_captions(std::string_view text);
// Reads the file; unlike the other documents a fault here is reported, to
// the captions job that asked for it.
base::Result<std::vector<Caption>> read_captions(const std::filesystem::path& file);

} // namespace tavlio
