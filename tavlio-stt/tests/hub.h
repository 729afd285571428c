// A test model hub: a small HTTP server on 127.0.0.1 serving a folder laid
// out as the hub's paths ("openai/whisper-base/resolve/main/config.json").
#pragma once

#include "fixture.h"
#include "testenv.h"

#include <string>

namespace fixture {

class Hub {
public:
  Hub();
  // http://127.0.0.1:PORT
  const std::string& origin() const { return origin_; }
  // The folder of one model's files on the hub.
  std::filesystem::path model_folder(const std::string& model = "base") const;
  // The request lines the server has seen.
  std::string requests() const;
  bool ok() const { return !origin_.empty(); }

private:
  testenv::TempDir dir_;
  testenv::Background server_;
  std::string origin_;
};

} // namespace fixture
