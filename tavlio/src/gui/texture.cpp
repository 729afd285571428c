/*
 * Makes a texture record carrying only the picture's size; its id stays null.
 */
#include "gui/texture.h"

namespace tavlio::gui {

std::shared_ptr<Texture> memory_texture(const std::string&, const RgbaImage& image) {
  auto texture = std::make_shared<Texture>();
  texture->width = image.width;
  texture->height = image.height;
  return texture;
}

} // namespace tavlio::gui
