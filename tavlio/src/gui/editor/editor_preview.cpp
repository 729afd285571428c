// The centre panel: the edited frame at the playhead, composited on the
// window's own GL context and shown through the toolkit without a copy, the
// hidden areas outlined on the Privacy tab, and the pointer modes that aim
// zooms, draw hidden areas and highlights, and place labels.
#include "gui/editor/editor.h"
#include "gui/kit/window.h"

#include "codec.h" // brennik_core
#include "i18n/i18n.h"
#include "log.h"
#include "model/saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlio::gui {

namespace {

// Five seconds: how long a newly drawn hidden area lasts from the playhead when no clip is
// selected.
constexpr int64_t hide_span_us = 5'000'000;
constexpr int64_t highlight_span_us = 3'000'000;

ImU32 col(Rgba c) { return to_imu32(c); }

// Makes the cursor track and the zoom camera of the edit as it is now on a
// task, unless one is at work (its result is followed by the newest edit's).
void start_tracks(Editor& editor) {
  // The slot counts as taken until composite() joins the result and empties it, so two builds
  // never run side by side.
  if (editor.tracks_task.started() || !editor.scene) return;
  // Only what the tracks are made of, so the task copies no captions.
  Edit inputs;
  inputs.cursor = editor.edit.cursor;
  inputs.zooms = editor.edit.zooms;
  inputs.zoom_speed = editor.edit.zoom_speed;
  // The task holds the recording, the inputs and the old tracks as its own captures, so the
  // interface may go on changing the edit while it works.
  editor.tracks_task =
      base::Task<SceneTracks>("editor-tracks", [recording = editor.recording, inputs = std::move(inputs),
                                                reuse = editor.scene->tracks] {
        return build_scene_tracks(recording, inputs, reuse);
      });
}

// The edit's background picture, read and decoded on a task; the preview
// shows the plain background until it comes.
void take_background_picture(Editor& editor, render::Renderer& renderer) {
  // The finished decode is taken first: that empties the slot, so a different picture chosen
  // meanwhile is asked for further down in the same call.
  if (editor.background_task.finished()) {
    auto decoded = editor.background_task.join();
    editor.background_task = {};
    if (!decoded)
      base::logger("tavlio::gui::editor")
          ->warn("background image {}: {}", editor.background_asked.string(), decoded.error().line());
    else if (auto set = renderer.set_background_picture(editor.background_asked, decoded->width,
                                                        decoded->height, decoded->rgba);
             !set)
      base::logger("tavlio::gui::editor")
          ->warn("background image {}: {}", editor.background_asked.string(), set.error().line());
    editor.needs_frame = true;
  }
  const auto* image = std::get_if<Background::Image>(&editor.edit.background.value);
  // `background_asked` is the path last asked for, whether or not it could be read. A picture that
  // failed is therefore not decoded again on every frame; only another path starts a new task, and
  // not before the running one has been joined.
  if (!image || editor.background_task.started() || image->path == editor.background_asked) return;
  editor.background_asked = image->path;
  editor.background_task =
      base::Task<base::Result<brennik_core::Image>>("editor-backdrop", [path = image->path] {
        return brennik_core::read_image_file(path, render::max_background_pixels);
      });
}

// The compositor's part of the frame: keeps the scene, the source pictures
// and the rendered image up to date.
void composite(Editor& editor, const EditorContext& context) {
  const uint32_t h = preview_output_height(editor.preview_rect, context.pixels_per_point);
  // The toolkit draws the rest of the frame after the compositor.
  const KeptToolkitState kept;
  // A failure is remembered in `renderer_error`, which stops further attempts; without it every
  // frame would try again and log the same warning. editor_preview() shows a message in its place.
  if (!editor.renderer && !editor.renderer_error) {
    const Recording& rec = *editor.recording;
    auto made = render::Renderer::create(rec.meta.width, rec.meta.height, rec.cursors);
    if (made) {
      editor.renderer.emplace(std::move(*made));
      // Its background picture is decoded on a task (below), never in a frame.
      editor.renderer->read_background_files(false);
    } else {
      editor.renderer_error = made.error().line();
      base::logger("tavlio::gui::editor")->warn("preview renderer: {}", *editor.renderer_error);
    }
  }
  if (!editor.renderer) return;
  render::Renderer& renderer = *editor.renderer;

  if (!editor.scene) {
    // An editor opened by the window has its first scene from the open's
    // task; one built by hand (tests) makes it here.
    editor.scene = Scene::build(editor.recording, editor.edit, h, 60, editor.faces);
    // The revision and height a scene was made for are noted beside it; when either differs from
    // the current one, the branch below rebuilds it.
    editor.scene_revision = editor.revision;
    editor.scene_height = h;
    editor.needs_frame = true;
  } else if (editor.scene_revision != editor.revision || editor.scene_height != h) {
    // Only the parts a change reaches are computed again; the tracks on a
    // task, the scene showing the ones it has until they come.
    SceneTracks tracks = editor.scene->tracks;
    // The fit is tested before `tracks` is moved into the rebuild. They were copied out first
    // because the scene itself is moved from as well.
    if (!tracks.fit(editor.recording.get(), editor.edit)) start_tracks(editor);
    editor.scene =
        Scene::rebuild(std::move(*editor.scene), editor.edit, h, 60, std::move(tracks), editor.faces);
    editor.scene_revision = editor.revision;
    editor.scene_height = h;
    editor.needs_frame = true;
  }
  if (editor.tracks_task.finished()) {
    auto made = editor.tracks_task.join();
    editor.tracks_task = {};
    // Without a result the scene keeps the tracks it has.
    if (made) {
      // `scene_revision` needs no update here: the branches above have already brought the scene
      // level with the edit in this same call.
      editor.scene =
          Scene::rebuild(std::move(*editor.scene), editor.edit, h, 60, std::move(*made), editor.faces);
      editor.scene_height = h;
      editor.needs_frame = true;
    }
    // The edit moved on while they were made: the newest edit's next.
    if (!editor.scene->tracks.fit(editor.recording.get(), editor.edit)) start_tracks(editor);
  }

  // Comes before the render below, so a picture that has just been decoded is part of this frame.
  take_background_picture(editor, renderer);

  if (editor.player) {
    if (auto picture = editor.player->picture.take()) {
      const auto [w, hh] = renderer.source_size();
      // Four bytes for each pixel, so 1920 x 1080 needs 8,294,400. The product is made in size_t,
      // as 32 bits could overflow. A buffer of any other size is not uploaded.
      if (picture->size() == size_t(w) * hh * 4) {
        if (auto up = renderer.upload_source(*picture); !up)
          base::logger("tavlio::gui::editor")->warn("preview upload: {}", up.error().line());
        editor.needs_frame = true;
        // From the first picture on there is something to show; until then nothing is rendered and
        // editor_preview() puts a text in the picture's place.
        editor.have_frame = true;
      }
      // The buffer goes back to the player whether it was uploaded or not.
      editor.player->spare.put(std::move(*picture));
    }
    if (auto camera = editor.player->camera.take()) {
      // A camera frame asks for a new render but does not set `have_frame`: the camera alone is
      // not enough to show a preview.
      if (renderer.set_camera_frame(camera->bytes, camera->width, camera->height)) editor.needs_frame = true;
    }
  }

  // `needs_frame` stays set while the first source picture is awaited, so changes made before it
  // are drawn together with it.
  if (editor.needs_frame && editor.have_frame) {
    // The playhead is a time in the recording, while the plan is asked for by time on the edited
    // timeline, where cuts and speeds count.
    const int64_t t = preview_output_time(editor.scene->time_map, editor.playhead);
    FramePlan plan = editor.scene->frame_plan(t);
    // While playing over a still picture most frames equal the one drawn.
    if (auto drawn = renderer.render_changes(plan); !drawn)
      base::logger("tavlio::gui::editor")->warn("preview render: {}", drawn.error().line());
    // Kept because hidden_overlays() and pointer() convert positions with it: they must use the
    // plan of the picture on show, not one of a newer playhead.
    editor.last_plan = std::move(plan);
    editor.needs_frame = false;
    if (const platform::Texture* out = renderer.output()) {
      editor.preview_texture = PreviewTexture{gl_texture_id(out->id()), out->width(), out->height()};
    }
  }
}

constexpr ImU32 kOutlineShade = IM_COL32(0x15, 0x17, 0x1C, 200);

void dashed_line(ImDrawList* painter, ImVec2 a, ImVec2 b, ImU32 color) {
  const ImVec2 d = b - a;
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // A line without length has no direction; dividing by it would give NaN.
  if (length <= 0) return;
  const ImVec2 unit = d / length;
  for (float s = 0; s < length; s += 8) {
    const float e = std::min(s + 5, length);
    painter->AddLine(a + unit * s, a + unit * e, color, 1.5f);
  }
}

void hidden_overlays(Editor& editor, const EditorContext& context, ImDrawList* painter) {
  // There is no plan before the first render, and a plan without the recording's screen gives the
  // areas no place to be drawn at.
  if (!editor.last_plan || !editor.last_plan->has_screen) return;
  const FramePlan& plan = *editor.last_plan;
  const ImRect& p = editor.preview_rect;
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  for (const Redaction& r : editor.edit.redactions) {
    // Spans are kept in recording time, like the playhead, so they compare directly.
    if (!r.span.contains(editor.playhead)) continue;
    const ImVec2 a = source_to_preview(plan, p, {r.rect[0], r.rect[1]});
    const ImVec2 b = source_to_preview(plan, p, {r.rect[2], r.rect[3]});
    ImRect box(ImMin(a, b), ImMax(a, b));
    // An area reaching past the picture is cut at its edge. Both corners are clamped, so the box
    // cannot turn inside out.
    box.ClipWithFull(p);
    // Grown after the clip, so the outline lies around the area and may stand 2 points outside the
    // picture.
    box.Expand(2);
    // A dark line just outside the white dashes: one of the two shows on
    // any picture.
    painter->AddRect(box.Min - ImVec2(1.5f, 1.5f), box.Max + ImVec2(1.5f, 1.5f), kOutlineShade, 0, 0, 1.5f);
    dashed_line(painter, box.GetTL(), box.GetTR(), white);
    dashed_line(painter, box.GetTR(), box.GetBR(), white);
    dashed_line(painter, box.GetBR(), box.GetBL(), white);
    dashed_line(painter, box.GetBL(), box.GetTL(), white);

    // Areas found by the scan carry a name in `found`; those drawn by hand have none and read
    // "Area".
    const std::string label = fmt::format("{} · {}", tr("Hidden"), r.found ? tr(*r.found) : tr("Area"));
    const Galley galley = layout_text(label, FontId{FontFamily::SansSemibold, 10.5f});
    // The badge is 18 high and ends 6 above the box. Its width is the text plus 28: 6 of margin,
    // 12 of icon, 4 of gap and 6 at the right, so a text 60 wide gives a badge of 88.
    const ImRect badge(ImVec2(box.Min.x, box.Min.y - 24),
                       ImVec2(box.Min.x + galley.extent.x + 28, box.Min.y - 6));
    painter->AddRectFilled(badge.Min, badge.Max, IM_COL32(0x15, 0x17, 0x1C, 255), 4);
    const float mid = badge.GetCenter().y;
    if (context.icons)
      tavlio::gui::paint_icon(*context.icons, painter, 33, ImVec2(badge.Min.x + 6, mid - 6),
                              ImVec2(badge.Min.x + 18, mid + 6), white);
    paint_galley(painter, galley, ImVec2(badge.Min.x + 22, mid - galley.extent.y / 2),
                 Rgba{255, 255, 255, 255});
  }
}

// Step 7: what a pointer action on the picture does in the current mode.
void pointer(Editor& editor, const EditorContext& context, ImDrawList* painter) {
  const ImRect& p = editor.preview_rect;
  // The toolkit does not accept a button of no size, and the conversions below divide by it.
  // Written as a negation so that NaN is turned away too.
  if (!(p.GetWidth() > 0 && p.GetHeight() > 0)) return;
  ImGui::SetCursorScreenPos(p.Min);
  // The invisible button gives the painted picture its hover, focus, press and release states,
  // which all the modes below rely on.
  ImGui::InvisibleButton("##preview-picture", p.GetSize());
  // Enter on the focused picture counts as a click at the pointer's position, hence the separate
  // test that the position is known.
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) ||
                       (ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)));
  const ImGuiIO& io = ImGui::GetIO();
  const bool pointer_known = ImGui::IsMousePosValid();
  const ImVec2 at = io.MousePos;
  PickMode& pick = editor.pick;
  // Changes with the same non-zero gesture join one undo step in apply_action().
  const uint64_t gesture = pointer_gesture(editor);
  auto change = [&](std::function<void(Edit&)> f) {
    apply_action(editor, {EditorAction::ChangeEdit{std::move(f)}, gesture});
  };
  switch (pick.kind) {
  case PickKind::None:
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) toggle_play(editor);
    break;
  case PickKind::AimZoom:
    // The index was stored when the mode began and the list may have become shorter since, so it
    // is checked here.
    if (clicked && pointer_known && editor.last_plan && pick.index < editor.edit.zooms.size()) {
      // A click beside the recording's screen, on the background, changes nothing and leaves the
      // mode on for another try.
      if (auto source = preview_to_source(*editor.last_plan, p, at); source && source->on_screen) {
        change([i = pick.index, focus = source->at](Edit& e) {
          e.zooms[i].focus = focus;
          e.zooms[i].automatic = false;
        });
        pick = PickMode::none();
      }
    }
    break;
  case PickKind::PlaceText:
    if (clicked && pointer_known && pick.index < editor.edit.texts.size()) {
      // Labels are placed by fractions of the whole picture, not by source position, so no plan is
      // needed and the background is allowed: 240 points into a picture 960 wide is 0.25.
      const ImVec2 u = (at - p.Min) / p.GetSize();
      change([i = pick.index, u](Edit& e) {
        e.texts[i].pos = {std::clamp(u.x, 0.0f, 1.0f), std::clamp(u.y, 0.0f, 1.0f)};
      });
      pick = PickMode::none();
    }
    break;
  case PickKind::HideArea:
  case PickKind::HighlightArea: {
    const bool hide = pick.kind == PickKind::HideArea;
    // A drag counts only once the pointer has passed the toolkit's threshold. A plain click thus
    // never sets `drag_start`, and its release leaves the mode on.
    const bool dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    if (dragging && !pick.drag_start) {
      // The press position when the toolkit has it, else where the pointer is.
      const ImVec2 pressed = io.MouseClickedPos[ImGuiMouseButton_Left];
      if (ImGui::IsMousePosValid(&pressed))
        pick.drag_start = PreviewPoint{pressed.x, pressed.y};
      else if (pointer_known)
        pick.drag_start = PreviewPoint{at.x, at.y};
    } else if (dragging && pick.drag_start && pointer_known) {
      const Rgba c = hide ? context.palette->danger : context.palette->accent;
      const ImVec2 start(pick.drag_start->x, pick.drag_start->y);
      painter->AddRect(ImMin(start, at), ImMax(start, at), col(c), 0, 0, 2);
    } else if (ImGui::IsItemDeactivated() && pick.drag_start) {
      // The button was released after a drag: both corners are converted with the plan on show,
      // and a pointer without a position yields no area.
      const ImVec2 start(pick.drag_start->x, pick.drag_start->y);
      std::optional<SourcePoint> a, b;
      if (editor.last_plan && pointer_known) {
        a = preview_to_source(*editor.last_plan, p, start);
        b = preview_to_source(*editor.last_plan, p, at);
      }
      // Both corners must lie on the recording's screen. Otherwise nothing is added, yet the mode
      // still ends below.
      if (a && b && a->on_screen && b->on_screen) {
        Span span;
        const auto clips = clip_segments(editor.edit, editor.duration());
        // With a clip selected the area lasts for the whole clip, wherever the playhead is.
        if (editor.selection.is(SelectionKind::Clip) && editor.selection.index < clips.size()) {
          span = {clips[editor.selection.index].start, clips[editor.selection.index].end};
        } else {
          // Cut short at the end of the recording: a hidden area drawn at 58 s of 60 s gets 58 to
          // 60, not 63. The addition saturates so that it cannot overflow.
          const int64_t end = std::min(
              editor.duration(), saturating_add(editor.playhead, hide ? hide_span_us : highlight_span_us));
          span = {std::min(editor.playhead, end), std::max(editor.playhead, end)};
        }
        // The drag may go in any direction, so the corners are sorted into left, top, right,
        // bottom.
        const Rect rect{std::min(a->at.first, b->at.first), std::min(a->at.second, b->at.second),
                        std::max(a->at.first, b->at.first), std::max(a->at.second, b->at.second)};
        if (hide) {
          change([span, rect](Edit& e) {
            e.redactions.push_back(Redaction{span, rect, RedactionKind::Mosaic, std::nullopt});
          });
          // apply_action() runs the change before it returns, so the new area is already the last
          // in the list.
          editor.selection = Selection::of(SelectionKind::Hidden, editor.edit.redactions.size() - 1);
        } else {
          change([span, rect](Edit& e) { e.highlights.push_back(Highlight{span, rect}); });
          editor.selection = Selection::of(SelectionKind::Highlight, editor.edit.highlights.size() - 1);
        }
      }
      pick = PickMode::none();
    }
    break;
  }
  }
}

} // namespace

// Width for a height of 1000, fractions dropped: 16:9 is 1777, 9:16 is 562 and 4:3 is 1333.
uint32_t preview_aspect(Aspect aspect, uint32_t source_width, uint32_t source_height) {
  switch (aspect) {
  case Aspect::Wide:
    return 1777;
  case Aspect::Vertical:
    return 562;
  case Aspect::Square:
    return 1000;
  case Aspect::Classic:
    return 1333;
  case Aspect::Source:
    break;
  }
  // The product is made in 64 bits, as a large width times 1000 overflows 32. A height of zero
  // counts as 1 to avoid the division by zero.
  return uint32_t(uint64_t(source_width) * 1000 / std::max<uint32_t>(source_height, 1));
}

ImRect preview_picture_rect(const ImRect& area, uint32_t aspect) {
  const float a = float(aspect);
  const float by_width = area.GetWidth() / a;
  const float by_height = area.GetHeight() / 1000.0f;
  float scale = std::min(by_width, by_height);
  if (std::isnan(scale)) scale = by_width;
  const ImVec2 size(scale * a, scale * 1000.0f);
  const ImVec2 min = area.GetCenter() - size / 2;
  return ImRect(min, min + size);
}

uint32_t preview_output_height(const ImRect& picture, float pixels_per_point) {
  // The shorter side in device pixels, which is the width for a tall picture: 888 x 500 points at
  // 1.5 pixels per point gives 750.
  const double side = double(std::min(picture.GetWidth(), picture.GetHeight())) * double(pixels_per_point);
  uint32_t h = 0;
  // Converting a double that does not fit uint32_t is undefined, so the range is tested first. NaN
  // and negative sides fail both tests and leave 0, which the clamp raises to 180.
  if (side >= double(std::numeric_limits<uint32_t>::max()))
    h = std::numeric_limits<uint32_t>::max();
  else if (side > 0)
    h = uint32_t(side);
  h = std::clamp<uint32_t>(h, 180, 1080);
  // Rounded down to an even number, 751 to 750; both limits are even, so the result stays within
  // them.
  return h & ~1u;
}

std::optional<SourcePoint> preview_to_source(const FramePlan& plan, const ImRect& picture, ImVec2 q) {
  if (!plan.has_screen) return std::nullopt;
  const float W = float(plan.out_size.first), H = float(plan.out_size.second);
  // From window points to the output's pixels; then to a fraction of the screen's rectangle, and
  // from that to the part of the source in view. A fraction of 0.25 in a view from 100 to 500
  // gives 200.
  const ImVec2 o = (q - picture.Min) / picture.GetSize() * ImVec2(W, H);
  const Rect& S = plan.screen;
  const Rect& V = plan.view;
  const ImVec2 u((o.x - S[0]) / (S[2] - S[0]), (o.y - S[1]) / (S[3] - S[1]));
  SourcePoint out;
  out.at = {V[0] + u.x * (V[2] - V[0]), V[1] + u.y * (V[3] - V[1])};
  // A point outside the screen still gets a position, carried on past the view's edge; callers
  // must look at `on_screen` before using it.
  out.on_screen = u.x >= 0 && u.x <= 1 && u.y >= 0 && u.y <= 1;
  return out;
}

// The inverse of preview_to_source(): 200 in a view from 100 to 500 is again 0.25 of the screen.
// It does not test `has_screen`, so the caller has to.
ImVec2 source_to_preview(const FramePlan& plan, const ImRect& picture, Point source) {
  const float W = float(plan.out_size.first), H = float(plan.out_size.second);
  const Rect& S = plan.screen;
  const Rect& V = plan.view;
  const float x = ((source.first - V[0]) / (V[2] - V[0]) * (S[2] - S[0]) + S[0]) / W;
  const float y = ((source.second - V[1]) / (V[3] - V[1]) * (S[3] - S[1]) + S[1]) / H;
  return ImVec2(x * picture.GetWidth() + picture.Min.x, y * picture.GetHeight() + picture.Min.y);
}

void editor_preview(Editor& editor, const EditorContext& context) {
  const Palette& palette = context.palette ? *context.palette : dark_palette();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect panel = window->Rect();
  ImDrawList* painter = ImGui::GetWindowDrawList();

  // 1. Backdrop.
  painter->AddRectFilled(panel.Min, panel.Max, col(palette.sunken));

  // 2. The header strip.
  const ImRect strip(ImVec2(panel.Min.x + 16, panel.Min.y), ImVec2(panel.Max.x - 16, panel.Min.y + 44));
  if (context.panels && context.panels->preview_header) {
    const auto& header = context.panels->preview_header;
    ImGui::SetCursorScreenPos(strip.Min);
    header(editor, context, strip);
  }

  // 3. The picture's rectangle.
  const ImRect area(ImVec2(panel.Min.x + 16, panel.Min.y + 44), ImVec2(panel.Max.x - 16, panel.Max.y - 12));
  const Recording& rec = *editor.recording;
  // Stored before anything else uses it: composite() takes the render height from it, and the
  // overlays and the pointer convert with it.
  editor.preview_rect =
      preview_picture_rect(area, preview_aspect(editor.edit.aspect, rec.meta.width, rec.meta.height));

  // 4. The compositor, on the window's GL context.
  if (context.gpu) composite(editor, context);

  // 5. The picture, or why there is none.
  const ImRect& p = editor.preview_rect;
  // The texture of the last render stays on show while no new frame is needed.
  if (context.gpu && editor.renderer && editor.preview_texture && editor.have_frame) {
    const Shadow shadow =
        palette.light ? Shadow{Rgba{0, 0, 0, 0x0F}, 0, 1, 2, 0} : Shadow{Rgba{0, 0, 0, 0x66}, 0, 1, 2, 0};
    paint_shadow(painter, p.Min, p.Max, 4, shadow);
    painter->AddImageRounded(editor.preview_texture->id, p.Min, p.Max, ImVec2(0, 0), ImVec2(1, 1),
                             IM_COL32_WHITE, 4);
    if (editor.tab == InspectorTab::Privacy) hidden_overlays(editor, context, painter);
  } else {
    std::string text;
    // The first reason that applies is shown: no GPU or renderer, then the player's error, and
    // only then that it is loading.
    if (!context.gpu || editor.renderer_error)
      text = tr("Preview needs a GPU.");
    else if (auto error = editor.player ? editor.player->error.peek() : std::nullopt)
      text = *error;
    else
      text = tr("Loading…");
    const Galley galley =
        layout_text(text, FontId{FontFamily::Proportional, 14}, std::max(p.GetWidth(), 1.0f));
    paint_galley(painter, galley, p.GetCenter() - galley.extent / 2, palette.text_muted);
  }

  // 6. A pick mode frames the picture and shows the crosshair.
  if (editor.pick.kind != PickKind::None) {
    // Drawn one point outside the picture, after it, so the frame covers none of it.
    painter->AddRect(p.Min - ImVec2(1, 1), p.Max + ImVec2(1, 1), col(palette.accent), 0, 0, 2);
    if (context.crosshair && ImGui::IsMouseHoveringRect(p.Min, p.Max)) context.crosshair();
  }

  // 7. The pointer.
  pointer(editor, context, painter);
}

} // namespace tavlio::gui
