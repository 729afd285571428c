// The worker's command line and the order of a whole run.
#pragma once

#include "error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavlio_stt {

struct WorkerArgs {
  std::optional<std::filesystem::path> audio;
  std::optional<std::filesystem::path> out;
  std::string lang = "auto";
  std::string model = "base";
};

// Reads the arguments after the program's name, left to right.
WorkerArgs parse_args(const std::vector<std::string>& arguments);
// Checks the arguments, then runs every step up to the captions file.
base::Status run_transcription(const std::vector<std::string>& arguments);
// The program: the error line on standard error and status 1 on failure.
int worker_main(int argc, char** argv);

} // namespace tavlio_stt
