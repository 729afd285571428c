/*
 * Builds the GLSL 3.30 text for three kinds of draw: regions of the frame, a plain fast path for
 * the recording's interior, and sprites. Each fragment source is a fixed body behind a few #define
 * lines, so a choice made per variant costs nothing per pixel. No GL call is made here and nothing
 * is kept between calls; the same arguments give the same text. The vertex and fragment stages of
 * a kind must be linked with each other, since they share a uniform block or named varyings. The
 * vertex stages take their corners from gl_VertexID, so a draw needs six vertices and no
 * attributes.
 */
#include "render/shaders.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavlio::render {

namespace {

// Signed distance from P to the edge of box R (left, top, right, bottom) with corner radius r:
// negative inside, zero on the edge, positive outside. The box is shrunk by r, measured, then
// grown back. For R = (0, 0, 100, 50) and r = 10, the point (50, 0) gives q = (-40, 10) and 10 -
// 10 = 0; the centre gives -15 - 10 = -25. Callers turn it into edge coverage with clamp(0.5 - d,
// 0, 1), a ramp one pixel wide.
#define ROUNDED_BOX_DISTANCE                                                                                 \
  "float rounded_box(vec2 P, vec4 R, float r) {\n"                                                           \
  "  vec2 c = (R.xy + R.zw) * 0.5;\n"                                                                        \
  "  vec2 h = (R.zw - R.xy) * 0.5 - vec2(r);\n"                                                              \
  "  vec2 q = abs(P - c) - h;\n"                                                                             \
  "  return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;\n"                                      \
  "}\n"

// With std140 the order and types here fix the byte offsets, so whatever fills the buffer must
// change together with this list. The two leading vec2s share 16 bytes, redact starts at byte 160,
// hl at 512, and the block ends at 608. The kinds are packed four to a vec4 because a float array
// would spend 16 bytes on each element: area 6 reads kinds[1][2]. Limits are 16 hidden areas and 4
// highlights. Used as divisors, q.w (the mosaic block's side) must not be zero and bg_c.w (the
// middle stop) must stay below 1.
#define FRAME_BLOCK                                                                                          \
  "layout(std140) uniform Frame {\n"                                                                         \
  "  vec2 out_size; vec2 src_size;\n"                                                                        \
  "  vec4 screen; vec4 view; vec4 view_prev;\n"                                                              \
  "  vec4 bg_a; vec4 bg_b; vec4 bg_c; vec4 bg_img;\n"                                                        \
  "  vec4 p; vec4 q;\n"                                                                                      \
  "  vec4 redact[16]; vec4 kinds[4];\n"                                                                      \
  "  vec4 win; vec4 bar;\n"                                                                                  \
  "  vec4 hl[4]; vec4 hlp; vec4 hla;\n"                                                                      \
  "} u;\n"

// One sprite's record, 80 bytes in std140, read by both sprite stages. In `a`, y is the opacity, z
// the corner radius and w the sample count; in `b`, xy is the blur's travel in pixels and zw the
// target size, which the vertex stage divides by.
#define SPRITE_BLOCK                                                                                         \
  "layout(std140) uniform Sprite {\n"                                                                        \
  "  vec4 rect; vec4 uv; vec4 color; vec4 a; vec4 b;\n"                                                      \
  "} s;\n"

} // namespace

// The frame pass draws rectangles of whole pixels (`area`, in clip
// coordinates); every part of the formula works from gl_FragCoord.
const char* const frame_vertex_shader =
    "#version 330 core\n" FRAME_BLOCK "uniform vec4 area;\n"
    "flat out vec2 gradient_direction;\n"
    "const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, "
    "1));\n"
    "void main() {\n"
    // Once per vertex rather than once per pixel.
    "  gradient_direction = vec2(cos(u.q.x), sin(u.q.x));\n"
    "  gl_Position = vec4(mix(area.xy, area.zw, corners[gl_VertexID]), 0.0, 1.0);\n"
    "}\n";

namespace {

// Interpolating the two coordinates is exact enough to replace the per-pixel formula because both
// are linear in P and w is 1. With screen x 100 to 900, pixel 500 has uv 0.5; a view of 0 to 1000
// and a previous view of 200 to 1000 on a 1000 pixel source give 0.5 and 0.6, so five samples step
// by 0.025. Unlike screen_at, this pair neither clamps uv nor applies hidden areas or highlights,
// so plans with either need the frame shader's INTERIOR region, and `area` must stay within the
// screen rectangle.
const char* const picture_vertex_body = FRAME_BLOCK
    "uniform vec4 area;\n"
    "out vec2 first_coord;\n"
    "out vec2 last_coord;\n"
    "const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, "
    "1));\n"
    "void main() {\n"
    "  vec2 clip = mix(area.xy, area.zw, corners[gl_VertexID]);\n"
    // The corner's gl_FragCoord, then the interior's formula at the first
    // and last sample's views; the samples between lie evenly on the line.
    "  vec2 P = (clip + 1.0) * 0.5 * u.out_size;\n"
    "  vec2 uv = (P - u.screen.xy) / (u.screen.zw - u.screen.xy);\n"
    "  vec2 size = max(u.src_size, vec2(1.0));\n"
    "  first_coord = (u.view.xy + uv * (u.view.zw - u.view.xy)) / size;\n"
    "  last_coord = (u.view_prev.xy + uv * (u.view_prev.zw - u.view_prev.xy)) / size;\n"
    "  gl_Position = vec4(clip, 0.0, 1.0);\n"
    "}\n";

// The texels' mean times the draw's factor, alpha included: the renderer
// masks alpha off. Forcing alpha to one here would give the same picture,
// but Mesa's fixed-point path (22.x), which takes the one-sample shader,
// then swaps red and blue.
const char* const picture_fragment_body = "uniform sampler2D source;\n"
                                          "in vec2 first_coord;\n"
                                          "in vec2 last_coord;\n"
                                          "out vec4 colour_out;\n"
                                          "uniform vec4 factor;\n"
                                          "void main() {\n"
                                          "#if SAMPLES == 1\n"
                                          "  colour_out = texture(source, first_coord) * factor;\n"
                                          "#elif ONE_READ\n"
                                          // The same additions in the same order as below, kept
                                          // from being folded into a product, which rounds
                                          // differently.
                                          "  vec4 texel = texture(source, first_coord);\n"
                                          "  precise vec4 sum = vec4(0.0);\n"
                                          "  for (int i = 0; i < SAMPLES; i++)\n"
                                          "    sum += texel;\n"
                                          "  colour_out = sum * (factor / float(SAMPLES));\n"
                                          "#else\n"
                                          "  vec4 sum = vec4(0.0);\n"
                                          "  vec2 step = (last_coord - first_coord) / float(SAMPLES - 1);\n"
                                          "  for (int i = 0; i < SAMPLES; i++)\n"
                                          "    sum += texture(source, first_coord + float(i) * step);\n"
                                          "  colour_out = sum * (factor / float(SAMPLES));\n"
                                          "#endif\n"
                                          "}\n";

// The order of the prefix matters: #version has to come first and #extension before any code. The
// body is appended after formatting, as its GLSL braces would otherwise be taken for placeholders.
// The flag is cast to int because a bool would print as a word that #elif cannot evaluate. Samples
// of 0 become 1 and 40 becomes 16. `require` makes compilation fail where the extension is absent,
// so a one-read program needs a driver that has it.
std::string with_samples(int samples, bool one_read, const char* body) {
  // `precise` comes with GLSL 4.00 or this extension.
  return fmt::format("#version 330 core\n{}#define SAMPLES {}\n#define ONE_READ {}\n",
                     one_read ? "#extension GL_ARB_gpu_shader5 : require\n" : "", std::clamp(samples, 1, 16),
                     int(one_read)) +
         body;
}

} // namespace

// The vertex body tests neither define, so the count does not change what it computes; passing
// false keeps the extension out of this stage.
std::string picture_vertex_source(int samples) { return with_samples(samples, false, picture_vertex_body); }
// One read gives the loop's picture only where first_coord equals last_coord, that is when view
// and view_prev are the same; otherwise the motion blur would be lost. For a single sample the
// flag is dropped, since the SAMPLES == 1 branch already reads once and the extension would be
// demanded for nothing.
std::string picture_fragment_source(int samples, bool one_read) {
  return with_samples(samples, one_read && samples > 1, picture_fragment_body);
}

namespace {

// Compiled with REGION, BACKGROUND, MID_STOP, SHADOW, SCREEN_ROWS,
// BLUR_SAMPLES, HIDDEN_AREAS and HIGHLIGHTS defined: the rasterizer evaluates both sides
// of every branch, so what a plan does not use is left out at compile time.
const char* const frame_fragment_body =
    "#define BACKDROP 0\n"
    "#define SHADOW_BAND 1\n"
    "#define RIM 2\n"
    "#define INTERIOR 3\n" FRAME_BLOCK ROUNDED_BOX_DISTANCE "uniform sampler2D source;\n"
    "uniform sampler2D background;\n"
    "flat in vec2 gradient_direction;\n"
    "out vec4 colour_out;\n"
    // The recording at source pixel X after the hidden areas: a solid area
    // covers at once, a mosaic area moves X to its block's centre.
    "vec3 source_at(vec2 X) {\n"
    "#if HIDDEN_AREAS > 0\n"
    "  for (int i = 0; i < HIDDEN_AREAS; i++) {\n"
    "    vec4 r = u.redact[i];\n"
    "    if (X.x >= r.x && X.x < r.z && X.y >= r.y && X.y < r.w) {\n"
    "      if (u.kinds[i / 4][i % 4] > 0.5) return vec3(0.0);\n"
    "      X = (floor(X / u.q.w) + 0.5) * u.q.w;\n"
    "    }\n"
    "  }\n"
    "#endif\n"
    // A 0 x 0 recording has a 1 x 1 texture; keep the division finite.
    "  return textureLod(source, X / max(u.src_size, vec2(1.0)), 0.0).rgb;\n"
    "}\n"
    "#if HIGHLIGHTS > 0\n"
    "float dimming(vec2 X) {\n"
    "  float soft = u.hlp.z;\n"
    "  float any_fade = 0.0;\n"
    "  float lit = 0.0;\n"
    "  for (int i = 0; i < HIGHLIGHTS; i++) {\n"
    "    float fade = u.hla[i];\n"
    "    any_fade = max(any_fade, fade);\n"
    "    float d = rounded_box(X, u.hl[i] + vec4(-soft, -soft, soft, soft), 2.0 * soft);\n"
    "    lit = max(lit, fade * (1.0 - smoothstep(-soft, soft, d)));\n"
    "  }\n"
    "  return u.hlp.y * clamp(any_fade - lit, 0.0, 1.0);\n"
    "}\n"
    "#endif\n"
    // The recording under P, for P on or below the screen's top edge.
    "vec3 screen_at(vec2 P) {\n"
    "  vec2 uv = clamp((P - u.screen.xy) / (u.screen.zw - u.screen.xy), 0.0, 1.0);\n"
    "  vec3 sum = vec3(0.0);\n"
    "  for (int i = 0; i < BLUR_SAMPLES; i++) {\n"
    "    float f = BLUR_SAMPLES == 1 ? 0.0 : float(i) / float(BLUR_SAMPLES - 1);\n"
    "    vec4 V = mix(u.view, u.view_prev, f);\n"
    "    sum += source_at(V.xy + uv * (V.zw - V.xy));\n"
    "  }\n"
    "  vec3 inside = sum / float(BLUR_SAMPLES);\n"
    "#if HIGHLIGHTS > 0\n"
    "  inside *= 1.0 - dimming(u.view.xy + uv * (u.view.zw - u.view.xy));\n"
    "#endif\n"
    "  return inside;\n"
    "}\n"
    "vec3 background_at(vec2 P) {\n"
    "#if BACKGROUND == 0\n"
    "  float t = clamp(dot(P / u.out_size - vec2(0.5), gradient_direction) + 0.5, 0.0, 1.0);\n"
    "#if MID_STOP\n"
    "  float m = u.bg_c.w;\n"
    "  return t < m ? mix(u.bg_a.rgb, u.bg_c.rgb, t / m) : mix(u.bg_c.rgb, u.bg_b.rgb, (t - m) / (1.0 - "
    "m));\n"
    "#else\n"
    "  return mix(u.bg_a.rgb, u.bg_b.rgb, t);\n"
    "#endif\n"
    "#elif BACKGROUND == 1\n"
    "  return u.bg_a.rgb;\n"
    "#elif BACKGROUND == 2\n"
    "  return textureLod(background, (P - u.bg_img.xy) / (u.bg_img.zw - u.bg_img.xy), 0.0).rgb;\n"
    "#else\n"
    "  return vec3(0.0);\n"
    "#endif\n"
    "}\n"
    "vec3 shadowed(vec2 P, vec3 colour) {\n"
    "  float S = min(u.out_size.x, u.out_size.y);\n"
    "  float blur = 0.04 * S;\n"
    "  float d = rounded_box(P - vec2(0.0, 0.014 * S), u.win, u.p.x);\n"
    "  float a = u.p.y * 0.65 * (1.0 - smoothstep(-0.6 * blur, blur, d));\n"
    "  return mix(colour, vec3(0.0), a);\n"
    "}\n"
    "void main() {\n"
    "  vec2 P = gl_FragCoord.xy;\n"
    "#if REGION == INTERIOR\n"
    "  colour_out = vec4(screen_at(P), 1.0);\n"
    "#else\n"
    "  vec3 colour = background_at(P);\n"
    "#if REGION == SHADOW_BAND || (REGION == RIM && SHADOW)\n"
    "  colour = shadowed(P, colour);\n"
    "#endif\n"
    "#if REGION == RIM\n"
    "  float cover = clamp(0.5 - rounded_box(P, u.win, u.p.x), 0.0, 1.0);\n"
    "  if (cover > 0.0) {\n"
    "    vec3 inside = u.bar.yzw;\n"
    "#if SCREEN_ROWS\n"
    "    if (P.y >= u.screen.y) {\n"
    "      inside = screen_at(P);\n"
    "    } else if (P.y >= u.screen.y - 1.0) {\n"
    "      inside = u.bar.yzw * 0.82;\n"
    "    }\n"
    "#else\n"
    "    if (P.y >= u.screen.y - 1.0) inside = u.bar.yzw * 0.82;\n"
    "#endif\n"
    "    colour = mix(colour, inside, cover);\n"
    "  }\n"
    "#endif\n"
    "  colour_out = vec4(colour, 1.0);\n"
    "#endif\n"
    "}\n";

// Compiled with MODE (0 texture, 1 ripple, 2 masked texture, 3 box) and, for
// the texture mode, SAMPLES (0: the record's own count).
const char* const sprite_fragment_body = SPRITE_BLOCK ROUNDED_BOX_DISTANCE
    "uniform sampler2D picture;\n"
    "in vec2 pixel;\n"
    "out vec4 colour_out;\n"
    "vec4 lookup(vec2 P) {\n"
    "  vec2 t = (P - s.rect.xy) / (s.rect.zw - s.rect.xy);\n"
    "  if (t.x < 0.0 || t.x > 1.0 || t.y < 0.0 || t.y > 1.0) return vec4(0.0);\n"
    "  return textureLod(picture, mix(s.uv.xy, s.uv.zw, t), 0.0);\n"
    "}\n"
    "void main() {\n"
    "  vec2 P = pixel;\n"
    "#if MODE == 0\n"
    "#if SAMPLES > 0\n"
    "  const int n = SAMPLES;\n"
    "#else\n"
    "  int n = max(int(s.a.w), 1);\n"
    "#endif\n"
    "  vec4 sum = vec4(0.0);\n"
    "  for (int i = 0; i < n; i++) {\n"
    "    float f = n == 1 ? 0.0 : float(i) / float(n - 1);\n"
    "    vec4 c = lookup(P + s.b.xy * f);\n"
    "    sum += vec4(c.rgb * c.a, c.a);\n"
    "  }\n"
    "  sum /= float(n);\n"
    "  if (sum.a <= 0.001) discard;\n"
    "  colour_out = vec4(sum.rgb / sum.a, sum.a * s.a.y);\n"
    "#elif MODE == 1\n"
    "  vec2 C = (s.rect.xy + s.rect.zw) * 0.5;\n"
    "  float r = (s.rect.z - s.rect.x) * 0.5;\n"
    "  float d = length(P - C);\n"
    "  float w = max(0.12 * r, 1.5);\n"
    "  float ring = 1.0 - smoothstep(w / 2.0, w / 2.0 + 1.0, abs(d - (r - w)));\n"
    "  float fill = (1.0 - smoothstep(r - 1.0, r, d)) * 0.3;\n"
    "  float alpha = max(ring, fill) * s.a.y * s.color.a;\n"
    "  if (alpha <= 0.001) discard;\n"
    "  colour_out = vec4(s.color.rgb, alpha);\n"
    "#elif MODE == 3\n"
    "  float alpha = clamp(0.5 - rounded_box(P, s.rect, s.a.z), 0.0, 1.0) * s.a.y * s.color.a;\n"
    "  if (alpha <= 0.001) discard;\n"
    "  colour_out = vec4(s.color.rgb, alpha);\n"
    "#else\n"
    "  float m = clamp(0.5 - rounded_box(P, s.rect, s.a.z), 0.0, 1.0);\n"
    "  vec4 c = lookup(P);\n"
    "  float alpha = m * c.a * s.a.y;\n"
    "  if (alpha <= 0.001) discard;\n"
    "  colour_out = vec4(c.rgb, alpha);\n"
    "#endif\n"
    "}\n";

} // namespace

// The region and background numbers must agree with the body: regions 0 to 3 as defined at its
// top, backgrounds 0 gradient, 1 plain colour, 2 image, anything else black. INTERIOR skips
// background, shadow and edge coverage, so it suits only pixels wholly inside the window and at or
// below the screen's top. SHADOW_BAND darkens whatever the SHADOW define says. On a 1920 x 1080
// output the shadow is shifted down by 15.12 pixels and fades from 25.92 pixels inside the shifted
// box to 43.2 outside, which is how far the band has to reach.
std::string frame_fragment_source(const FrameVariant& v) {
  // Flags are cast to int so that #if can evaluate them. Blur samples are raised to 1 because the
  // sum is divided by them, but the area and highlight counts go in as given and must not exceed
  // 16 and 4, the sizes of the arrays they index. Each hidden area sees the position left by the
  // ones before it: with blocks of 16, x = 37 moves to (2 + 0.5) * 16 = 40, and later areas test
  // 40.
  return fmt::format("#version 330 core\n"
                     "#define REGION {}\n"
                     "#define BACKGROUND {}\n"
                     "#define MID_STOP {}\n"
                     "#define SHADOW {}\n"
                     "#define SCREEN_ROWS {}\n"
                     "#define BLUR_SAMPLES {}\n"
                     "#define HIDDEN_AREAS {}\n"
                     "#define HIGHLIGHTS {}\n",
                     int(v.region), int(v.background), int(v.mid_stop), int(v.shadow), int(v.screen_rows),
                     std::max(v.blur_samples, 1), v.hidden_areas, v.highlights) +
         frame_fragment_body;
}

// The quad is grown on every side by the blur's travel, because the fragment stage looks up the
// picture at P + b.xy * f and so finds it from pixels outside the rectangle. With b.xy = (30, 0)
// and a rectangle from x 100 to 200, the quad spans 70 to 230, and pixel 70 reaches the picture's
// left edge at its last sample. Without the growth the smear would be cut off at the rectangle.
const char* const sprite_vertex_shader =
    "#version 330 core\n" SPRITE_BLOCK "out vec2 pixel;\n"
    "const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, "
    "1));\n"
    "void main() {\n"
    "  vec2 grow = abs(s.b.xy);\n"
    "  vec2 P = mix(s.rect.xy - grow, s.rect.zw + grow, corners[gl_VertexID]);\n"
    "  pixel = P;\n"
    // Row 0 of the target is the top row: y grows upwards in clip space here.
    "  gl_Position = vec4(P.x / s.b.z * 2.0 - 1.0, P.y / s.b.w * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// Picks the program for a sprite from its four floats: a[0] holds the mode and a[3] the sample
// count. The result goes to sprite_fragment_source, whose MODE and SAMPLES must keep the same
// meaning.
SpriteVariant sprite_variant(const float a[4]) {
  SpriteVariant v;
  // The thresholds lie halfway between the whole numbers, so a mode stored as a float needs no
  // exact comparison: 0, 1, 2 and 3 map to themselves, and 2 is what remains after the other
  // tests.
  v.mode = a[0] < 0.5f ? 0 : a[0] < 1.5f ? 1 : a[0] > 2.5f ? 3 : 2;
  // Only the texture mode's code reads SAMPLES. The other modes leave the field at its default, so
  // their sample counts do not multiply the number of distinct programs.
  if (v.mode == 0) {
    // Fractions are cut off as in the shader's own int(s.a.w): 0.5 gives 1, 2.7 gives 2, 16 stays
    // 16, and 17 gives 0.
    if (a[3] < 1)
      v.samples = 1;
    else if (a[3] <= 16)
      v.samples = int(a[3]);
    else
      v.samples = 0; // too many to unroll: loop over the record's count
  }
  return v;
}

// The texture mode sums colour times alpha and divides by the total at the end, so transparent
// texels do not tint the blur: one opaque red and one empty sample average to (0.5, 0, 0, 0.5) and
// come out as pure red at alpha 0.5. The discard before that division also keeps it from dividing
// by zero. Output is straight alpha, so the draw has to blend by source alpha. A ripple of radius
// 50 has w = 6: its ring is full from 41 to 47 pixels off the centre, over a fill of 0.3.
std::string sprite_fragment_source(const SpriteVariant& v) {
  return fmt::format("#version 330 core\n#define MODE {}\n#define SAMPLES {}\n", v.mode, v.samples) +
         sprite_fragment_body;
}

} // namespace tavlio::render
