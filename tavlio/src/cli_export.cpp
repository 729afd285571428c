// Stands in for the export and still verbs until the export pipeline is
// built; replace this file with their implementation.
#include "cli_export.h"

namespace tavlio {

base::Status cli_export(std::span<const std::string>) {
  return base::fail("export is not available in this build");
}

base::Status cli_still(std::span<const std::string>) {
  return base::fail("export is not available in this build");
}

} // namespace tavlio
