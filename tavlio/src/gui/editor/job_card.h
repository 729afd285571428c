// The side panel's cards of the editor's analysis job: the running job's
// row and a failed job's message.
#pragma once

#include "gui/kit/kit.h"
#include "gui/kit/style.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlio::gui {

// The job row of the side panel: label, percentage and a ghost Cancel
// button at the right end; a click on Cancel sets `cancel_pressed`.
void job_card(std::string_view label, float progress, bool& cancel_pressed, IconCache& icons,
              const Palette& palette);

// What was clicked on a failed job's card.
enum class FailureChoice : uint8_t { None, Dismiss, TryAgain };

// A failed job's card: the warning icon and its message, wrapped (a long
// address at its slashes), a ghost "Dismiss" at the right end and, when
// `try_again`, a "Try again" button under the message.
FailureChoice job_failure_card(std::string_view message, bool try_again, IconCache& icons,
                               const Palette& palette);

// The card's percentage: progress x 100 with no decimals and no clamping.
std::string job_percent(float progress);

} // namespace tavlio::gui
