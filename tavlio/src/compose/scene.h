// Everything needed to draw any frame of one edited recording (`Scene`),
// resolved frame by frame into a `FramePlan` (render/frame_plan.h). Pure
// computation; the GPU never sees an `Edit`.
#pragma once

#include "compose/cursor.h"
#include "model/edit.h"
#include "model/faces.h"
#include "model/items.h"
#include "model/look.h"
#include "model/recording.h"
#include "model/time_map.h"
#include "render/frame_plan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio {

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

  // The face track comes from `faces` (the recording's "faces.json" as the
  // caller read it) when the edit follows the face and the recording has a
  // camera; none, or a file without a face, leaves it out. No file is read.
  // `short_side` is the output's shorter side in pixels. Never fails; a
  // null recording counts as an empty one.
  static Scene build(std::shared_ptr<const Recording> recording, const Edit& edit, uint32_t short_side,
                     uint32_t fps, const std::optional<FaceFile>& faces = std::nullopt);

  // The scene `build` would make for `edit` over old's recording, keeping
  // every part of `old` whose inputs did not change: a change of the look
  // or of one item takes well under the time of a build; the tracks are
  // computed again only when the cursor's smoothing or idle time or the
  // zooms changed. `faces` is used only when following the face was
  // switched on. The first form keeps old's short side and frame rate.
  static Scene rebuild(const Scene& old, const Edit& edit,
                       const std::optional<FaceFile>& faces = std::nullopt);
  static Scene rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps,
                       const std::optional<FaceFile>& faces = std::nullopt);
  // The same with tracks made elsewhere (build_scene_tracks on a task): they
  // are used as they are, so a scene can show the previous tracks until the
  // fresh ones arrive (`tracks.fit` tells whether they are the edit's).
  static Scene rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps,
                       SceneTracks tracks, const std::optional<FaceFile>& faces = std::nullopt);
  // The same from an old scene that goes: its copy of the edit and the parts
  // kept are taken over rather than copied (the preview's rebuild each frame
  // of a drag).
  static Scene rebuild(Scene&& old, const Edit& edit, uint32_t short_side, uint32_t fps, SceneTracks tracks,
                       const std::optional<FaceFile>& faces = std::nullopt);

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
// The scene's face track made again from a face file handed in (a face
// job's result), as build would make it.
void set_scene_faces(Scene& scene, const std::optional<FaceFile>& faces);

// The overlay of one text item at source time s in a width x height output.
TextOverlay text_overlay(const TextItem& item, int64_t s, float width, float height);
// Every item whose span holds s and whose text is not blank, in order.
std::vector<TextOverlay> text_overlays(std::span<const TextItem> items, int64_t s, float width, float height);

} // namespace tavlio
