// The desktop portal's settings, read over the session bus.
#pragma once

#include <cstdint>
#include <optional>

namespace tavlio::platform {

// The portal's "color-scheme" (0 no preference, 1 dark, 2 light); none
// without a session bus or a portal that answers within half a second.
std::optional<uint32_t> portal_color_scheme();

} // namespace tavlio::platform
