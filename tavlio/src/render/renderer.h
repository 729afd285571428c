// The compositor: draws one output frame of an edited recording from its
// `FramePlan` on the shared OpenGL device, and hands the finished picture
// back as packed BGRA rows through a ring of three asynchronous readbacks.
//
// A Renderer uses the GL context current on the thread that creates it (the
// device of create_render_device for export and stills, the window's context
// for the editor preview) and must stay on that thread: framebuffers and
// vertex arrays are not shared between contexts.
#pragma once

#include "error.h"
#include "model/recording.h"
#include "platform/media/gpu.h"
#include "render/frame_plan.h"
#include "render/frame_work.h" // max_background_pixels
#include "render/texts.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlio::render {

struct RenderDevice {
  std::string adapter;      // the GL renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)")
  int max_texture_size = 0; // largest texture side in pixels
};

// Makes the shared GL device current on the calling thread and names its
// renderer (logged as "render adapter: {}"). Fails with "no GPU adapter: {}"
// when no context can be made.
base::Result<RenderDevice> create_render_device();

// One uploaded RGBA picture (straight alpha).
struct Sprite {
  platform::Texture texture;
  uint32_t width = 1; // at least 1
  uint32_t height = 1;
};

class Renderer {
public:
  // A renderer for a recording of source_width x source_height pixels with
  // its recorded cursor pictures (an empty slot is a picture that could not
  // be read; a cursor asking for it draws the arrow).
  static base::Result<Renderer> create(uint32_t source_width, uint32_t source_height,
                                       std::span<const std::optional<RecordedCursor>> cursors);
  Renderer();
  ~Renderer();
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;

  // The recording's picture for the next frame, max(w, 1) x max(h, 1) BGRA.
  const platform::Texture& source_texture() const;
  std::pair<uint32_t, uint32_t> source_size() const;
  // Uploads one screen picture of the source size; `stride` 0 means packed.
  base::Status upload_source(std::span<const uint8_t> bgra, size_t stride = 0);
  // A texture of the share group copied into the source texture at the start
  // of the next render (the export's zero-copy path). Not owned.
  void set_pending_shared_copy(GLuint texture);

  // The camera picture the next render draws in the bubble (BGRA rows of
  // width x 4 bytes). A new size replaces the camera texture.
  base::Status set_camera_frame(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);

  // Draws the plan into the output target (made or remade at the plan's
  // size) and submits the work. Fails on an output larger than the GPU
  // allows or a GL error; the frame is then incomplete.
  base::Status render(const FramePlan& plan);
  // Like render, but draws nothing when the frame would be the picture the
  // output target already holds: the same uniform and sprite list, and no
  // new source, camera or background picture since it was drawn. True when
  // it drew.
  base::Result<bool> render_changes(const FramePlan& plan);
  // The finished frame, BGRA with row 0 at the top; null before the first
  // render.
  const platform::Texture* output() const;

  // Starts copying the output into the next readback slot; returns the slot.
  base::Result<size_t> start_readback();
  // Waits for a started slot and writes width x height x 4 bytes of BGRA rows
  // into `out` (resized to exactly that), freeing the slot.
  base::Status finish_readback(size_t slot, std::vector<uint8_t>& out);
  // The output read at once into `out` (resized to width x height x 4),
  // without the pixel buffer's extra copy.
  base::Status read_output(std::vector<uint8_t>& out);

  // A background picture decoded elsewhere, for plans whose background is
  // the image at `path` (RGBA rows). The editor decodes on a task of its
  // own, so its frame never reads the file.
  base::Status set_background_picture(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                      std::span<const uint8_t> rgba);
  // Whether a plan's background image that was not handed in is read from
  // its file while drawing (the default, for the export's own thread); off,
  // it draws as the plain default until set_background_picture gives it.
  void read_background_files(bool read);

  // Uploads a picture; sizes are raised to at least 1.
  base::Result<Sprite> upload_sprite(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
  // The cached picture of a text (a transparent 1 x 1 picture when the text
  // cannot be drawn).
  const Sprite& text_sprite(const TextKey& key);
  size_t text_cache_size() const;
  size_t shape_cache_size() const;

private:
  base::Result<bool> draw(const FramePlan& plan, bool skip_unchanged);

  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tavlio::render
