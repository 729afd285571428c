// A variant added to the enumeration but not to its names: the build must stop.
#include "json.h"

enum class Fit { Contain, Cover, Stretch };

template <> struct base::json::Enum<Fit> {
  static constexpr std::array<const char*, 2> names{"Contain", "Cover"};
};

auto text = base::json::to_pretty(Fit::Cover);
