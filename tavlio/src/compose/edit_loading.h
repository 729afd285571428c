// Reading a recording's edit document as the editor and the command-line
// verbs get it: a recording without a readable "edit.json" starts from a new
// edit with automatic zooms around its clicks.
#pragma once

#include "model/edit.h"
#include "model/presets.h"
#include "model/recording.h"

namespace tavlio {

// The recording's "edit.json", or the new edit with automatic zooms when it
// is missing or does not read. Never fails and never touches the file.
Edit load_edit(const Recording& recording);

// `load_edit` for the command-line verbs, which must never export a
// recording without the user's cuts and hidden areas: a missing "edit.json"
// gives the new edit, but one that is there and does not read fails with
// "edit.json: " and its error (with line and column), followed by a line on
// how to export without it.
base::Result<Edit> load_edit_strict(const Recording& recording);

// `load_edit` as the editor opens a recording: a folder that holds no
// "edit.json" at all also gets the look of the default preset (and its
// automatic zooms made again when that look changes their scale or turns
// them on or off). A file that is there but does not read gets no look.
Edit open_edit(const Recording& recording, const Presets& presets);

} // namespace tavlio
