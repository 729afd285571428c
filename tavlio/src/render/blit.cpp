/*
 * Copies textures by attaching source and target to two reused framebuffers and blitting between
 * them.
 */
#include "render/blit.h"

#include "platform/media/gpu.h"

namespace tavlio::render {

// Needs a current GL context, as does the destructor.
TextureCopier::TextureCopier() { glGenFramebuffers(2, framebuffers_); }

TextureCopier::~TextureCopier() { glDeleteFramebuffers(2, framebuffers_); }

base::Status TextureCopier::copy(uint32_t from, uint32_t to, uint32_t width, uint32_t height,
                                 const char* what) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers_[0]);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, from, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers_[1]);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, to, 0);
  // Equal rectangles mean no scaling, so each texel maps to one texel.
  glBlitFramebuffer(0, 0, GLint(width), GLint(height), 0, 0, GLint(width), GLint(height), GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
  // Leaves framebuffer 0 bound, not the caller's earlier binding.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  return platform::check_gl(what);
}

} // namespace tavlio::render
