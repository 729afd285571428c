// Compositor speed on the headless GL device: 600 frames of 1080p with a
// moving zoom (eight-sample motion blur), camera bubble, window frame,
// cursor, ripple, caption and key label, each uploaded, drawn and read back.
// References from the same run: the plain frame (picture 1:1, no effects)
// through the compositor, and the floor under it: a bare textured quad drawn
// with a one-line shader and read back through a pixel buffer.
// Prints ms per frame for upload, draw (to completion) and readback, the
// processor time per frame of all threads together, and the frame rate of
// the pipelined loop with three readbacks in flight; then the same plans
// drawn by the processor renderer into memory, as the export draws where GL
// would run on the processor (its draw column is the whole frame).
#include "numbers.h"
#include "render/processor_renderer.h"
#include "render/renderer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <epoxy/gl.h>
#include <vector>

using namespace tavlio;
using namespace tavlio::render;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t W = 1920, H = 1080, src_w = 1920, src_h = 1080;
int frames = 600; // a first argument sets another count

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<uint8_t> picture(uint32_t w, uint32_t h, int seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x + seed);
      p[1] = uint8_t(y * 3);
      p[2] = uint8_t((x ^ y) + seed);
      p[3] = 255;
    }
  return px;
}

FramePlan busy_plan(int i) {
  FramePlan plan;
  plan.out_size = {W, H};
  plan.source_size = {src_w, src_h};
  plan.background.value = Background::Gradient{2};
  float pad = 0.06f * H, bar = 0.05f * src_h;
  float s = std::min((W - 2 * pad) / src_w, (H - 2 * pad) / (src_h + bar));
  float ww = src_w * s, wh = (src_h + bar) * s;
  plan.window =
      WindowBox{"", {(W - ww) / 2, (H - wh) / 2, (W + ww) / 2, (H + wh) / 2}, bar * s, WindowFrame::MacLight};
  plan.screen = {plan.window->win[0], plan.window->win[1] + bar * s, plan.window->win[2],
                 plan.window->win[3]};
  float cx = 700 + 2.0f * i, cy = 400 + 1.0f * i, hw = src_w / 4.0f, hh = src_h / 4.0f;
  plan.view = {cx - hw, cy - hh, cx + hw, cy + hh};
  plan.view_prev = {cx - 3 - hw, cy - 1.5f - hh, cx - 3 + hw, cy - 1.5f + hh};
  plan.radius = 0.015f * H;
  plan.shadow = 0.6f;
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {960, 540}, 0.8f, 1, {6, 3}};
  plan.ripples.push_back({{960, 540}, 40, 0.5f});
  float bw = 0.24f * H;
  plan.camera = CamDraw{{W - 64 - bw, H - 64 - bw, W - 64.0f, H - 64.0f}, bw / 2, {0, 0, 1, 1}, true};
  plan.caption =
      i % 120 < 60 ? "Here the export presets are nearly done" : "and the captions follow the speech";
  plan.caption_look = {CaptionStyle::Boxed, 1, false};
  plan.keys = KeyLabel{"Ctrl+Shift+E", 1};
  return plan;
}

FramePlan plain_plan() {
  FramePlan plan;
  plan.out_size = {W, H};
  plan.background.value = Background::None{};
  plan.screen = {0, 0, float(W), float(H)};
  plan.view = {0, 0, float(src_w), float(src_h)};
  plan.view_prev = plan.view;
  return plan;
}

// Processor time of the whole process (all rasterizer threads) in ms: on a
// shared machine it varies less than the wall clock.
double cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Split {
  double upload = 0, draw = 0, readback = 0;
  double cpu = 0; // processor time per frame, all steps
};

// Each step run to completion on its own, to split the cost.
Split measure_split(Renderer& r, bool busy, const std::vector<uint8_t>& screen,
                    const std::vector<uint8_t>& camera) {
  Split total;
  std::vector<uint8_t> out;
  double cpu_start = cpu_ms();
  for (int i = 0; i < frames; ++i) {
    auto t = Clock::now();
    (void)r.upload_source(screen);
    if (busy) (void)r.set_camera_frame(camera, 640, 360);
    glFinish();
    total.upload += ms_since(t);
    t = Clock::now();
    if (auto s = r.render(busy ? busy_plan(i) : plain_plan()); !s) {
      std::fprintf(stderr, "render: %s\n", s.error().line().c_str());
      std::exit(1);
    }
    glFinish();
    total.draw += ms_since(t);
    t = Clock::now();
    size_t slot = *r.start_readback();
    (void)r.finish_readback(slot, out);
    total.readback += ms_since(t);
  }
  return {total.upload / frames, total.draw / frames, total.readback / frames,
          (cpu_ms() - cpu_start) / frames};
}

// The export's way on a processor-drawn device: each frame drawn by the
// processor renderer straight into memory from the held picture.
Split measure_processor(ProcessorRenderer& r, bool busy, const std::vector<uint8_t>& screen,
                        const std::vector<uint8_t>& camera) {
  Split total;
  std::vector<uint8_t> out;
  auto held = std::make_shared<const std::vector<uint8_t>>(screen);
  double cpu_start = cpu_ms();
  for (int i = 0; i < frames; ++i) {
    auto t = Clock::now();
    (void)r.upload_source(*held, held);
    if (busy) (void)r.set_camera_frame(camera, 640, 360);
    total.upload += ms_since(t);
    t = Clock::now();
    if (auto s = r.render_changes_into(busy ? busy_plan(i) : plain_plan(), out); !s) {
      std::fprintf(stderr, "render: %s\n", s.error().line().c_str());
      std::exit(1);
    }
    total.draw += ms_since(t);
  }
  return {total.upload / frames, total.draw / frames, 0, (cpu_ms() - cpu_start) / frames};
}

// The export's way: three readbacks in flight, the oldest finished each frame.
double measure_pipelined(Renderer& r, bool busy, const std::vector<uint8_t>& screen,
                         const std::vector<uint8_t>& camera) {
  std::vector<uint8_t> out;
  std::vector<size_t> in_flight;
  auto t = Clock::now();
  for (int i = 0; i < frames; ++i) {
    (void)r.upload_source(screen);
    if (busy) (void)r.set_camera_frame(camera, 640, 360);
    (void)r.render(busy ? busy_plan(i) : plain_plan());
    in_flight.push_back(*r.start_readback());
    if (in_flight.size() == 3) {
      (void)r.finish_readback(in_flight.front(), out);
      in_flight.erase(in_flight.begin());
    }
  }
  for (size_t slot : in_flight)
    (void)r.finish_readback(slot, out);
  return ms_since(t) / frames;
}

// The floor: upload, one textured quad into a BGRA target, readback into a
// pixel buffer, with no compositor around it.
Split measure_textured_quad(const std::vector<uint8_t>& screen) {
  const char* vertex = "#version 330 core\n"
                       "out vec2 uv;\n"
                       "void main() {\n"
                       "  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                       "  uv = p;\n"
                       "  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);\n"
                       "}\n";
  const char* fragment = "#version 330 core\n"
                         "uniform sampler2D picture;\n"
                         "in vec2 uv;\n"
                         "out vec4 colour;\n"
                         "void main() { colour = vec4(texture(picture, uv).rgb, 1.0); }\n";
  auto program = platform::build_program(vertex, fragment);
  auto source = platform::create_texture(platform::TextureFormat::Bgra8, src_w, src_h);
  auto target = platform::create_texture(platform::TextureFormat::Bgra8, W, H);
  if (!program || !source || !target) {
    std::fprintf(stderr, "textured quad set-up failed\n");
    std::exit(1);
  }
  GLuint framebuffer = 0, vertex_array = 0, pixels = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target->id(), 0);
  glGenVertexArrays(1, &vertex_array);
  glGenBuffers(1, &pixels);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pixels);
  glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(W) * H * 4, nullptr, GL_STREAM_READ);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  std::vector<uint8_t> out(size_t(W) * H * 4);

  Split total;
  double cpu_start = cpu_ms();
  for (int i = 0; i < frames; ++i) {
    auto t = Clock::now();
    (void)platform::upload_texture(*source, screen);
    glFinish();
    total.upload += ms_since(t);
    t = Clock::now();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, W, H);
    glUseProgram(*program);
    glBindVertexArray(vertex_array);
    glBindTexture(GL_TEXTURE_2D, source->id());
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFinish();
    total.draw += ms_since(t);
    t = Clock::now();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pixels);
    glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(W) * H * 4, GL_MAP_READ_BIT);
    if (mapped) std::memcpy(out.data(), mapped, out.size());
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    total.readback += ms_since(t);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindVertexArray(0);
  glUseProgram(0);
  total.cpu = cpu_ms() - cpu_start;
  glDeleteBuffers(1, &pixels);
  glDeleteVertexArrays(1, &vertex_array);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteProgram(*program);
  return {total.upload / frames, total.draw / frames, total.readback / frames, total.cpu / frames};
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1) frames = std::max(1, base::parse_decimal<int>(argv[1]).value_or(0));
  auto device = create_render_device();
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().line().c_str());
    return 1;
  }
  std::printf("adapter: %s\n", device->adapter.c_str());
  auto renderer = Renderer::create(src_w, src_h, {});
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().line().c_str());
    return 1;
  }
  auto processor = ProcessorRenderer::create(src_w, src_h, {});
  if (!processor) {
    std::fprintf(stderr, "%s\n", processor.error().line().c_str());
    return 1;
  }
  std::vector<uint8_t> screen = picture(src_w, src_h, 0), camera = picture(640, 360, 7);
  // Warm-up: shaders, text and cursor pictures, the readback ring and the
  // allocator's first big blocks.
  std::vector<uint8_t> warm;
  auto first = Clock::now();
  (void)renderer->render(busy_plan(0));
  (void)renderer->finish_readback(*renderer->start_readback(), warm);
  double first_ms = ms_since(first);
  for (int i = 0; i < 10; ++i) {
    (void)renderer->render(i % 2 ? busy_plan(i) : plain_plan());
    (void)renderer->finish_readback(*renderer->start_readback(), warm);
  }
  for (int i = 0; i < 10; ++i)
    (void)processor->render_changes_into(i % 2 ? busy_plan(i) : plain_plan(), warm);

  Split quad = measure_textured_quad(screen);
  Split plain = measure_split(*renderer, false, screen, camera);
  Split busy = measure_split(*renderer, true, screen, camera);
  Split busy_processor = measure_processor(*processor, true, screen, camera);
  Split plain_processor = measure_processor(*processor, false, screen, camera);
  double plain_pipe = measure_pipelined(*renderer, false, screen, camera);
  double busy_pipe = measure_pipelined(*renderer, true, screen, camera);

  std::printf("%d frames of %ux%u, ms per frame      upload   draw   readback   total   cpu time\n", frames,
              W, H);
  auto row = [](const char* name, const Split& x) {
    std::printf("  %-42s %6.2f %6.2f %8.2f %9.2f %8.1f\n", name, x.upload, x.draw, x.readback,
                x.upload + x.draw + x.readback, x.cpu);
  };
  row("busy plan (ours)", busy);
  row("plain frame (reference)", plain);
  row("textured quad (floor)", quad);
  row("busy plan on the processor (ours)", busy_processor);
  row("plain frame on the processor (reference)", plain_processor);
  std::printf("first busy frame (shaders compiled, pictures made): %.1f ms\n", first_ms);
  std::printf(
      "pipelined, 3 readbacks in flight: busy %.2f ms/frame (%.1f fps), plain %.2f ms/frame (%.1f fps)\n",
      busy_pipe, 1000 / busy_pipe, plain_pipe, 1000 / plain_pipe);
  return 0;
}
