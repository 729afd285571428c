// A field table that leaves out a member: the build must stop.
#include "json.h"

struct Clip {
  int64_t start = 0;
  int64_t end = 0;
  float gain = 1.0f; // new, and forgotten below
};

template <> struct base::json::Record<Clip> {
  static constexpr const char* name = "Clip";
  static constexpr auto fields = std::make_tuple(required("start", &Clip::start), required("end", &Clip::end));
};

auto text = base::json::to_pretty(Clip{});
