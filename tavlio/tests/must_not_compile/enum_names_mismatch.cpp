// Stored names out of step with the enumerators: the build must stop.
#include "json.h"

enum class Fit { Contain, Cover, Stretch };

template <> struct base::json::Enum<Fit> {
  static constexpr std::array<const char*, 3> names{"Contain", "Stretch", "Cover"};
};

auto text = base::json::to_pretty(Fit::Cover);
