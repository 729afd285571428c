/*
 * Reads the current X11 cursor and reduces it to a kind, adding a picture number when its name
 * fits none of the known shapes. current() tests visibility first, then the name, and only for an
 * unknown name consults the cache by cursor serial, converting the pixels through argb_to_rgba on
 * the first meeting. The numbers it hands out are indices into `images`, so entries already there
 * must keep their place while logged shapes refer to them.
 */
#include "platform/capture/cursor_img.h"

#include "platform/desktop/x11.h"

#include <algorithm>
#include <utility>

namespace tavlio::platform {

CursorKind kind_for_cursor_name(std::string_view name) {
  static const std::pair<std::string_view, CursorKind> table[] = {
      {"left_ptr", CursorKind::Arrow},
      {"default", CursorKind::Arrow},
      {"arrow", CursorKind::Arrow},
      {"top_left_arrow", CursorKind::Arrow},
      {"xterm", CursorKind::Text},
      {"text", CursorKind::Text},
      {"ibeam", CursorKind::Text},
      {"vertical-text", CursorKind::Text},
      {"hand", CursorKind::Hand},
      {"hand1", CursorKind::Hand},
      {"hand2", CursorKind::Hand},
      {"pointer", CursorKind::Hand},
      {"pointing_hand", CursorKind::Hand},
      {"watch", CursorKind::Wait},
      {"wait", CursorKind::Wait},
      {"progress", CursorKind::Wait},
      {"left_ptr_watch", CursorKind::Wait},
      {"half-busy", CursorKind::Wait},
      {"crosshair", CursorKind::Cross},
      {"cross", CursorKind::Cross},
      {"tcross", CursorKind::Cross},
      {"sb_h_double_arrow", CursorKind::ResizeH},
      {"h_double_arrow", CursorKind::ResizeH},
      {"ew-resize", CursorKind::ResizeH},
      {"col-resize", CursorKind::ResizeH},
      {"size_hor", CursorKind::ResizeH},
      {"left_side", CursorKind::ResizeH},
      {"right_side", CursorKind::ResizeH},
      {"e-resize", CursorKind::ResizeH},
      {"w-resize", CursorKind::ResizeH},
      {"sb_v_double_arrow", CursorKind::ResizeV},
      {"v_double_arrow", CursorKind::ResizeV},
      {"ns-resize", CursorKind::ResizeV},
      {"row-resize", CursorKind::ResizeV},
      {"size_ver", CursorKind::ResizeV},
      {"top_side", CursorKind::ResizeV},
      {"bottom_side", CursorKind::ResizeV},
      {"n-resize", CursorKind::ResizeV},
      {"s-resize", CursorKind::ResizeV},
      {"bd_double_arrow", CursorKind::ResizeNwse},
      {"nwse-resize", CursorKind::ResizeNwse},
      {"size_fdiag", CursorKind::ResizeNwse},
      {"top_left_corner", CursorKind::ResizeNwse},
      {"bottom_right_corner", CursorKind::ResizeNwse},
      {"nw-resize", CursorKind::ResizeNwse},
      {"se-resize", CursorKind::ResizeNwse},
      {"fd_double_arrow", CursorKind::ResizeNesw},
      {"nesw-resize", CursorKind::ResizeNesw},
      {"size_bdiag", CursorKind::ResizeNesw},
      {"top_right_corner", CursorKind::ResizeNesw},
      {"bottom_left_corner", CursorKind::ResizeNesw},
      {"ne-resize", CursorKind::ResizeNesw},
      {"sw-resize", CursorKind::ResizeNesw},
      {"fleur", CursorKind::Move},
      {"move", CursorKind::Move},
      {"all-scroll", CursorKind::Move},
      {"size_all", CursorKind::Move},
      {"not-allowed", CursorKind::NotAllowed},
      {"crossed_circle", CursorKind::NotAllowed},
      {"forbidden", CursorKind::NotAllowed},
      {"no-drop", CursorKind::NotAllowed},
      {"circle", CursorKind::NotAllowed},
  };
  // The match is exact and case-sensitive, so an empty name or a theme's own spelling falls
  // through to Other.
  for (const auto& [n, kind] : table)
    if (n == name) return kind;
  return CursorKind::Other;
}

std::vector<uint8_t> argb_to_rgba(const unsigned long* pixels, size_t count) {
  std::vector<uint8_t> out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    // Each pixel fills a whole unsigned long, which has 64 bits on common 64-bit systems; only the
    // low 32 hold the colour.
    uint32_t p = uint32_t(pixels[i] & 0xffffffffu);
    uint32_t a = p >> 24;
    uint8_t* o = &out[i * 4];
    // Full transparency is settled here because the division by alpha below would be a division by
    // zero.
    if (a == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    // Undoes the premultiplication with rounding: a channel of 64 at alpha 128 gives (64 × 255 +
    // 64) / 128 = 128. The cap catches a channel larger than its alpha: 200 at alpha 100 would
    // give 510 and wrap in a byte.
    auto straight = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
    o[0] = straight((p >> 16) & 0xff);
    o[1] = straight((p >> 8) & 0xff);
    o[2] = straight(p & 0xff);
    o[3] = uint8_t(a);
  }
  return out;
}

CursorPictures::CursorPictures(XConnection& connection) : connection_(connection) {
  XFixesSelectCursorInput(connection.display(), connection.root(), XFixesDisplayCursorNotifyMask);
}

std::optional<PointerShape> CursorPictures::current() {
  if (connection_.lost()) return std::nullopt;
  XFixesCursorImage* image = XFixesGetCursorImage(connection_.display());
  if (image == nullptr) return std::nullopt;
  size_t count = size_t(image->width) * image->height;
  // One pixel with some alpha is enough to end the scan; an image without pixels counts as hidden.
  bool visible = false;
  for (size_t i = 0; i < count && !visible; ++i)
    visible = (image->pixels[i] >> 24) & 0xff;
  PointerShape shape;
  // The view points into the image, so it must not be used after XFree.
  std::string_view name = image->name != nullptr ? std::string_view(image->name) : std::string_view();
  if (!visible) {
    shape.kind = CursorKind::Hidden; // an invisible cursor is how X programs hide it
  } else if ((shape.kind = kind_for_cursor_name(name)) == CursorKind::Other) {
    // An empty entry is cached as well, so a cursor that is too large is not tried again on each
    // call.
    auto it = cache_.find(image->cursor_serial);
    if (it == cache_.end()) {
      std::optional<uint32_t> number;
      if (image->width >= 1 && image->width <= 256 && image->height >= 1 && image->height <= 256) {
        CursorImage picture;
        picture.rgba = argb_to_rgba(image->pixels, count);
        picture.width = image->width;
        picture.height = image->height;
        // Keeps the hotspot inside the picture: at width 24 an xhot of 24 becomes 23. The size
        // test above keeps the subtraction from wrapping at zero.
        picture.hotspot = {std::min<uint32_t>(image->xhot, image->width - 1),
                           std::min<uint32_t>(image->yhot, image->height - 1)};
        images.push_back(std::move(picture));
        number = uint32_t(images.size() - 1);
      }
      it = cache_.emplace(image->cursor_serial, number).first;
    }
    shape.image = it->second;
  }
  XFree(image);
  return shape;
}

} // namespace tavlio::platform
