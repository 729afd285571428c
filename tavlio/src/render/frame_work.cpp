/*
 * Decides what a new frame can reuse from the last one. Remembering a frame or backdrop stores its
 * inputs and marks the record valid; later comparisons hold new inputs against that copy.
 */
#include "render/frame_work.h"

#include "log.h"

#include <cstring>

namespace tavlio::render {

bool is_backdrop(const FrameDraw& d) {
  // A rim draw with screen_rows false lies wholly above the screen's top edge, so it reads no
  // recording and can be kept too.
  return d.variant.region == FrameRegion::Backdrop || d.variant.region == FrameRegion::ShadowBand ||
         (d.variant.region == FrameRegion::Rim && !d.variant.screen_rows);
}

void warn_picture(const std::string& what, const base::Error& error) {
  static auto log = base::logger("tavlio::render");
  log->warn("{}: {}", what, error.line());
}

// NOLINTBEGIN(bugprone-suspicious-memory-comparison): bytewise, as in same_sprites
bool DrawnFrame::same_pass(const FrameUniform& u, uint64_t background_id) const {
  // The uniform holds only where the background picture lies, so the id tells apart two pictures
  // of equal size. Bytewise, a NaN matches itself, while 0.0 and -0.0 differ, which merely costs a
  // redraw.
  return background == background_id && std::memcmp(&u, &uniform, sizeof u) == 0;
}

bool DrawnFrame::same(const FrameUniform& u, uint64_t background_id,
                      const std::vector<SpriteDraw>& list) const {
  return valid && same_pass(u, background_id) && same_sprites(list, sprites);
}

bool BackdropRecord::holds(const BackdropKey& k, uint64_t background_id) const {
  return valid && background == background_id && std::memcmp(k.data(), key.data(), sizeof k) == 0;
}
// NOLINTEND(bugprone-suspicious-memory-comparison)

void DrawnFrame::remember(const FrameUniform& u, uint64_t background_id, std::vector<SpriteDraw> list) {
  valid = true;
  uniform = u;
  background = background_id;
  sprites = std::move(list);
}

void BackdropRecord::set(const BackdropKey& k, uint64_t background_id) {
  valid = true;
  key = k;
  background = background_id;
}

} // namespace tavlio::render
