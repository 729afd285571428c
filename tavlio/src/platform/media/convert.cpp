/*
 * Turns BGRA pictures into NV12 planes, either with two shader passes read back from the GPU or
 * with integer loops on the processor. A converter comes from create, which fixes the size and the
 * place of the work and, for the GPU, builds programs and textures that later pictures reuse. The
 * convert methods check their input against that size, then run draw or walk the picture two rows
 * at a time through nv12_rows_avx2 or nv12_rows. Both row functions use one set of fixed-point
 * weights and so give the same bytes.
 */
#include "platform/media/convert.h"

#include "cpu_level.h"
#include "log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <epoxy/egl.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavlio::platform {
namespace {

auto log() {
  static auto l = base::logger("tavlio::platform::convert");
  return l;
}

// Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), computed from gl_VertexID alone, so
// no vertex buffer is needed. What lies beyond 1 is clipped.
const char* kVertex = R"(#version 330 core
void main() {
  // One triangle that covers the whole target.
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// BT.709 with the 16-235 (Y) and 16-240 (Cb, Cr) ranges. Target pixel (x, y)
// is picture pixel (x, y): texture row 0 is the picture's top row and the
// read-back puts framebuffer row 0 first, so nothing is flipped.
const char* kFragmentY = R"(#version 330 core
uniform sampler2D picture;
out vec4 result;
void main() {
  vec3 c = texelFetch(picture, ivec2(gl_FragCoord.xy), 0).rgb;
  float y = dot(c, vec3(0.2126, 0.7152, 0.0722));
  result = vec4((16.0 + 219.0 * y) / 255.0, 0.0, 0.0, 1.0);
}
)";

// Chroma of each 2 x 2 block from the mean of its four pixels.
const char* kFragmentUV = R"(#version 330 core
uniform sampler2D picture;
out vec4 result;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) * 2;
  vec3 c = (texelFetch(picture, p, 0).rgb + texelFetch(picture, p + ivec2(1, 0), 0).rgb +
            texelFetch(picture, p + ivec2(0, 1), 0).rgb + texelFetch(picture, p + ivec2(1, 1), 0).rgb) * 0.25;
  float y = dot(c, vec3(0.2126, 0.7152, 0.0722));
  float cb = (c.b - y) / 1.8556;
  float cr = (c.r - y) / 1.5748;
  result = vec4((128.0 + 224.0 * cb) / 255.0, (128.0 + 224.0 * cr) / 255.0, 0.0, 1.0);
}
)";

// The shaders' sums in 16-bit fixed point, rounded once: Y per pixel, Cb and
// Cr on the sum of each 2 x 2 block. A picture is four bytes a pixel, read
// as one little-endian word (B, G, R, A), which lets the compiler vectorize.
constexpr int32_t kYR = 11966, kYG = 40255, kYB = 4064;
// Both rows of chroma weights are scaled by 65536 / 4, since they apply to the sum of four pixels.
// Each row adds up to zero, so any grey gives exactly 128; changing one weight means balancing it
// in the others.
constexpr int32_t kCbR = -1649, kCbG = -5547, kCbB = 7196;
constexpr int32_t kCrR = 7196, kCrG = -6536, kCrB = -660;

inline uint32_t pixel(const uint8_t* row, uint32_t x) {
  uint32_t p;
  std::memcpy(&p, row + 4 * size_t(x), 4);
  return p;
}

// Adding 32768 rounds to nearest. White is 255 * 56285 + 1048576 + 32768 = 15434019, which shifts
// down to 235, and black gives 16, so the cast to uint8_t drops nothing.
inline uint8_t luma(uint32_t p) {
  return uint8_t((kYR * int32_t((p >> 16) & 255) + kYG * int32_t((p >> 8) & 255) + kYB * int32_t(p & 255) +
                  (16 << 16) + 32768) >>
                 16);
}

// Two picture rows into two Y rows and one row of UV pairs. Measured at
// 1080p: 1 ms a picture against 5-6 ms for libswscale.
//
// Under a sanitizer only the plain version: the clones' resolver runs before
// the sanitizer's runtime has started.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NV12_ROWS_CLONES
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NV12_ROWS_CLONES
#endif
#endif
#ifndef NV12_ROWS_CLONES
// The comma belongs to the macro, so that an empty expansion still leaves a valid attribute list
// below.
#define NV12_ROWS_CLONES target_clones("avx2", "default"),
#endif
// width has to be even. Each output takes width bytes, the UV row as width / 2 pairs, and
// __restrict promises that no output overlaps another or the input.
__attribute__((NV12_ROWS_CLONES optimize("O3"))) void nv12_rows(const uint8_t* top, const uint8_t* bottom,
                                                                uint8_t* __restrict y_top,
                                                                uint8_t* __restrict y_bottom,
                                                                uint8_t* __restrict uv, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x)
    y_top[x] = luma(pixel(top, x));
  for (uint32_t x = 0; x < width; ++x)
    y_bottom[x] = luma(pixel(bottom, x));
  for (uint32_t x = 0; x < width / 2; ++x) {
    const uint32_t a = pixel(top, 2 * x), b = pixel(top, 2 * x + 1), c = pixel(bottom, 2 * x),
                   d = pixel(bottom, 2 * x + 1);
    auto sum = [&](int shift) {
      return int32_t(((a >> shift) & 255) + ((b >> shift) & 255) + ((c >> shift) & 255) +
                     ((d >> shift) & 255));
    };
    const int32_t B = sum(0), G = sum(8), R = sum(16);
    // Pure blue gives the largest Cb: 7196 * 1020 + 8388608 + 32768 = 15761296, shifted down to
    // 240. Yellow gives the smallest, 16. The sum is positive before the shift, so no clamp is
    // needed.
    uv[2 * size_t(x)] = uint8_t((kCbR * R + kCbG * G + kCbB * B + (128 << 16) + 32768) >> 16);
    uv[2 * size_t(x) + 1] = uint8_t((kCrR * R + kCrG * G + kCrB * B + (128 << 16) + 32768) >> 16);
  }
}

#if defined(__x86_64__)
// Naming the target here lets the rest of the file be built for processors without AVX2. Being
// forced inline, these helpers can be called only from functions with the same target.
#define NV12_AVX2 __attribute__((target("avx2"), always_inline)) inline

NV12_AVX2 __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Eight pixels' Y, in order, as 32-bit values: the products in 16 x 16-bit
// multiply-adds, green's weight (above 32767) split in two halves.
NV12_AVX2 __m256i luma8(__m256i px) {
  const __m256i zero = _mm256_setzero_si256();
  // B, G, R, A to B, G, R, G.
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5,
                                        6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  // The multiply-add takes signed 16-bit weights, and 40255 does not fit. Green therefore appears
  // twice in bgrg, weighted 20128 and 20127, which add up to kYG exactly.
  constexpr int16_t g0 = 20128, g1 = int16_t(kYG - 20128);
  const __m256i weights =
      _mm256_setr_epi16(kYB, g0, kYR, g1, kYB, g0, kYR, g1, kYB, g0, kYR, g1, kYB, g0, kYR, g1);
  const __m256i v = _mm256_shuffle_epi8(px, bgrg);
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), weights);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), weights);
  // Unpack and hadd both work within 128-bit lanes: lo holds pixels 0, 1, 4, 5 and hi holds 2, 3,
  // 6, 7, so joining them gives 0 to 7 in order without a permute.
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32((16 << 16) + 32768)),
                           16);
}

// Cb and Cr of the four 2 x 2 blocks of eight columns of two rows, in order.
NV12_AVX2 __m256i chroma4(__m256i t, __m256i b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cb =
      _mm256_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0);
  const __m256i cr =
      _mm256_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0);
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(b, zero));
  // Adds columns 0, 2, 4, 6 to columns 1, 3, 5, 7, which leaves one B, G, R, A total per block. A
  // total is at most 1020 and fits 16 bits.
  const __m256i sums = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
  const __m256i both = _mm256_hadd_epi32(_mm256_madd_epi16(sums, cb), _mm256_madd_epi16(sums, cr));
  // Within a lane hadd leaves Cb0, Cb1, Cr0, Cr1; the shuffle makes that Cb0, Cr0, Cb1, Cr1, as
  // NV12 interleaves them.
  return _mm256_shuffle_epi32(
      _mm256_srai_epi32(_mm256_add_epi32(both, _mm256_set1_epi32((128 << 16) + 32768)), 16),
      _MM_SHUFFLE(3, 1, 2, 0));
}

// Four vectors of eight 32-bit values to 32 bytes in order.
NV12_AVX2 __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  // The packs work per lane and leave groups of four as a0 b0 c0 d0 a4 b4 c4 d4, named by their
  // first element; the permute brings a4 next to a0, and so on. Saturation never takes effect, as
  // the values lie in 16-240.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// nv12_rows 32 pixels at a time, with the same sums, each rounded and
// shifted as there.
__attribute__((target("avx2"))) void nv12_rows_avx2(const uint8_t* top, const uint8_t* bottom,
                                                    uint8_t* __restrict y_top, uint8_t* __restrict y_bottom,
                                                    uint8_t* __restrict uv, uint32_t width) {
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* t = top + 4 * size_t(x);
    const uint8_t* b = bottom + 4 * size_t(x);
    const __m256i t0 = load32(t), t1 = load32(t + 32), t2 = load32(t + 64), t3 = load32(t + 96);
    const __m256i b0 = load32(b), b1 = load32(b + 32), b2 = load32(b + 64), b3 = load32(b + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x),
                        pack32(luma8(t0), luma8(t1), luma8(t2), luma8(t3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x),
                        pack32(luma8(b0), luma8(b1), luma8(b2), luma8(b3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        pack32(chroma4(t0, b0), chroma4(t1, b1), chroma4(t2, b2), chroma4(t3, b3)));
  }
  // Width 1366 leaves x at 1344 and the last 22 columns to nv12_rows. That rest is even because
  // width is even and x is a multiple of 32.
  if (x < width)
    nv12_rows(top + 4 * size_t(x), bottom + 4 * size_t(x), y_top + x, y_bottom + x, uv + x, width - x);
}

// Relaxed order is enough, as the flag guards no other data. It is read for each pair of rows, so
// a switch can take effect in the middle of a picture, with the same bytes either way.
std::atomic<bool> plain_nv12{false};

bool nv12_avx2() {
  return base::cpu_level() >= base::CpuLevel::Avx2 && !plain_nv12.load(std::memory_order_relaxed);
}
#endif

} // namespace

void use_plain_nv12_loops(bool plain) {
#if defined(__x86_64__)
  plain_nv12 = plain;
#else
  (void)plain;
#endif
}

bool processor_only() { return std::getenv("TAVLIO_CPU") != nullptr; }

struct Nv12Converter::State {
  ConvertOn where = ConvertOn::Processor;
  uint32_t width = 0, height = 0;
  // GPU
  GLuint program_y = 0, program_uv = 0;
  Texture upload, y, uv;
  // Vertex arrays and framebuffers belong to one context; they are made
  // again when the converter moves to another thread's context.
  EGLContext context = EGL_NO_CONTEXT;
  GLuint vao = 0, fbo_y = 0, fbo_uv = 0;

  // Programs are deleted in whichever context is current, but the vertex array and framebuffers
  // only in the one that made them, as the same numbers could name other objects elsewhere. A
  // processor converter has neither programs nor a context, so nothing is deleted for it.
  ~State() {
    if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
      if (program_y) glDeleteProgram(program_y);
      if (program_uv) glDeleteProgram(program_uv);
      if (eglGetCurrentContext() == context) {
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fbo_y);
        glDeleteFramebuffers(1, &fbo_uv);
      }
    }
  }

  // Returns early when the calling thread's context is the one recorded in context. The textures y
  // and uv must exist before the first call, because they are attached here.
  base::Status bind_context_objects() {
    TRY_STATUS(make_gpu_current());
    EGLContext now = eglGetCurrentContext();
    if (now == context) return {};
    context = now;
    glGenVertexArrays(1, &vao);
    auto target = [](GLuint* fbo, const Texture& t) -> base::Status {
      glGenFramebuffers(1, fbo);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, *fbo);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.id(), 0);
      bool complete = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      if (!complete) return base::fail("NV12 plane cannot be rendered to (incomplete framebuffer)");
      return {};
    };
    TRY_STATUS(target(&fbo_y, y));
    TRY_STATUS(target(&fbo_uv, uv));
    return check_gl("NV12 targets");
  }

  base::Status draw(const Texture& picture, const Nv12Planes& out) {
    TRY_STATUS(bind_context_objects());
    glBindVertexArray(vao);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, picture.id());
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    // With an alignment of one, the row length alone sets the distance between rows. The default
    // of four would stretch a stride of 1366 to 1368.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    // GL_FRAMEBUFFER binds the draw and the read target together, so glReadPixels below reads what
    // was just drawn.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_y);
    glViewport(0, 0, GLsizei(width), GLsizei(height));
    glUseProgram(program_y);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(out.y_stride));
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RED, GL_UNSIGNED_BYTE, out.y);

    glBindFramebuffer(GL_FRAMEBUFFER, fbo_uv);
    glViewport(0, 0, GLsizei(width / 2), GLsizei(height / 2));
    glUseProgram(program_uv);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // The row length counts pixels, here pairs of two bytes: a stride of 1920 bytes becomes 960.
    // uv_stride therefore has to be even.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(out.uv_stride / 2));
    glReadPixels(0, 0, GLsizei(width / 2), GLsizei(height / 2), GL_RG, GL_UNSIGNED_BYTE, out.uv);

    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindVertexArray(0);
    return check_gl("NV12 conversion");
  }
};

// Defined here because unique_ptr needs the complete State to delete it. A default-made or
// moved-from converter has no state, so the other methods need one that came from create.
Nv12Converter::Nv12Converter() = default;
Nv12Converter::~Nv12Converter() = default;
Nv12Converter::Nv12Converter(Nv12Converter&&) noexcept = default;
Nv12Converter& Nv12Converter::operator=(Nv12Converter&&) noexcept = default;

base::Result<Nv12Converter> Nv12Converter::create(uint32_t width, uint32_t height, uint32_t fps,
                                                  ConvertOn where) {
  (void)fps; // the shader pass has no rate-dependent state
  // A chroma pair covers two columns and two rows, and the processor loop reads rows in twos, so
  // an odd size would run past the picture.
  if (width == 0 || height == 0 || width % 2 || height % 2)
    return base::failf("NV12 needs an even, non-empty picture size, not {}x{}", width, height);
  auto s = std::make_unique<State>();
  s->where = where;
  s->width = width;
  s->height = height;
  if (where == ConvertOn::Gpu) {
    TRY_STATUS_CTX(make_gpu_current(), "no GPU for NV12 conversion");
    s->program_y = TRY_CTX(build_program(kVertex, kFragmentY), "NV12 shader");
    s->program_uv = TRY_CTX(build_program(kVertex, kFragmentUV), "NV12 shader");
    for (GLuint p : {s->program_y, s->program_uv}) {
      glUseProgram(p);
      glUniform1i(glGetUniformLocation(p, "picture"), 0);
    }
    glUseProgram(0);
    s->upload = TRY(create_texture(TextureFormat::Bgra8, width, height));
    s->y = TRY(create_texture(TextureFormat::R8, width, height));
    s->uv = TRY(create_texture(TextureFormat::Rg8, width / 2, height / 2));
    // Has to follow the creation of y and uv. A plane that cannot be rendered to is thus reported
    // by create and not at the first picture.
    TRY_STATUS(s->bind_context_objects());
    log()->debug("NV12 conversion on the GPU for {}x{}", width, height);
  }
  Nv12Converter c;
  c.state_ = std::move(s);
  return c;
}

base::Status Nv12Converter::convert(std::span<const uint8_t> bgra, const Nv12Planes& out) {
  State& s = *state_;
  const size_t bytes = size_t(s.width) * 4 * s.height;
  if (bgra.size() < bytes) return base::failf("picture of {} bytes, {} needed", bgra.size(), bytes);
  if (s.where == ConvertOn::Gpu) {
    TRY_STATUS(upload_texture(s.upload, bgra));
    return s.draw(s.upload, out);
  }
  const size_t row = size_t(s.width) * 4;
  // Rows r and r + 1 share UV row r / 2: rows 1078 and 1079 go to UV row 539.
  for (uint32_t r = 0; r < s.height; r += 2) {
    const uint8_t* top = bgra.data() + r * row;
    uint8_t* y_top = out.y + r * out.y_stride;
    uint8_t* y_bottom = y_top + out.y_stride;
    uint8_t* uv = out.uv + (r / 2) * out.uv_stride;
#if defined(__x86_64__)
    if (nv12_avx2()) {
      nv12_rows_avx2(top, top + row, y_top, y_bottom, uv, s.width);
      continue;
    }
#endif
    nv12_rows(top, top + row, y_top, y_bottom, uv, s.width);
  }
  return {};
}

base::Status Nv12Converter::convert(const Texture& bgra, const Nv12Planes& out) {
  State& s = *state_;
  if (s.where != ConvertOn::Gpu) return base::fail("no GPU converter");
  // The shaders fetch texel (x, y) for pixel (x, y) without scaling, so the sizes have to match
  // exactly.
  if (bgra.width() != s.width || bgra.height() != s.height)
    return base::failf("texture of {}x{} given to a {}x{} converter", bgra.width(), bgra.height(), s.width,
                       s.height);
  return s.draw(bgra, out);
}

ConvertOn Nv12Converter::where() const { return state_->where; }
uint32_t Nv12Converter::width() const { return state_->width; }
uint32_t Nv12Converter::height() const { return state_->height; }

} // namespace tavlio::platform
