// A field table that names one member twice and so misses another.
#include "json.h"

struct Clip {
  int64_t start = 0;
  int64_t end = 0;
};

template <> struct base::json::Record<Clip> {
  static constexpr const char* name = "Clip";
  static constexpr auto fields = std::make_tuple(required("start", &Clip::start), required("end", &Clip::start));
};

auto text = base::json::to_pretty(Clip{});
