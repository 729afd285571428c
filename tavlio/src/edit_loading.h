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

// `load_edit` as the editor opens a recording: a folder that holds no
// "edit.json" at all also gets the look of the default preset (and its
// automatic zooms made again when that look changes their scale or turns
// them on or off). A file that is there but does not read gets no look.
Edit open_edit(const Recording& recording, const Presets& presets);

} // namespace tavlio
