/*
 * Turns a recording's description into JSON and back, and checks the file names it holds. The
 * Record tables pair each key with a member, and reading and writing both work from them, so a key
 * is spelled once for both directions. parse_meta does not look at the names it reads: a caller
 * that goes on to open those files runs check_file_names first, as load_recording does.
 */
#include "model/meta.h"

#include "fileio.h"
#include "json.h"

namespace json = base::json;

template <> struct base::json::Record<tavlio::AudioTrack> {
  using T = tavlio::AudioTrack;
  static constexpr const char* name = "AudioTrack";
  static constexpr auto fields =
      std::make_tuple(required("file", &T::file), required("rate", &T::rate),
                      required("channels", &T::channels), required("frames", &T::frames));
};

template <> struct base::json::Record<tavlio::Segment> {
  using T = tavlio::Segment;
  static constexpr const char* name = "Segment";
  static constexpr auto fields = std::make_tuple(
      required("file", &T::file), required("start_us", &T::start_us), required("frames", &T::frames));
};

template <> struct base::json::Record<tavlio::WebcamTrack> {
  using T = tavlio::WebcamTrack;
  static constexpr const char* name = "WebcamTrack";
  static constexpr auto fields = std::make_tuple(required("file", &T::file), required("width", &T::width),
                                                 required("height", &T::height));
};

template <> struct base::json::Record<tavlio::Meta> {
  using T = tavlio::Meta;
  static constexpr const char* name = "Meta";
  // Only "segments", "webcam" and "complete" may be missing from a document; Meta's defaults for
  // them are no segments, no camera and a complete recording.
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("app", &T::app),
                      required("width", &T::width), required("height", &T::height), required("fps", &T::fps),
                      required("origin", &T::origin), required("duration_us", &T::duration_us),
                      required("frames", &T::frames), required("fresh_frames", &T::fresh_frames),
                      required("audio", &T::audio), optional_field("segments", &T::segments),
                      optional_field("webcam", &T::webcam), optional_field("complete", &T::complete));
};

namespace tavlio {

base::Result<Meta> parse_meta(std::string_view text) {
  TRY_STATUS(json::check_utf8(text));
  return json::from_text<Meta>(text);
}

base::Status check_file_names(const Meta& meta) {
  // `what` only words the error; the name alone decides the outcome, and the first bad one ends
  // the whole check.
  auto check = [](std::string_view what, const std::string& name) -> base::Status {
    if (base::is_plain_file_name(name)) return {};
    return base::failf("meta.json: the {} \"{}\" is not a plain file name inside the recording folder", what,
                       name);
  };
  for (const AudioTrack& track : meta.audio)
    TRY_STATUS(check("sound file", track.file));
  for (const Segment& segment : meta.segments)
    TRY_STATUS(check("screen segment", segment.file));
  // The camera is optional, so its name is read only when there is one. Empty lists pass too: the
  // fixed "screen.mp4" that stands for no segments needs no check.
  if (meta.webcam) TRY_STATUS(check("camera video", meta.webcam->file));
  return {};
}

std::string serialize_meta(const Meta& meta) {
  // Meta holds no file paths, the one thing a write can fail on.
  return json::to_pretty(meta).value();
}

base::Status save_meta(const std::filesystem::path& folder, const Meta& meta) {
  // The text is complete before the call starts, so the file on disk is not touched while it is
  // being made.
  return base::replace_by_rename(folder / "meta.json", serialize_meta(meta));
}

} // namespace tavlio
