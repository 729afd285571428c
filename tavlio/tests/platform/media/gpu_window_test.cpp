// The device made on a window's EGL display: a picture uploaded on another
// thread is drawn by the window's own context, with no copy between them.
#include "platform/media/gpu.h"
#include "testenv.h"

#include <epoxy/egl.h> // before GLFW's native header, which would include EGL itself
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_EGL
#include <GLFW/glfw3native.h>

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace tavlio::platform;

namespace {

constexpr int width = 48, height = 32;

// A picture whose every pixel differs from its neighbours, BGRA top-down.
std::vector<uint8_t> pattern() {
  // Blue peaks at 47 * 5 = 235, green at 31 * 7 = 217, and red runs from 200 down to 200 - 47 - 31
  // = 122, so no channel wraps.
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      px[0] = uint8_t(x * 5);
      px[1] = uint8_t(y * 7);
      px[2] = uint8_t(200 - x - y);
      px[3] = 255;
    }
  return p;
}

// Ends GLFW on every way out of a test, including a failed ASSERT, but only if it started.
// Declared after the Display, it is destroyed before it.
struct Glfw {
  bool ok = glfwInit() == GLFW_TRUE;
  ~Glfw() {
    if (ok) glfwTerminate();
  }
};

// Needs GLFW initialised, and returns null on failure. The EGL context API is what lets
// glfwGetEGLDisplay and glfwGetEGLContext return handles, and version 3.3 core matches the
// shaders' #version 330 core.
GLFWwindow* egl_window() {
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  return glfwCreateWindow(width, height, "gpu window test", nullptr, nullptr);
}

// Draws a texture over the whole default framebuffer, its row 0 at the top.
const char* quad_vertex = R"(#version 330 core
out vec2 uv;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  uv = vec2(corner.x, 1.0 - corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";
const char* quad_fragment = R"(#version 330 core
in vec2 uv;
uniform sampler2D picture;
out vec4 colour;
void main() { colour = texture(picture, uv); }
)";

TEST(GpuWindow, ATextureFilledOnADecodeThreadIsDrawnByTheWindow) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  Glfw glfw;
  ASSERT_TRUE(glfw.ok);
  GLFWwindow* window = egl_window();
  ASSERT_NE(window, nullptr);
  glfwMakeContextCurrent(window);
  EGLDisplay window_display = glfwGetEGLDisplay();
  // Must come before anything makes the GPU device, because sharing is refused once the device is
  // in use without the window.
  ASSERT_TRUE(share_device_with_window(window_display, glfwGetEGLContext(window)));

  const std::vector<uint8_t> picture = pattern();
  Texture decoded;
  EGLDisplay decode_display = EGL_NO_DISPLAY;
  EGLContext decode_context = EGL_NO_CONTEXT;
  std::thread decoder([&] {
    auto texture = create_texture(TextureFormat::Bgra8, width, height);
    ASSERT_TRUE(texture) << texture.error().line();
    ASSERT_TRUE(upload_texture(*texture, picture));
    decode_display = eglGetCurrentDisplay();
    decode_context = eglGetCurrentContext();
    // The upload has to be complete before another context samples the texture.
    glFinish();
    decoded = std::move(*texture);
  });
  decoder.join();
  // A failed ASSERT inside the lambda only leaves the lambda, so this check is what stops the test
  // when the decoder thread failed.
  ASSERT_TRUE(decoded);
  // The thread must be on the same display as the window but in a context of its own. Otherwise
  // the drawing below would not prove that textures are shared.
  EXPECT_EQ(decode_display, window_display);
  EXPECT_NE(decode_context, glfwGetEGLContext(window));

  // The window's context draws the decoder's texture as it is.
  ASSERT_EQ(eglGetCurrentContext(), glfwGetEGLContext(window));
  auto program = build_program(quad_vertex, quad_fragment);
  ASSERT_TRUE(program) << program.error().line();
  // The core profile refuses to draw without a bound vertex array, even though the shader reads no
  // attributes.
  GLuint vertex_array = 0;
  glGenVertexArrays(1, &vertex_array);
  glBindVertexArray(vertex_array);
  int fb_width = 0, fb_height = 0;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  // The comparison needs one framebuffer pixel per texel, which a scaled window would not give.
  ASSERT_EQ(fb_width, width);
  ASSERT_EQ(fb_height, height);
  glViewport(0, 0, width, height);
  // Magenta has blue 255, and the pattern's blue stops at 235, so a pixel the quad misses counts
  // as wrong.
  glClearColor(1, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glUseProgram(*program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, decoded.id());
  // Nearest sampling returns the stored bytes unblended. GL's default minifying filter would also
  // expect mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glUniform1i(glGetUniformLocation(*program, "picture"), 0);
  // Vertices 0 to 3 become the corners (0,0), (1,0), (0,1) and (1,1) from gl_VertexID alone, and
  // the strip covers the whole viewport.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  ASSERT_TRUE(check_gl("draw"));

  std::vector<uint8_t> shown(picture.size());
  // Read before the swap, after which the back buffer's contents are undefined.
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, shown.data());
  ASSERT_TRUE(check_gl("read pixels"));
  // The framebuffer's row 0 is the bottom row.
  size_t wrong = 0;
  // Picture row 0 is compared with framebuffer row 31. Alpha is left out.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        if (shown[(size_t(height - 1 - y) * width + x) * 4 + c] != picture[(size_t(y) * width + x) * 4 + c])
          ++wrong;
  EXPECT_EQ(wrong, 0u);
  glfwSwapBuffers(window);

  glDeleteVertexArrays(1, &vertex_array);
  glDeleteProgram(*program);
  decoded = Texture(); // deleted on the window's context, which shares it
  glfwDestroyWindow(window);
}

TEST(GpuWindow, SharingRefusesNoHandlesAndADeviceAlreadyInUse) {
  EXPECT_FALSE(share_device_with_window(nullptr, nullptr));
  // Makes the device without a window, so the sharing attempt below comes too late.
  ASSERT_TRUE(make_gpu_current());
  EGLContext headless = eglGetCurrentContext();
  auto late = share_device_with_window(eglGetCurrentDisplay(), headless);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().line(), "the GPU device is already in use without the window");
}

} // namespace
