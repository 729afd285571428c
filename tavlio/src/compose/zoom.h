// Automatic zooms: zoom segments placed around bursts of left clicks and
// typing, so that a raw recording already gets closer views where the user
// works.
#pragma once

#include "model/edit.h"
#include "model/events.h"
#include "model/items.h"
#include "model/recording.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tavlio {

// Zooms for a recording's events (in time order), ascending and not
// overlapping, each at `scale`, following the cursor and marked automatic.
// Never fails; no left click gives no zoom.
std::vector<Zoom> auto_zooms(std::span<const Event> events, int64_t duration, uint32_t width, uint32_t height,
                             float scale);

// Replaces the edit's automatic zooms by fresh ones (when its `auto_zoom` is
// on) that overlap no hand-made zoom; hand-made zooms stay as they are. The
// list ends sorted by start, equal starts in their former order.
void refresh_auto_zooms(Edit& edit, const Recording& recording);

} // namespace tavlio
