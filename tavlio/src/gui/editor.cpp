#include "gui/editor.h"

namespace tavlio::gui {

Editor::~Editor() = default;

} // namespace tavlio::gui
