// Everything needed to draw any frame of one edited recording (`Scene`), and
// the resolved plan of one output frame (`FramePlan`): where the screen
// picture goes and which part of it shows, the camera, the cursor, clicks,
// keys, captions, texts, hidden areas and highlights, all as plain numbers.
// Both are pure computation; the GPU never sees an `Edit`.
#pragma once

#include "cursor.h"
#include "model/edit.h"
#include "model/faces.h"
#include "model/items.h"
#include "model/look.h"
#include "model/recording.h"
#include "model/timeline.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio {

// ---- The plan of one frame --------------------------------------------------
// Output pixels have their origin at the top left of the output frame, x to
// the right, y downwards. Rectangles are x0, y0, x1, y1.

struct HiddenBox {
  Rect rect{}; // source pixels, as stored
  RedactionKind kind = RedactionKind::Mosaic;
};

struct HighlightBox {
  Rect rect{};    // source pixels
  float fade = 0; // 0 to 1: fades in and out over 250 ms
};

struct TextOverlay {
  std::string text; // as stored
  std::string sub;
  Point pos{0, 0}; // output pixels: centre (Title, Label) or bottom-left (Lower)
  float size = 0;  // output pixels
  float alpha = 0;
  bool pointer = false;
  TextStyle style = TextStyle::Title;
  TextTone tone = TextTone::Light;
};

struct Ripple {
  Point pos{0, 0};  // output pixels
  float radius = 0; // output pixels
  float alpha = 0;
};

struct CaptionWord {
  std::string text;
  bool current = false; // the word being spoken now
};

struct WindowBox {
  std::string url;                           // the edit's frame_url
  Rect win{};                                // output pixels: the screen picture plus the bar above it
  float bar = 0;                             // bar height, output pixels
  WindowFrame frame = WindowFrame::MacLight; // never None
};

struct KeyLabel {
  std::string text; // "Ctrl+S"
  float alpha = 0;
};

namespace cursor_shape {
struct Kind {
  CursorKind kind = CursorKind::Arrow;
  bool operator==(const Kind&) const = default;
};
struct Image {
  uint32_t index = 0; // into the recording's cursor pictures
  bool operator==(const Image&) const = default;
};
} // namespace cursor_shape

// A built-in cursor shape (arrow to not_allowed) or a recorded picture.
struct CursorShape {
  using Kind = cursor_shape::Kind;
  using Image = cursor_shape::Image;
  std::variant<Kind, Image> value;
  bool operator==(const CursorShape&) const = default;
};

struct CursorDraw {
  CursorShape shape;
  Point pos{0, 0}; // output pixels of the hotspot
  float size = 0;  // sprite pixels to output pixels
  float alpha = 0;
  Point blur{0, 0}; // output pixels: the movement over the last frame, scaled
};

struct CamDraw {
  Rect rect{}; // output pixels
  float radius = 0;
  Rect uv{0, 0, 1, 1}; // the part of the camera picture to show, 0 to 1
  bool mirror = false;
};

struct FramePlan {
  std::vector<HiddenBox> hidden;        // active now, edit order
  std::vector<HighlightBox> highlights; // active now, edit order
  std::vector<TextOverlay> texts;       // active now, edit order
  std::vector<Ripple> ripples;          // oldest click first
  std::vector<CaptionWord> caption_words;
  std::optional<WindowBox> window;
  std::optional<KeyLabel> keys;
  std::optional<std::string> caption;
  Background background;
  CaptionLook caption_look;
  std::optional<CursorDraw> cursor;
  std::optional<CamDraw> camera;
  std::pair<uint32_t, uint32_t> out_size{0, 0};
  Rect view{};      // source pixels shown in `screen`
  Rect view_prev{}; // `view` blended towards the view one frame earlier
  bool has_screen = true;
  Rect screen{};    // output pixels; all zero when has_screen is false
  float radius = 0; // output pixels
  float shadow = 0;
  float dim = 0;
  // The source time shown (which screen and camera pictures to upload) and
  // the recorded picture's size in pixels.
  int64_t source_time = 0;
  std::pair<uint32_t, uint32_t> source_size{0, 0};
};

// A point of the source picture in output pixels under the plan's view.
Point source_to_output(const FramePlan& plan, Point source);

// ---- The scene ----------------------------------------------------------------

struct ZoomSample {
  Point centre{0, 0}; // source pixels
  float scale = 1;    // at least 1; shows (width, height) / scale of the source
};
using ZoomPath = std::vector<ZoomSample>;

struct FaceSample {
  int64_t t = 0; // recording time, as in "faces.json"
  float x = 0;   // centre and height as fractions of the camera picture, smoothed
  float y = 0;
  float h = 0;
};

// The items of a list whose spans hold a time, found by halving: a segment
// tree over the spans' end points. Empty spans hold nothing.
class SpanIndex {
public:
  SpanIndex() = default;
  explicit SpanIndex(std::span<const Span> spans);
  // Indices of the spans holding t, in list order, into `out` (cleared first).
  void holding(int64_t t, std::vector<uint32_t>& out) const;
  // The first span in list order that holds t.
  std::optional<uint32_t> first_holding(int64_t t) const;

private:
  std::vector<int64_t> points_;     // sorted distinct end points
  size_t leaves_ = 0;               // a power of two
  std::vector<uint32_t> node_from_; // node n lists items_[node_from_[n], node_from_[n + 1])
  std::vector<uint32_t> items_;
};

// A caption as it shows once the cuts have taken their words.
struct CaptionLine {
  std::optional<std::string> text; // none: nothing left to show
  std::vector<uint32_t> words;     // the shown words, indices into the caption's words
};

// The tracks of a scene that cost the most to compute (tens of
// milliseconds for an hour), each with the inputs it was computed from, so
// that a scene rebuilt after an edit keeps every track whose inputs did not
// change. Tracks are never changed once made: scenes and threads share them.
struct SceneTracks {
  // The recording the tracks were computed from (its events, length and
  // size): compared by identity, as a loaded recording never changes.
  std::shared_ptr<const Recording> recording;
  // The cursor track: also the cursor's smoothing and idle time.
  float smooth = 0;
  float hide_after = 0;
  std::shared_ptr<const CursorTrack> cursor;
  // The zoom camera: the cursor's positions (so the smoothing too), the
  // zooms and their speed.
  std::vector<Zoom> zooms;
  float zoom_speed = 0;
  std::shared_ptr<const ZoomPath> zoom_path;

  // Whether these are the tracks `edit` asks for over `recording`.
  bool fit(const Recording* recording, const Edit& edit) const;
};

// The tracks of `edit` over the recording, taking from `reuse` every track
// whose inputs match: a change of the zooms keeps the cursor track, a
// change of the idle time alone copies it without smoothing again. Pure
// computation over read-only inputs, so a task can run it off the
// interface thread and hand the result to Scene::rebuild. When both tracks
// are new, the cursor track is made on a thread of its own ("scene-cursor",
// joined before the call returns) while the zoom camera follows it. A null
// recording counts as an empty one.
SceneTracks build_scene_tracks(std::shared_ptr<const Recording> recording, const Edit& edit,
                               const SceneTracks& reuse = {});

struct Scene {
  Edit edit; // a copy; later changes to the caller's edit do not reach it
  TimeMap time_map;
  SceneTracks tracks; // the cursor track and the zoom camera, one sample per track sample
  // Present only when the edit follows the face, the recording has a camera
  // and "faces.json" holds a face.
  std::shared_ptr<const std::vector<FaceSample>> faces;
  float face_aspect = 1; // width / height of the picture the faces refer to
  std::shared_ptr<const Recording> recording;
  uint32_t width = 0; // output size, both even
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t short_side = 0; // as asked for

  // Looked up once here so that a frame only halves sorted lists.
  std::vector<std::pair<int64_t, std::string>> shortcuts; // time order
  std::vector<CaptionLine> caption_lines;                 // one per edit caption
  SpanIndex caption_spans;
  SpanIndex redaction_spans;
  SpanIndex highlight_spans;
  SpanIndex text_spans;

  // Reads "faces.json" from the recording folder when the edit follows the
  // face and the recording has a camera; a missing or broken file only leaves
  // the face track out. `short_side` is the output's shorter side in pixels.
  // Never fails; a null recording counts as an empty one.
  static Scene build(std::shared_ptr<const Recording> recording, const Edit& edit, uint32_t short_side,
                     uint32_t fps);
  // The same with the face file handed in: no file is read.
  static Scene build(std::shared_ptr<const Recording> recording, const Edit& edit, uint32_t short_side,
                     uint32_t fps, const std::optional<FaceFile>& faces);

  // The scene `build` would make for `edit` over old's recording, keeping
  // every part of `old` whose inputs did not change: a change of the look
  // or of one item takes well under the time of a build; the tracks are
  // computed again only when the cursor's smoothing or idle time or the
  // zooms changed. Reads "faces.json" only when following the face was
  // switched on. The first form keeps old's short side and frame rate.
  static Scene rebuild(const Scene& old, const Edit& edit);
  static Scene rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps);
  // The same with tracks made elsewhere (build_scene_tracks on a task): they
  // are used as they are, so a scene can show the previous tracks until the
  // fresh ones arrive (`tracks.fit` tells whether they are the edit's).
  static Scene rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps,
                       SceneTracks tracks);
  // The same from an old scene that goes: its copy of the edit and the parts
  // kept are taken over rather than copied (the preview's rebuild each frame
  // of a drag).
  static Scene rebuild(Scene&& old, const Edit& edit, uint32_t short_side, uint32_t fps, SceneTracks tracks);

  // The cursor track and the zoom camera (empty ones in a scene never built).
  const CursorTrack& cursor() const;
  const ZoomPath& zoom_path() const;

  // The plan of the frame at output time t (microseconds). Never fails, for
  // any t.
  FramePlan frame_plan(int64_t t) const;
};

// Output width and height for a short side and an aspect; both even.
std::pair<uint32_t, uint32_t> output_size(Aspect aspect, uint32_t short_side, uint32_t source_width,
                                          uint32_t source_height);

// The zoom camera: one sample per entry of `cursor_positions` (the smoothed
// cursor track), eased towards the active zoom of each sample.
ZoomPath build_zoom_path(std::span<const Zoom> zooms, float zoom_speed,
                         std::span<const Point> cursor_positions, uint32_t source_width,
                         uint32_t source_height);

// The face samples eased over time, in file order.
std::vector<FaceSample> smooth_faces(std::span<const Face> faces);

// The overlay of one text item at source time s in a width x height output.
TextOverlay text_overlay(const TextItem& item, int64_t s, float width, float height);
// Every item whose span holds s and whose text is not blank, in order.
std::vector<TextOverlay> text_overlays(std::span<const TextItem> items, int64_t s, float width, float height);

} // namespace tavlio
