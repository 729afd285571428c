#include "render/renderer.h"

#include "log.h"
#include "render/frame_pass.h"
#include "render/frame_work.h"
#include "render/shaders.h"
#include "render/sprites.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include <epoxy/gl.h>

namespace tavlio::render {
namespace {

// Bytes of the per-sprite uniform slots and how many there are.
constexpr size_t sprite_slot_bytes = 256;
constexpr size_t sprite_buffer_bytes = max_sprites * sprite_slot_bytes;
constexpr size_t readback_slots = 3;

struct ReadbackSlot {
  GLuint buffer = 0;
  GLsync fence = nullptr;
  bool pending = false;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t pitch = 0;
};

struct FrameProgram {
  GLuint program = 0;
  GLint area = -1;   // the rectangle uniform
  GLint factor = -1; // Picture: the multiplier
};

// Binds the program's uniform block and texture units; names the program
// does not use are skipped.
void bind_program_inputs(GLuint program, const char* block, unsigned binding,
                         std::initializer_list<std::pair<const char*, unsigned>> samplers) {
  GLuint index = glGetUniformBlockIndex(program, block);
  if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, binding);
  glUseProgram(program);
  for (auto [name, unit] : samplers)
    glUniform1i(glGetUniformLocation(program, name), GLint(unit));
  glUseProgram(0);
}

// Uploads straight-alpha RGBA rows as a picture; sizes are raised to at
// least 1.
base::Result<Sprite> make_sprite(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  Sprite sprite;
  sprite.width = std::max(width, 1u);
  sprite.height = std::max(height, 1u);
  if (rgba.size() < size_t(sprite.width) * sprite.height * 4)
    return base::failf("picture of {} bytes is too small for {}x{}", rgba.size(), sprite.width,
                       sprite.height);
  sprite.texture = TRY(platform::create_texture(platform::TextureFormat::Rgba8, sprite.width, sprite.height));
  TRY_STATUS(platform::upload_texture(sprite.texture, rgba));
  return sprite;
}

// The whole pixels a sprite's quad (its rectangle grown by the blur offset)
// can touch, with a pixel to spare: empty when it lies outside, the whole
// output when it is not a number.
PixelRect sprite_pixels(const SpriteRecord& r, uint32_t W, uint32_t H) {
  const float gx = std::fabs(r.b[0]) + 1, gy = std::fabs(r.b[1]) + 1;
  const float x0 = std::min(r.rect[0], r.rect[2]) - gx, x1 = std::max(r.rect[0], r.rect[2]) + gx;
  const float y0 = std::min(r.rect[1], r.rect[3]) - gy, y1 = std::max(r.rect[1], r.rect[3]) + gy;
  const float all[] = {r.rect[0], r.rect[1], r.rect[2], r.rect[3], x0, y0, x1, y1};
  if (!std::all_of(std::begin(all), std::end(all), [](float v) { return std::isfinite(v); }))
    return {0, 0, int(W), int(H)};
  auto edge = [](float v, uint32_t limit) { return int(std::clamp(v, 0.0f, float(limit))); };
  return intersect(
      {edge(std::floor(x0), W), edge(std::floor(y0), H), edge(std::ceil(x1), W), edge(std::ceil(y1), H)},
      {0, 0, int(W), int(H)});
}

// Output row 0 is the top row, which is y = -1 in clip space here.
void set_area(GLint location, const PixelRect& a, uint32_t W, uint32_t H) {
  glUniform4f(location, float(a.x0) / float(W) * 2 - 1, float(a.y0) / float(H) * 2 - 1,
              float(a.x1) / float(W) * 2 - 1, float(a.y1) / float(H) * 2 - 1);
}

// The whole area's quad each time, cut by the scissor, so that every pixel
// gets the coordinates it gets in one draw.
void draw_parts(const std::vector<PixelRect>& parts) {
  for (const PixelRect& r : parts) {
    glScissor(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
}

// The programs of one frame, compiled before any drawing state is touched.
struct FramePrograms {
  std::vector<FrameProgram> draws;
  // Blurred pictures: the tiles that read one colour only take one read.
  std::vector<std::optional<PictureSplit>> splits;
  std::vector<FrameProgram> one_read;
  std::vector<GLuint> sprites;
};

std::shared_ptr<spdlog::logger> render_log() {
  static auto log = base::logger("tavlio::render");
  return log;
}

} // namespace

struct Renderer::State {
  // Programs compiled on first use, one per variant a plan needed.
  std::map<FrameVariant, FrameProgram> frame_programs;
  std::map<SpriteVariant, GLuint> sprite_programs;
  GLuint vertex_array = 0;
  GLuint sampler = 0;
  // The background and shadow regions of the last frame that drew them,
  // copied instead of drawn while what they depend on stays the same.
  std::optional<platform::Texture> backdrop;
  GLuint backdrop_framebuffer = 0;
  BackdropRecord backdrop_record;
  // The output target keeps them too: while true, its background and
  // shadow regions hold the cache's pixels except under `sprite_damage`,
  // where the last frame's sprites drew. Only those parts are copied again.
  bool output_backdrop = false;
  std::vector<PixelRect> sprite_damage;
  // While true, every pixel of the output outside `sprite_damage` holds the
  // frame pass of the drawn frame's uniform over the current source picture:
  // a frame of that uniform only draws the pass again under the old sprites.
  bool picture_kept = false;
  GLuint frame_buffer = 0;  // "frame u"
  GLuint sprite_buffer = 0; // "sprite u"
  GLuint output_framebuffer = 0;
  GLuint copy_framebuffers[2] = {0, 0};

  Sprite white;
  platform::Texture source;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  GLuint pending_copy = 0;
  // The source picture's one-colour blocks; none known for a shared copy.
  FlatBlocks flat_blocks;
  bool one_read_failed = false; // its program did not build: blurred pictures are read in full

  struct Camera {
    Sprite sprite; // at least 1 x 1
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::optional<Camera> camera;
  std::optional<platform::Texture> output;

  FramePictures<Sprite> pictures{
      [](uint32_t w, uint32_t h, std::vector<uint8_t> rgba) { return make_sprite(w, h, rgba); }};
  bool read_background_files = true;

  std::vector<ReadbackSlot> ring;
  size_t next_slot = 0;

  // What the output target holds, for render_changes: not valid when a
  // picture input changed since, or the last draw did not finish.
  DrawnFrame drawn;

  ~State() {
    drop_ring();
    if (!platform::gpu_context_current()) return; // names are leaked rather than deleted on a wrong context
    for (auto& [variant, entry] : frame_programs)
      glDeleteProgram(entry.program);
    for (auto& [variant, program] : sprite_programs)
      glDeleteProgram(program);
    glDeleteVertexArrays(1, &vertex_array);
    glDeleteSamplers(1, &sampler);
    GLuint buffers[2] = {frame_buffer, sprite_buffer};
    glDeleteBuffers(2, buffers);
    glDeleteFramebuffers(1, &output_framebuffer);
    glDeleteFramebuffers(1, &backdrop_framebuffer);
    glDeleteFramebuffers(2, copy_framebuffers);
  }

  void drop_ring() {
    if (platform::gpu_context_current()) {
      for (ReadbackSlot& s : ring) {
        if (s.fence) glDeleteSync(s.fence);
        glDeleteBuffers(1, &s.buffer);
      }
    }
    ring.clear();
    next_slot = 0;
  }

  // The output target at W x H, made or remade.
  base::Status prepare_output(uint32_t W, uint32_t H) {
    if (output && output->width() == W && output->height() == H) return {};
    output.reset();
    drop_ring();
    drawn.valid = false;
    picture_kept = false;
    output_backdrop = false;
    auto target = platform::create_texture(platform::TextureFormat::Bgra8, W, H);
    if (!target) return base::fail(std::move(target.error()).context(fmt::format("output of {}x{}", W, H)));
    output = std::move(*target);
    glBindFramebuffer(GL_FRAMEBUFFER, output_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output->id(), 0);
    GLenum complete = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (complete == GL_FRAMEBUFFER_COMPLETE) {
      // Opaque from the start: the picture draws leave alpha as it is.
      glDisable(GL_SCISSOR_TEST);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (complete != GL_FRAMEBUFFER_COMPLETE) {
      output.reset();
      return base::failf("output of {}x{}: framebuffer incomplete (0x{:x})", W, H, complete);
    }
    return {};
  }

  // The cache target at the output's size.
  base::Status prepare_backdrop(uint32_t W, uint32_t H) {
    if (!backdrop_framebuffer) glGenFramebuffers(1, &backdrop_framebuffer);
    if (backdrop && backdrop->width() == W && backdrop->height() == H) return {};
    backdrop_record.valid = false;
    output_backdrop = false;
    backdrop = TRY_CTX(platform::create_texture(platform::TextureFormat::Bgra8, W, H), "background cache");
    glBindFramebuffer(GL_FRAMEBUFFER, backdrop_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, backdrop->id(), 0);
    const GLenum complete = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (complete != GL_FRAMEBUFFER_COMPLETE) {
      backdrop.reset();
      return base::failf("background cache of {}x{}: framebuffer incomplete (0x{:x})", W, H, complete);
    }
    return {};
  }

  base::Result<FrameProgram> frame_program(const FrameVariant& variant) {
    if (auto it = frame_programs.find(variant); it != frame_programs.end()) return it->second;
    FrameProgram entry;
    if (variant.region == FrameRegion::Picture) {
      const std::string vertex = picture_vertex_source(variant.blur_samples);
      const std::string fragment = picture_fragment_source(variant.blur_samples, variant.one_read);
      entry.program = TRY_CTX(platform::build_program(vertex.c_str(), fragment.c_str()), "frame pass");
    } else {
      std::string fragment = frame_fragment_source(variant);
      entry.program = TRY_CTX(platform::build_program(frame_vertex_shader, fragment.c_str()), "frame pass");
    }
    bind_program_inputs(entry.program, "Frame", frame_block_binding,
                        {{"source", source_unit}, {"background", background_unit}});
    entry.area = glGetUniformLocation(entry.program, "area");
    entry.factor = glGetUniformLocation(entry.program, "factor");
    frame_programs.emplace(variant, entry);
    return entry;
  }

  base::Result<GLuint> sprite_program(const SpriteVariant& variant) {
    if (auto it = sprite_programs.find(variant); it != sprite_programs.end()) return it->second;
    std::string fragment = sprite_fragment_source(variant);
    GLuint program = TRY_CTX(platform::build_program(sprite_vertex_shader, fragment.c_str()), "sprite pass");
    bind_program_inputs(program, "Sprite", sprite_block_binding, {{"picture", sprite_unit}});
    sprite_programs.emplace(variant, program);
    return program;
  }

  base::Result<FramePrograms> programs_for(const FrameWork& work, const std::vector<FrameDraw>& draws);
  void upload_uniforms(const FrameWork& work);
  void copy_shared_source();
  void bind_pass(uint32_t W, uint32_t H, GLuint background_texture);
  void draw_backdrop(const std::vector<FrameDraw>& draws, const FramePrograms& programs, bool reuse,
                     uint32_t W, uint32_t H);
  GLuint draw_pass(const std::vector<FrameDraw>& draws, const FramePrograms& programs, bool cacheable,
                   bool keep_picture, uint32_t W, uint32_t H);
  std::vector<PixelRect> draw_sprites(const std::vector<SpriteDraw>& sprites,
                                      const std::vector<GLuint>& programs, GLuint current, uint32_t W,
                                      uint32_t H);
};

base::Result<RenderDevice> create_render_device() {
  if (auto status = platform::make_gpu_current(); !status)
    return base::failf("no GPU adapter: {}", status.error().line());
  RenderDevice device;
  const GLubyte* name = glGetString(GL_RENDERER);
  device.adapter = name ? reinterpret_cast<const char*>(name) : "unknown";
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &device.max_texture_size);
  render_log()->info("render adapter: {}", device.adapter);
  return device;
}

Renderer::Renderer() = default;
Renderer::~Renderer() = default;
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

base::Result<Renderer> Renderer::create(uint32_t source_width, uint32_t source_height,
                                        std::span<const std::optional<RecordedCursor>> cursors) {
  TRY_STATUS_CTX(platform::make_gpu_current(), "renderer");
  Renderer r;
  r.state_ = std::make_unique<State>();
  State& s = *r.state_;

  glGenSamplers(1, &s.sampler);
  glSamplerParameteri(s.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(s.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(s.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s.sampler, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameterf(s.sampler, GL_TEXTURE_MIN_LOD, 0);
  glSamplerParameterf(s.sampler, GL_TEXTURE_MAX_LOD, 32);

  // The plainest programs now, so that a device that cannot compile them
  // fails here rather than on the first frame.
  TRY(s.frame_program(FrameVariant{}));
  TRY(s.sprite_program(SpriteVariant{}));

  glGenBuffers(1, &s.frame_buffer);
  glBindBuffer(GL_UNIFORM_BUFFER, s.frame_buffer);
  glBufferData(GL_UNIFORM_BUFFER, sizeof(FrameUniform), nullptr, GL_DYNAMIC_DRAW);
  glGenBuffers(1, &s.sprite_buffer);
  glBindBuffer(GL_UNIFORM_BUFFER, s.sprite_buffer);
  glBufferData(GL_UNIFORM_BUFFER, sprite_buffer_bytes, nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);

  glGenVertexArrays(1, &s.vertex_array);
  glGenFramebuffers(1, &s.output_framebuffer);
  glGenFramebuffers(2, s.copy_framebuffers);
  TRY_STATUS_CTX(platform::check_gl("renderer set-up"), "renderer");

  const uint8_t white[4] = {255, 255, 255, 255};
  s.white = TRY_CTX(make_sprite(1, 1, white), "default sprite");
  s.source_width = source_width;
  s.source_height = source_height;
  s.source = TRY_CTX(platform::create_texture(platform::TextureFormat::Bgra8, std::max(source_width, 1u),
                                              std::max(source_height, 1u)),
                     "source texture");
  s.pictures.add_recorded(cursors);
  return r;
}

const platform::Texture& Renderer::source_texture() const { return state_->source; }

std::pair<uint32_t, uint32_t> Renderer::source_size() const {
  return {state_->source_width, state_->source_height};
}

base::Status Renderer::upload_source(std::span<const uint8_t> bgra, size_t stride) {
  State& s = *state_;
  s.drawn.valid = false;
  s.picture_kept = false;
  s.flat_blocks = {};
  TRY_STATUS(platform::upload_texture(s.source, bgra, stride));
  const uint32_t w = s.source.width(), h = s.source.height();
  const size_t pitch = stride ? stride : size_t(w) * 4;
  if (bgra.size() >= pitch * (h - 1) + size_t(w) * 4)
    s.flat_blocks = find_flat_blocks(bgra.data(), pitch, w, h);
  return {};
}

void Renderer::set_pending_shared_copy(GLuint texture) {
  state_->drawn.valid = false;
  state_->picture_kept = false;
  state_->pending_copy = texture;
  state_->flat_blocks = {};
}

base::Status Renderer::set_camera_frame(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
  State& s = *state_;
  s.drawn.valid = false;
  if (!s.camera || s.camera->width != width || s.camera->height != height) {
    Sprite sprite;
    sprite.width = std::max(width, 1u);
    sprite.height = std::max(height, 1u);
    sprite.texture =
        TRY_CTX(platform::create_texture(platform::TextureFormat::Bgra8, sprite.width, sprite.height),
                "camera texture");
    s.camera = State::Camera{std::move(sprite), width, height};
  }
  if (width == 0 || height == 0) return {};
  if (bgra.size() < size_t(width) * height * 4)
    return base::failf("camera picture of {} bytes is too small for {}x{}", bgra.size(), width, height);
  return platform::upload_texture(s.camera->sprite.texture, bgra, size_t(width) * 4);
}

const platform::Texture* Renderer::output() const { return state_->output ? &*state_->output : nullptr; }

base::Status Renderer::set_background_picture(const std::filesystem::path& path, uint32_t width,
                                              uint32_t height, std::span<const uint8_t> rgba) {
  return state_->pictures.set_background(path, width, height, rgba);
}

void Renderer::read_background_files(bool read) { state_->read_background_files = read; }

base::Result<Sprite> Renderer::upload_sprite(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  return make_sprite(width, height, rgba);
}

const Sprite& Renderer::text_sprite(const TextKey& key) { return state_->pictures.text(key); }

size_t Renderer::text_cache_size() const { return state_->pictures.text_count(); }
size_t Renderer::shape_cache_size() const { return state_->pictures.shape_count(); }

base::Status Renderer::render(const FramePlan& plan) {
  TRY(draw(plan, false));
  return {};
}

base::Result<bool> Renderer::render_changes(const FramePlan& plan) { return draw(plan, true); }

base::Result<bool> Renderer::draw(const FramePlan& plan, bool skip_unchanged) {
  State& s = *state_;
  while (glGetError() != GL_NO_ERROR) {
    // errors left by other users of the context are not ours to report
  }
  const uint32_t W = std::max(plan.out_size.first, 1u), H = std::max(plan.out_size.second, 1u);

  // 1. Output target.
  TRY_STATUS(s.prepare_output(W, H));

  // 2. Background picture, 3. frame uniform, 4. sprite list.
  if (s.read_background_files) s.pictures.read_background(plan);
  std::optional<std::pair<uint32_t, uint32_t>> camera_size;
  if (s.camera) camera_size = {{s.camera->sprite.width, s.camera->sprite.height}};
  FrameWork work = s.pictures.plan(plan, {s.source_width, s.source_height}, camera_size);
  const Sprite* background = s.pictures.background(plan);
  const GLuint background_texture = background ? background->texture.id() : s.white.texture.id();
  if (skip_unchanged && !s.pending_copy && s.drawn.same(work.uniform, work.background, work.sprites))
    return false;
  // Only the sprites moved since the last frame: the pass is drawn again
  // just where they were.
  const bool keep_picture = s.picture_kept && s.drawn.same_pass(work.uniform, work.background);
  s.drawn.valid = false;
  s.picture_kept = false;

  // 5. The programs this frame needs, compiled before any drawing state is
  // touched so that a failure leaves the context as it was.
  const std::vector<FrameDraw> draws = frame_draws(work.uniform, W, H);
  const FramePrograms programs = TRY(s.programs_for(work, draws));
  const bool cacheable = std::any_of(draws.begin(), draws.end(), is_backdrop);
  // Making the cache texture binds and unbinds on the active unit: done here,
  // before the frame's pictures are bound to theirs.
  if (cacheable) TRY_STATUS(s.prepare_backdrop(W, H));

  // 6. Uniform uploads: one write per buffer.
  s.upload_uniforms(work);
  // 7. The zero-copy path's picture goes into the source texture first.
  if (s.pending_copy) s.copy_shared_source();

  // 8. The pass: frame pass, then sprites. No clear: the frame pass's draws
  // cover every pixel with opaque colour.
  s.bind_pass(W, H, background_texture);
  // What the background and shadow regions depend on.
  const BackdropKey key = backdrop_key(work.uniform);
  const bool reuse_backdrop = cacheable && s.backdrop_record.holds(key, work.background);
  if (cacheable) s.draw_backdrop(draws, programs, reuse_backdrop, W, H);
  const GLuint current = s.draw_pass(draws, programs, cacheable, keep_picture, W, H);
  std::vector<PixelRect> damage = s.draw_sprites(work.sprites, programs.sprites, current, W, H);
  glDisable(GL_BLEND);
  for (unsigned unit : {source_unit, background_unit}) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindSampler(unit, 0);
  }
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glFlush();
  TRY_STATUS(platform::check_gl("render"));
  s.drawn.remember(work.uniform, work.background, std::move(work.sprites));
  if (cacheable) {
    s.backdrop_record.set(key, work.background);
    s.output_backdrop = true;
  }
  s.sprite_damage = std::move(damage);
  s.picture_kept = true;
  return true;
}

base::Result<FramePrograms> Renderer::State::programs_for(const FrameWork& work,
                                                          const std::vector<FrameDraw>& draws) {
  FramePrograms programs;
  for (const FrameDraw& d : draws)
    programs.draws.push_back(TRY(frame_program(d.variant)));
  programs.splits.resize(draws.size());
  programs.one_read.resize(draws.size());
  for (size_t i = 0; i < draws.size() && !one_read_failed; ++i) {
    const FrameVariant& v = draws[i].variant;
    if (v.region != FrameRegion::Picture || v.blur_samples < 2) continue;
    PictureSplit split = split_picture(work.uniform, draws[i].area, flat_blocks);
    if (split.flat.empty()) continue;
    FrameVariant one = v;
    one.one_read = true;
    auto program = frame_program(one);
    if (!program) {
      render_log()->warn("blurred picture: {}", program.error().line());
      one_read_failed = true;
      break;
    }
    programs.one_read[i] = *program;
    programs.splits[i] = std::move(split);
  }
  if (one_read_failed) std::fill(programs.splits.begin(), programs.splits.end(), std::nullopt);
  for (const SpriteDraw& sprite : work.sprites)
    programs.sprites.push_back(TRY(sprite_program(sprite_variant(sprite.record.a))));
  return programs;
}

void Renderer::State::upload_uniforms(const FrameWork& work) {
  glBindBuffer(GL_UNIFORM_BUFFER, frame_buffer);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof work.uniform, &work.uniform);
  std::vector<uint8_t> slots(std::max<size_t>(work.sprites.size(), 1) * sprite_slot_bytes, 0);
  for (size_t i = 0; i < work.sprites.size(); ++i)
    std::memcpy(slots.data() + i * sprite_slot_bytes, &work.sprites[i].record, sizeof(SpriteRecord));
  glBindBuffer(GL_UNIFORM_BUFFER, sprite_buffer);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, GLsizeiptr(slots.size()), slots.data());
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

void Renderer::State::copy_shared_source() {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, copy_framebuffers[0]);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, pending_copy, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, copy_framebuffers[1]);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source.id(), 0);
  GLint w = GLint(source.width()), h = GLint(source.height());
  glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  pending_copy = 0;
}

void Renderer::State::bind_pass(uint32_t W, uint32_t H, GLuint background_texture) {
  glBindFramebuffer(GL_FRAMEBUFFER, output_framebuffer);
  glViewport(0, 0, GLsizei(W), GLsizei(H));
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glBindVertexArray(vertex_array);

  glBindBufferRange(GL_UNIFORM_BUFFER, frame_block_binding, frame_buffer, 0, sizeof(FrameUniform));
  glActiveTexture(GL_TEXTURE0 + source_unit);
  glBindTexture(GL_TEXTURE_2D, source.id());
  glBindSampler(source_unit, sampler);
  glActiveTexture(GL_TEXTURE0 + background_unit);
  glBindTexture(GL_TEXTURE_2D, background_texture);
  glBindSampler(background_unit, sampler);
}

// The background and shadow regions: drawn into the cache unless it holds
// them, then copied into the output where it lacks them.
void Renderer::State::draw_backdrop(const std::vector<FrameDraw>& draws, const FramePrograms& programs,
                                    bool reuse, uint32_t W, uint32_t H) {
  // Until this frame is complete the output's background regions are
  // unknown.
  const bool output_holds = output_backdrop && reuse;
  output_backdrop = false;
  if (!reuse) {
    backdrop_record.valid = false;
    glBindFramebuffer(GL_FRAMEBUFFER, backdrop_framebuffer);
    for (size_t i = 0; i < draws.size(); ++i) {
      if (!is_backdrop(draws[i])) continue;
      glUseProgram(programs.draws[i].program);
      set_area(programs.draws[i].area, draws[i].area, W, H);
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
  }
  // Texel for texel: a same-size blit is a plain copy, far cheaper on a
  // processor-drawn device than a textured draw.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, backdrop_framebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, output_framebuffer);
  auto copy = [](const PixelRect& a) {
    glBlitFramebuffer(a.x0, a.y0, a.x1, a.y1, a.x0, a.y0, a.x1, a.y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  };
  for (const FrameDraw& d : draws) {
    if (!is_backdrop(d)) continue;
    if (!output_holds) {
      copy(d.area);
      continue;
    }
    for (const PixelRect& damage : sprite_damage)
      if (PixelRect c = intersect(d.area, damage); !c.empty()) copy(c);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, output_framebuffer);
}

// The frame pass's other draws; under a kept picture each is cut to the last
// frame's sprites. Returns the program left in use.
GLuint Renderer::State::draw_pass(const std::vector<FrameDraw>& draws, const FramePrograms& programs,
                                  bool cacheable, bool keep_picture, uint32_t W, uint32_t H) {
  GLuint current = 0;
  std::vector<PixelRect> clip_rects;
  for (size_t i = 0; i < draws.size(); ++i) {
    if (cacheable && is_backdrop(draws[i])) continue;
    std::optional<std::vector<PixelRect>> clips;
    if (keep_picture) {
      clips.emplace();
      for (const PixelRect& damage : sprite_damage)
        if (PixelRect c = intersect(draws[i].area, damage); !c.empty()) clips->push_back(c);
      if (clips->empty()) continue;
    }
    // The parts of `parts` within the clips, or `parts` without them.
    auto clipped = [&](const std::vector<PixelRect>& parts) -> const std::vector<PixelRect>& {
      if (!clips) return parts;
      clip_rects.clear();
      for (const PixelRect& part : parts)
        for (const PixelRect& c : *clips)
          if (PixelRect r = intersect(part, c); !r.empty()) clip_rects.push_back(r);
      return clip_rects;
    };
    const FrameProgram& program = programs.draws[i];
    if (program.program != current) {
      current = program.program;
      glUseProgram(current);
    }
    const PixelRect& a = draws[i].area;
    set_area(program.area, a, W, H);
    // The picture's own alpha stays out of the target, whose alpha is one
    // from its first clear on (see picture_fragment_source).
    const bool masked = draws[i].variant.region == FrameRegion::Picture;
    const float k = draws[i].factor;
    if (masked) {
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
      glUniform4f(program.factor, k, k, k, 1);
    }
    const std::optional<PictureSplit>& split = programs.splits[i];
    if (!split && !clips) {
      glDrawArrays(GL_TRIANGLES, 0, 6);
    } else if (!split) {
      glEnable(GL_SCISSOR_TEST);
      draw_parts(*clips);
      glDisable(GL_SCISSOR_TEST);
    } else {
      glEnable(GL_SCISSOR_TEST);
      draw_parts(clipped(split->rest));
      const FrameProgram& one = programs.one_read[i];
      current = one.program;
      glUseProgram(one.program);
      set_area(one.area, a, W, H);
      glUniform4f(one.factor, k, k, k, 1);
      draw_parts(clipped(split->flat));
      glDisable(GL_SCISSOR_TEST);
    }
    if (masked) glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  return current;
}

// Blends the sprites over the pass; returns where each can draw, what the
// next frame draws again under.
std::vector<PixelRect> Renderer::State::draw_sprites(const std::vector<SpriteDraw>& sprites,
                                                     const std::vector<GLuint>& programs, GLuint current,
                                                     uint32_t W, uint32_t H) {
  std::vector<PixelRect> damage;
  std::vector<GLuint> textures(sprites.size(), 0);
  const Sprite* camera_sprite = camera ? &camera->sprite : nullptr;
  for (size_t i = 0; i < sprites.size(); ++i) {
    const Sprite* picture = pictures.find(sprites[i].source, white, camera_sprite);
    textures[i] = picture ? picture->texture.id() : 0;
    if (textures[i] == 0) continue; // a picture that could not be uploaded draws nothing
    if (PixelRect covered = sprite_pixels(sprites[i].record, W, H); !covered.empty())
      damage.push_back(covered);
  }
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glActiveTexture(GL_TEXTURE0 + sprite_unit);
  glBindSampler(sprite_unit, sampler);
  for (size_t i = 0; i < sprites.size(); ++i) {
    if (textures[i] == 0) continue;
    if (programs[i] != current) {
      current = programs[i];
      glUseProgram(current);
    }
    glBindBufferRange(GL_UNIFORM_BUFFER, sprite_block_binding, sprite_buffer, GLintptr(i * sprite_slot_bytes),
                      sizeof(SpriteRecord));
    glBindTexture(GL_TEXTURE_2D, textures[i]);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
  return damage;
}

base::Result<size_t> Renderer::start_readback() {
  State& s = *state_;
  if (!s.output) return base::fail("nothing rendered");
  uint32_t W = s.output->width(), H = s.output->height();
  size_t pitch = (size_t(W) * 4 + 255) / 256 * 256;
  if (s.ring.empty()) {
    s.ring.resize(readback_slots);
    for (ReadbackSlot& slot : s.ring) {
      glGenBuffers(1, &slot.buffer);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
      glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(pitch * H), nullptr, GL_STREAM_READ);
      slot.pitch = pitch;
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    s.next_slot = 0;
  }
  size_t index = s.next_slot;
  s.next_slot = (index + 1) % readback_slots;
  ReadbackSlot& slot = s.ring[index];
  if (slot.pending) return base::failf("readback slot {} still in use", index);

  glBindFramebuffer(GL_READ_FRAMEBUFFER, s.output_framebuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, GLint(pitch / 4));
  glReadPixels(0, 0, GLsizei(W), GLsizei(H), GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  slot.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  TRY_STATUS_CTX(platform::check_gl("readback"), "readback");
  slot.pending = true;
  slot.width = W;
  slot.height = H;
  return index;
}

base::Status Renderer::read_output(std::vector<uint8_t>& out) {
  State& s = *state_;
  if (!s.output) return base::fail("nothing rendered");
  const uint32_t W = s.output->width(), H = s.output->height();
  out.resize(size_t(W) * 4 * H);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s.output_framebuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glReadPixels(0, 0, GLsizei(W), GLsizei(H), GL_BGRA, GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return platform::check_gl("readback");
}

base::Status Renderer::finish_readback(size_t index, std::vector<uint8_t>& out) {
  State& s = *state_;
  if (index >= s.ring.size() || !s.ring[index].pending)
    return base::failf("readback slot {} is empty", index);
  ReadbackSlot& slot = s.ring[index];
  slot.pending = false;
  GLsync fence = std::exchange(slot.fence, nullptr);
  GLenum waited = GL_TIMEOUT_EXPIRED;
  while (waited == GL_TIMEOUT_EXPIRED)
    waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
  glDeleteSync(fence);
  if (waited == GL_WAIT_FAILED) return base::fail(platform::check_gl("wait for readback").error());

  size_t row = size_t(slot.width) * 4;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer);
  const void* mapped =
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(slot.pitch * slot.height), GL_MAP_READ_BIT);
  if (!mapped) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    auto error = platform::check_gl("map readback buffer");
    return base::fail(error ? base::Error("map readback buffer failed") : error.error());
  }
  out.resize(row * slot.height);
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  for (uint32_t r = 0; r < slot.height; ++r)
    std::memcpy(out.data() + r * row, bytes + r * slot.pitch, row);
  glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return platform::check_gl("readback");
}

} // namespace tavlio::render
