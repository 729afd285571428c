// Text recognition: the lines and words in one RGBA picture, with boxes in
// the picture's pixels, read by Tesseract (or, for tests, by the
// SORVEL_QA_OCR hook).
#pragma once

#include "error.h"
#include "image.h"
#include "model/settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::analysis {

// Left, top, width, height in pixels of the input picture.
struct OcrRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OcrRect&) const = default;
};

struct OcrWord {
  std::string text; // UTF-8
  OcrRect rect;
  bool operator==(const OcrWord&) const = default;
};

struct OcrLine {
  std::vector<OcrWord> words;
  bool operator==(const OcrLine&) const = default;
};

// How many threads the engine's own OpenMP loops may use. `One` keeps
// every call on the thread that makes it: the library's threads spin while
// they wait, so beside other work they cost far more than they give, and
// callers that read several pictures spread them over the shared pool
// instead. `Library` leaves the runtime's default (a thread per core), for
// comparison.
enum class OcrThreads { One, Library };

// One recognition engine, started on its first call and reused by later ones:
// loading the language data costs far more than a typical picture. A scan
// holds one per worker for its whole run. Calls on one engine must not
// overlap; engines on different threads may run at the same time.
struct OcrEngineState;
struct OcrEngine {
  // `language`: the interface's, whose text is read first (ocr_languages).
  explicit OcrEngine(OcrThreads threads = OcrThreads::One, Lang language = Lang::En);
  ~OcrEngine();
  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  std::unique_ptr<OcrEngineState> state;
  OcrThreads threads = OcrThreads::One;
  Lang language = Lang::En;
};

// Asked by the engine while it reads a picture, after every word; true stops
// the call, which then gives ocr_cancelled_error(). The page layout found
// before the first word is not interruptible.
using OcrCancel = std::function<bool()>;

// "text recognition crashed": the engine threw on its worker thread.
base::Error ocr_crash_error();
// "No text recognition language is installed.", in English: said in the
// language where it is shown.
base::Error no_ocr_language_error();
// "text recognition stopped": the cancel callback asked the engine to stop.
base::Error ocr_cancelled_error();

// The lines of the picture in the engine's order; lines without words are
// left out. With SORVEL_QA_OCR set (even empty) its lines are returned and
// no engine is used. Otherwise the engine runs on a short-lived thread of its
// own and one "ocr: {elapsed}" entry is logged under "tavlio::ocr".
// The picture is taken by value: a caller done with it moves it in and
// saves the copy the worker thread needs.
base::Result<std::vector<OcrLine>> recognize_text(OcrEngine& engine, brennik_core::Image picture,
                                                  const OcrCancel& cancel = {});

// The worker thread's body: scale, recognise, scale the boxes back.
base::Result<std::vector<OcrLine>> run_ocr_worker(OcrEngine& engine, brennik_core::Image picture,
                                                  const OcrCancel& cancel = {});

// The lines a SORVEL_QA_OCR value describes: "|"-separated "x,y,w,h=text",
// the words sharing the box by character count.
std::vector<OcrLine> qa_ocr_lines(std::string_view value);

// The Tesseract languages for the interface language, then "eng", keeping
// those whose traineddata is in the folder (TESSDATA_PREFIX, else Debian's).
std::vector<std::string> ocr_languages(Lang interface_language);

// The size handed to the engine: doubled when both doubled sides fit
// max_side and the picture has at most 2,500,000 pixels; shrunk until the
// larger side equals max_side when it is above it. `scale` is the factor
// from input pixels to engine pixels.
struct OcrInputSize {
  uint32_t width = 0, height = 0;
  float scale = 1;
  bool operator==(const OcrInputSize&) const = default;
};
inline constexpr uint32_t ocr_max_side = 10'000;
OcrInputSize plan_ocr_input(uint32_t width, uint32_t height, uint32_t max_side = ocr_max_side);

// Separable resampling of straight RGBA pictures. Catmull-Rom is the cubic
// with a = -0.5; the triangle filter is bilinear, widened when shrinking so
// every input pixel counts.
enum class ResizeFilter { CatmullRom, Triangle };
brennik_core::Image resize_image(const brennik_core::Image& picture, uint32_t width, uint32_t height,
                                 ResizeFilter filter);

} // namespace tavlio::analysis
