// The words of a job that failed: the engine tells what happened, the
// editor says it. The text is English and is said in the current language
// where it is shown, sentence by sentence (Message::error).
#pragma once

#include "analysis/outcome.h"
#include "i18n/message.h"

#include <string>

namespace tavlio::gui {

// The failure in English, as the log keeps it.
std::string job_failure_text(const analysis::job_outcome::Failed& failed);

// The failure as the status line and the job's card show it.
Message job_failure_message(const analysis::job_outcome::Failed& failed);

} // namespace tavlio::gui
