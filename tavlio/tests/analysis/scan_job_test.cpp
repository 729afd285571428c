/*
 * Checks the scan that finds secrets, card numbers and addresses on a recorded screen and turns
 * them into mosaic areas with a box and a time span. The early tests feed hand-made lines, hits
 * and sketches straight to the box, tracking and sketch functions. The later ones build a small
 * recording, run the whole scan on it with a recogniser that is scripted, set through the
 * environment or real, and inspect the outcome. A scripted recogniser tells the scan's warm-up
 * call from real samples by the picture's width, and counts its calls to show which samples were
 * read. Expected times rest on samples half a second apart and a margin of half a second on both
 * sides of a sighting.
 */
#include "analysis/sensitive_scan.h"

#include "fixtures.h"
#include "gui/editor/logic/job_words.h"
#include "i18n/i18n.h"
#include "testenv.h"
#include "text.h" // brennik_core

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace tavlio::analysis {
namespace {

using analysis_test::make_recording;
using analysis_test::screen_only;
using analysis_test::video;
namespace fs = std::filesystem;
using tavlio::analysis::OcrLine;
using tavlio::analysis::OcrWord;
using tavlio::analysis::SensitiveKind;

// The failure as the editor words it.
std::string failure(const JobOutcome& outcome) {
  // An outcome other than a failure gives fixed words, so a test that expects an error text also
  // fails, with a readable message, when the scan succeeds.
  if (auto* f = std::get_if<job_outcome::Failed>(&outcome)) return gui::job_failure_text(*f);
  return "(no failure)";
}

// Each rectangle is x, y, width, height, while a ScanBox holds two corners: {100, 0, 110, 10}
// reaches from x 100 to x 210.
OcrLine line_of(std::vector<std::pair<std::string, tavlio::analysis::OcrRect>> words) {
  OcrLine line;
  for (auto& [text, rect] : words)
    line.words.push_back(OcrWord{text, rect});
  return line;
}

TEST(ScanBoxes, PartsOfWordsPaddedAndJoined) {
  // "password: hunter2abcd" and a card number split over two words.
  const OcrLine secret = line_of({{"password:", {0, 0, 90, 10}}, {"hunter2abcd", {100, 0, 110, 10}}});
  // The words are joined by single spaces, and each keeps its start and end offset in the joined
  // text. The space at offset 9 belongs to neither word, which matters for the spans below.
  const LineText text = line_text(secret);
  EXPECT_EQ(text.text, "password: hunter2abcd");
  EXPECT_EQ(text.words, (std::vector<std::pair<size_t, size_t>>{{0, 9}, {10, 21}}));

  struct Case {
    const char* name;
    size_t start, end;
    std::optional<ScanBox> box;
  };
  const float pad = 2; // 0.18 x 10 is below the smallest padding
  // A word's width is shared evenly among its characters. The second word has 11 characters over
  // 110 pixels, so offset 15 is five characters in, at x 150. The span 5 to 12 starts at x 50 in
  // the first word and ends two characters into the second, at x 120. A span that touches no word
  // has no box.
  const std::vector<Case> cases = {
      {"the whole second word", 10, 21, ScanBox{100 - pad, -pad, 210 + pad, 10 + pad}},
      {"the second half of a word", 15, 21, ScanBox{150 - pad, -pad, 210 + pad, 10 + pad}},
      {"over the space into both words", 5, 12, ScanBox{50 - pad, -pad, 120 + pad, 10 + pad}},
      {"only the space", 9, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(span_box(secret, text, c.start, c.end), c.box);
  }

  // Characters, not bytes, share a word's width (the last two of four
  // three-byte characters); tall words pad by 18 %.
  const OcrLine korean = line_of({{"비밀번호", {0, 0, 400, 100}}});
  // Offsets 6 to 12 are bytes. They cover characters three and four of four, each 100 pixels wide,
  // hence x 200 to 400. The padding is 0.18 x 100 = 18, well above the minimum of 2.
  EXPECT_EQ(span_box(korean, line_text(korean), 6, 12), (ScanBox{200 - 18, -18, 400 + 18, 100 + 18}));

  const OcrLine card =
      line_of({{"Card", {0, 0, 40, 10}}, {"4111 1111", {50, 0, 90, 10}}, {"1111 1111", {150, 2, 90, 12}}});
  // The number is found only in the joined text, as neither word holds all 16 digits. Its box must
  // therefore be the union of both words: x 50 to 240, y 0 to 14, without "Card".
  const auto hits = picture_hits({card});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, SensitiveKind::CardNumber);
  // The union is 14 high: padded by 0.18 x 14.
  const ScanBox& b = hits[0].box;
  EXPECT_FLOAT_EQ(b.x0, 50 - 2.52f);
  EXPECT_FLOAT_EQ(b.y0, -2.52f);
  EXPECT_FLOAT_EQ(b.x1, 240 + 2.52f);
  EXPECT_FLOAT_EQ(b.y1, 14 + 2.52f);
}

TEST(ScanTracking, SpansFromWhenABoxWasSeen) {
  set_current_language(Lang::En);
  // The nudged box overlaps the first almost wholly and the far one not at all; the cases below
  // use this to tell a move from a jump.
  const ScanBox here{100, 100, 200, 120}, nudged{104, 101, 206, 121}, far{600, 400, 700, 420};
  auto hit = [](SensitiveKind kind, ScanBox box) { return ScanHit{kind, box}; };
  const auto key = SensitiveKind::KeyOrPassword, mail = SensitiveKind::Email;
  struct Expected {
    Span span;
    ScanBox box;
    SensitiveKind kind;
  };
  struct Case {
    const char* name;
    int64_t duration;
    std::function<std::vector<ScanHit>(int64_t t)> hits;
    std::vector<Expected> redactions;
  };
  // A span runs from half a second before the first sighting to half a second after the last, cut
  // to the recording. In the 10.2 s case the last sample is at 10.0 s, so its end of 10.5 s
  // becomes 10.2 s. After a jump, the old track ends at 0.5 + 0.5 = 1.0 s and the new one starts
  // at 1.0 - 0.5 = 0.5 s, so the two overlap and leave no uncovered moment between them.
  const std::vector<Case> cases = {
      {"seen from 3.0 s to 7.0 s",
       60'000'000,
       [&](int64_t t) {
         // Both branches need the same type, so the empty vector is spelled out in full.
         return t >= 3'000'000 && t <= 7'000'000 ? std::vector{hit(key, here)} : std::vector<ScanHit>{};
       },
       {{{2'500'000, 7'500'000}, here, key}}},
      {"only at 0 s",
       60'000'000,
       [&](int64_t t) { return t == 0 ? std::vector{hit(key, here)} : std::vector<ScanHit>{}; },
       {{{0, 500'000}, here, key}}},
      {"until the end of 10.2 s",
       10'200'000,
       [&](int64_t t) { return t >= 9'000'000 ? std::vector{hit(key, here)} : std::vector<ScanHit>{}; },
       {{{8'500'000, 10'200'000}, here, key}}},
      {"two kinds in one place",
       2'000'000,
       [&](int64_t) {
         // The boxes are equal, so only the kind keeps these two hits in separate tracks.
         return std::vector{hit(key, here), hit(mail, here)};
       },
       {{{0, 2'000'000}, here, key}, {{0, 2'000'000}, here, mail}}},
      {"a small move stays one track and grows",
       2'000'000,
       [&](int64_t t) { return std::vector{hit(key, t < 1'000'000 ? here : nudged)}; },
       {{{0, 2'000'000}, ScanBox{100, 100, 206, 121}, key}}},
      {"a jump starts another track",
       3'000'000,
       [&](int64_t t) { return std::vector{hit(key, t < 1'000'000 ? here : far)}; },
       {{{0, 1'000'000}, here, key}, {{500'000, 3'000'000}, far, key}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tracker carries its open tracks from sample to sample, so each case needs a new one, fed
    // in rising time order.
    ScanTracker tracker(c.duration);
    for (int64_t t = 0; t < c.duration; t += kScanSampleStep)
      tracker.follow(c.hits(t), t);
    // Tracks still open after the last sample are closed here; without this call a hit seen up to
    // the end would be missing.
    const auto got = tracker.finish();
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.redactions.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].span.start, c.redactions[i].span.start) << i;
      EXPECT_EQ(got[i].span.end, c.redactions[i].span.end) << i;
      const ScanBox& b = c.redactions[i].box;
      EXPECT_EQ(got[i].rect, (Rect{b.x0, b.y0, b.x1, b.y1})) << i;
      EXPECT_EQ(got[i].kind, RedactionKind::Mosaic);
      EXPECT_EQ(got[i].found, std::string(tavlio::analysis::sensitive_kind_label(c.redactions[i].kind)));
    }
  }
  // A span never runs backwards, even for times past the duration.
  const Redaction late = redaction_from_hit(key, here, 9'000'000, 9'500'000, 8'000'000);
  // The start is pulled back to the duration of 8.0 s, and the end is still kept half a second
  // after it, even though that lies past the duration.
  EXPECT_EQ(late.span.start, 8'000'000);
  EXPECT_EQ(late.span.end, 8'500'000);
}

// A 40-character key read as one word, as two, with one letter misread, or
// not at all; the line's box stays where it is.
const std::string kKey = "NqVwYS81VP7Hb1DX8pPd5khxE3pyIgKpaUnArl63";
std::vector<OcrLine> key_read(const std::string& how) {
  if (how == "one word") return tavlio::analysis::qa_ocr_lines("100,100,500,20=session " + kKey + " ok");
  // The cut after 22 characters leaves parts of 22 and 18.
  if (how == "two words")
    return tavlio::analysis::qa_ocr_lines("100,100,500,20=session " + kKey.substr(0, 22) + " " +
                                          kKey.substr(22) + " ok");
  if (how == "a letter wrong") {
    std::string misread = kKey;
    // Index 5 is an 'S' in the key, so this is one substitution, in the first of the two parts.
    misread[5] = 'V';
    return tavlio::analysis::qa_ocr_lines("100,100,500,20=session " + misread.substr(0, 22) + " " +
                                          misread.substr(22) + " ok");
  }
  if (how == "other text")
    return tavlio::analysis::qa_ocr_lines("100,100,500,20=session expired, please sign in again");
  // An empty or unknown name means that nothing was read in the sample.
  return {};
}

TEST(ScanTracking, AMisreadDoesNotEndATrack) {
  set_current_language(Lang::En);
  // These two checks are the ground for the cases below: a split key gives no hit of its own, so a
  // track that survives it does so by other evidence than a new hit.
  ASSERT_EQ(picture_hits(key_read("one word")).size(), 1u);
  ASSERT_TRUE(picture_hits(key_read("two words")).empty()); // each half is too short to be a key
  const uint32_t w = 800, h = 300;
  // Sketches are shared and constant, so many samples can hold the same one without copying it.
  auto still = std::make_shared<const PictureSketch>(sketch_picture(analysis_test::flat(w, h, 200), w, h));
  // The same picture but for a dark patch: over the key, or far from it.
  auto patched = [&](uint32_t x0, uint32_t y0) {
    // The patch is 16 pixels square. At (300, 104) it lies inside the line's box of x 100 to 600
    // and y 100 to 120; at (700, 250) it is clear of it. Both fit into the 800 x 300 picture, as
    // the writes are not bounds-checked.
    auto bgra = analysis_test::flat(w, h, 200);
    for (uint32_t y = y0; y < y0 + 16; ++y)
      for (uint32_t x = x0; x < x0 + 16; ++x)
        for (int c = 0; c < 3; ++c)
          bgra[(size_t(y) * w + x) * 4 + c] = 30;
    return std::make_shared<const PictureSketch>(sketch_picture(bgra, w, h));
  };
  auto over_key = patched(300, 104), elsewhere = patched(700, 250);
  struct Sample {
    std::string read;
    std::shared_ptr<const PictureSketch> sketch;
  };
  struct Case {
    const char* name;
    std::function<Sample(int64_t t)> sample;
    std::vector<Span> spans;
  };
  const int64_t d = 10'000'000;
  const std::vector<Case> cases = {
      {"not read in one sample in the middle, the place changed",
       [&](int64_t t) {
         // The changed patch rules out the sketch as evidence, so only the hit's return at 5.5 s,
         // one second after the last one, can bridge the gap.
         return Sample{t == 5'000'000 ? "" : "one word", t == 5'000'000 ? over_key : still};
       },
       {{0, d}}},
      {"read as two words from the second sample on",
       [&](int64_t t) {
         // Without a sketch, the lines are the only evidence: the key's text is still found at its
         // place once spaces are ignored.
         return Sample{t == 0 ? "one word" : "two words", nullptr};
       },
       {{0, d}}},
      {"two words with a letter misread",
       [&](int64_t t) {
         return Sample{t == 0 ? "one word" : "a letter wrong", nullptr};
       },
       {{0, d}}},
      {"not read again, the picture unchanged",
       [&](int64_t t) {
         // No text is read for the remaining 9.5 s, far longer than a bridged gap may be. The
         // unchanged picture at the key's place has to count as seeing it again.
         return Sample{t == 0 ? "one word" : "", still};
       },
       {{0, d}}},
      {"not read again, only elsewhere changed",
       [&](int64_t t) {
         // The sketches differ as a whole, so this holds only if the comparison is limited to the
         // track's box.
         return Sample{t == 0 ? "one word" : "", t == 0 ? still : elsewhere};
       },
       {{0, d}}},
      {"not read again and changed at its place: closed at the last sighting",
       [&](int64_t t) {
         // The last sighting is at 0.5 s, and the margin makes that 1.0 s. The time spent waiting
         // for the key to come back must not be added to the span.
         return Sample{t < 1'000'000 ? "one word" : "", t < 1'000'000 ? still : over_key};
       },
       {{0, 1'000'000}}},
      {"other text at its place",
       [&](int64_t t) {
         // The line's box is the same as before, so text at the right place is not enough; it has
         // to be the key's text. The last hit at 1.5 s gives the end at 2.0 s.
         return Sample{t < 2'000'000 ? "one word" : "other text", nullptr};
       },
       {{0, 2'000'000}}},
      {"gone longer than the limit, then back: two areas",
       [&](int64_t t) {
         // The hits stop at 1.0 s and return at 5.0 s. Four seconds are too long to bridge, so the
         // margins give one span ending at 1.5 s and another starting at 4.5 s.
         const bool gone = t > 1'000'000 && t < 5'000'000;
         return Sample{gone ? "" : "one word", gone ? over_key : still};
       },
       {{0, 1'500'000}, {4'500'000, d}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanTracker tracker(d);
    for (int64_t t = 0; t < d; t += kScanSampleStep) {
      const Sample sample = c.sample(t);
      const std::vector<OcrLine> lines = key_read(sample.read);
      // The view holds a plain pointer to the lines, so they must live at least until follow
      // returns.
      tracker.follow(picture_hits(lines), t, ScanView{&lines, sample.sketch});
    }
    const auto got = tracker.finish();
    std::vector<Span> spans;
    for (const Redaction& r : got)
      spans.push_back(r.span);
    EXPECT_EQ(spans, c.spans);
  }
}

TEST(ScanText, ReadAtTheBoxSpacesAsideOrAFewEditsOff) {
  const ScanBox box{170, 95, 570, 125};
  struct Case {
    std::string lines;
    std::string wanted;
    bool found;
  };
  // The allowed number of edits grows with the text: two pass in the 40-character key, while 4312
  // passes with one wrong digit and fails as 9913, which has three. A missing part is too many
  // edits, the right text outside the box does not count, and an empty text is never found.
  const std::vector<Case> cases = {
      {"100,100,500,20=session " + kKey + " ok", kKey, true},
      {"100,100,500,20=session NqVwYS81VP7 Hb1DX8pPd5khx E3pyIgKpaUnArl63 ok", kKey, true},
      {"100,100,500,20=session NqVwYS81VP7HbIDX8pPd5khxE3pyIgKpaUnAr163 ok", kKey, true}, // two edits
      {"100,100,500,20=session NqVwYS81VP7 ok", kKey, false},                             // a part
      {"100,400,500,20=session " + kKey + " ok", kKey, false},                            // elsewhere
      {"100,100,500,20=pin 4312", "4312", true},
      {"100,100,500,20=pin 4313", "4312", true}, // one edit is always allowed
      {"100,100,500,20=pin 9913", "4312", false},
      {"100,100,500,20=anything", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // The short texts sit in the box's left part: a box of their own.
    const ScanBox at = c.wanted.size() < 10 ? ScanBox{90, 95, 600, 125} : box;
    EXPECT_EQ(text_read_at(tavlio::analysis::qa_ocr_lines(c.lines), at, c.wanted), c.found);
  }
}

TEST(ScanSketch, CompressionNoiseIsNoChangeACharacterIs) {
  const uint32_t w = 64, h = 32;
  auto base_picture = analysis_test::flat(w, h, 180);
  const PictureSketch a = sketch_picture(base_picture, w, h);
  EXPECT_EQ(a.columns, w / kSketchCell);
  EXPECT_EQ(a.rows, h / kSketchCell);
  // Every pixel a few levels off, as a re-encoded still screen.
  auto noisy = base_picture;
  // The offsets run from -4 to +4, so the grey stays within 176 to 184 and cannot wrap around.
  // Every fourth byte is alpha and is left alone.
  for (size_t i = 0; i < noisy.size(); ++i)
    if (i % 4 != 3) noisy[i] = uint8_t(int(noisy[i]) + int((i * 7919) % 9) - 4);
  EXPECT_FALSE(sketches_differ(a, sketch_picture(noisy, w, h)));
  // A stroke of 3 x 5 dark pixels in one cell.
  auto stroke = base_picture;
  for (uint32_t y = 10; y < 15; ++y)
    for (uint32_t x = 40; x < 43; ++x)
      for (int c = 0; c < 3; ++c)
        stroke[(size_t(y) * w + x) * 4 + c] = 20;
  const PictureSketch b = sketch_picture(stroke, w, h);
  EXPECT_TRUE(sketches_differ(a, b));
  // This box encloses the stroke, which covers x 40 to 42 and y 10 to 14.
  EXPECT_TRUE(sketches_differ(a, b, ScanBox{38, 8, 44, 16}));
  EXPECT_FALSE(sketches_differ(a, b, ScanBox{0, 0, 30, 30})); // elsewhere
  // Another size is another picture; a picture too short for its size is
  // never the same as one that is whole.
  EXPECT_TRUE(sketches_differ(a, sketch_picture(analysis_test::flat(w, h + 8, 180), w, h + 8)));
  EXPECT_TRUE(sketches_differ(a, sketch_picture({}, w, h)));
  // Partial cells at the edges average what they have.
  const PictureSketch odd = sketch_picture(analysis_test::flat(13, 9, 90), 13, 9);
  EXPECT_EQ(odd.cells.size(),
            size_t((13 + kSketchCell - 1) / kSketchCell) * ((9 + kSketchCell - 1) / kSketchCell));
  // Dividing an edge cell's sum by the size of a full cell would give less than 90 here.
  EXPECT_EQ(odd.cells, std::vector<uint8_t>(odd.cells.size(), 90));
}

// A screen video whose every sample differs (its grey steps by 20 per
// half second); `lines` says what each sample reads as.
struct NumberedSamples {
  std::shared_ptr<const Recording> recording;
  Recognizer recognize;
};
// The recording has ten pictures per second, so sample n shows picture 5n, with a grey of 10 +
// 20n. The recogniser turns that grey back into n, which lets a test choose the text for each
// sample without relying on the order of calls.
NumberedSamples numbered_samples(const fs::path& dir, uint32_t seconds,
                                 std::function<std::vector<OcrLine>(int sample)> lines) {
  auto spec = screen_only(seconds * 10);
  // The grey must fit into a byte: six seconds end at picture 59 with 246, but a seventh second
  // would wrap around and give wrong sample numbers.
  spec.screen.pictures = [](uint32_t k) { return analysis_test::flat(320, 180, uint8_t(10 + 4 * k)); };
  NumberedSamples out;
  out.recording = make_recording(dir, spec);
  // The function is captured by copy because the recogniser outlives this call.
  out.recognize = [lines](const brennik_core::Image& picture,
                          const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    if (picture.width != 320) return std::vector<OcrLine>{}; // the warm-up
    // Rounding to the nearest step of 20 absorbs small shifts in grey from encoding and decoding.
    return lines(int(std::lround((picture.rgba[0] - 10) / 20.0)));
  };
  return out;
}

TEST(SensitiveScan, AKeyMissedOrSplitInSomeSamplesIsHiddenThroughout) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  struct Case {
    const char* name;
    std::function<std::vector<OcrLine>(int sample)> lines;
  };
  const std::vector<Case> cases = {
      {"missing from one sample in the middle",
       [](int sample) { return key_read(sample == 6 ? "" : "one word"); }},
      {"split into two words after the first sample",
       [](int sample) { return key_read(sample == 0 ? "one word" : "two words"); }},
  };
  // Gives each case a recording directory of its own inside the shared temporary one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = numbered_samples(dir / ("r" + std::to_string(n++) + ".tavlio"), 6, c.lines);
    ASSERT_TRUE(scan.recording);
    JobProgress progress;
    JobOutcome outcome = run_sensitive_scan(*scan.recording, progress, scan.recognize);
    ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(outcome)) << failure(outcome);
    const auto& found = std::get<job_outcome::Hidden>(outcome).redactions;
    ASSERT_EQ(found.size(), 1u);
    // The last of the twelve samples is at 5.5 s, and its margin reaches the end at 6.0 s.
    EXPECT_EQ(found[0].span, (Span{0, 6'000'000}));
  }
}

TEST(SensitiveScan, AStillScreenThroughTheEncoderIsReadOnce) {
  set_current_language(Lang::En);
  // Drawn text on a still screen with capture noise in every frame, as the
  // encoder sees a real one; at 3 s one digit changes.
  const uint32_t w = 480, h = 160;
  auto screen_with = [&](const std::string& text) {
    std::vector<uint8_t> screen = analysis_test::flat(w, h, 235);
    brennik_core::TextSpec spec;
    spec.text = text;
    spec.size = 20;
    spec.color = {20, 20, 20, 255};
    auto drawn = brennik_core::render_text(spec);
    // ASSERT cannot be used in a lambda that returns a value, so a failed rendering is reported
    // here and the blank screen returned.
    EXPECT_TRUE(drawn);
    if (!drawn) return screen;
    // The text is placed at (30, 40), and both loops stop at the screen's edge, so a larger
    // rendering is clipped instead of written past the buffer.
    for (uint32_t y = 0; y < drawn->height && 40 + y < h; ++y)
      for (uint32_t x = 0; x < drawn->width && 30 + x < w; ++x) {
        const uint8_t* p = &drawn->rgba[(size_t(y) * drawn->width + x) * 4];
        uint8_t* q = &screen[(size_t(40 + y) * w + 30 + x) * 4];
        for (int c = 0; c < 3; ++c)
          q[c] = uint8_t((p[c] * p[3] + q[c] * (255 - p[3])) / 255);
      }
    return screen;
  };
  const auto before = screen_with("password: hunter22"), after = screen_with("password: hunter23");
  testenv::TempDir dir;
  auto spec = screen_only(60);
  spec.screen = video(w, h, 60, [&](uint32_t k) {
    // Picture 30 at ten per second is the one at 3 s.
    std::vector<uint8_t> frame = k < 30 ? before : after;
    for (size_t i = 0; i < frame.size(); ++i)
      if (i % 4 != 3)
        frame[i] = uint8_t(
            std::clamp(int(frame[i]) + int(uint32_t(i * 2654435761u + k * 40503u) >> 29) - 4, 0, 255));
    return frame;
  });
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  // The counter is atomic because the scan may call the recogniser from several threads.
  std::atomic<int> calls = 0;
  Recognizer counting = [&](const brennik_core::Image&,
                            const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    ++calls;
    return std::vector<OcrLine>{};
  };
  JobProgress progress;
  JobOutcome outcome = run_sensitive_scan(*recording, progress, counting);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(outcome)) << failure(outcome);
  EXPECT_EQ(calls, 3); // the warm-up, the first sample, the sample after the change
}

TEST(SensitiveScan, TheProgramsEndStopsAReadInsideItsCall) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  // A reader that would go on for a minute unless its cancel says stop.
  std::atomic<int> reading = 0, stopped_inside = 0;
  // Only the recording is used from this. All its samples differ, so none is skipped as unchanged.
  auto scan = numbered_samples(dir / "r.tavlio", 3, [](int) { return std::vector<OcrLine>{}; });
  ASSERT_TRUE(scan.recording);
  Recognizer slow = [&](const brennik_core::Image& picture,
                        const tavlio::analysis::OcrCancel& cancel) -> base::Result<std::vector<OcrLine>> {
    // The warm-up returns at once and is not counted, so a count above zero means that a real
    // sample is being read.
    if (picture.width != 320) return std::vector<OcrLine>{};
    ++reading;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      // The cancel function may be empty, and calling an empty std::function throws.
      if (cancel && cancel()) {
        ++stopped_inside;
        return base::fail(tavlio::analysis::ocr_cancelled_error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::vector<OcrLine>{};
  };
  JobProgress progress;
  auto task = base::start_task("test-scan", "scan", [&](base::TaskControl& control) {
    return run_sensitive_scan(*scan.recording, progress, slow, &control);
  });
  // Cancelling before a read has begun would not test the stop inside a call. The check for a
  // finished task keeps this loop from running forever if the scan ends early.
  while (reading == 0 && !task.finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.cancel();
  // The task uses the recording, progress and recogniser by reference, so it has to be joined
  // before they go out of scope. The counters are compared only after this.
  auto outcome = task.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(failure(*outcome), "stopped: the program is ending");
  EXPECT_GE(stopped_inside, 1);
  EXPECT_EQ(stopped_inside, reading); // every read under way stopped in its call
}

TEST(SensitiveScan, StillScreenIsReadOnceAndTheHookDrivesTheFindings) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  // Three seconds of one picture, and three of a picture that changes in
  // every sample.
  auto still = make_recording(dir / "still.tavlio", screen_only(30));
  auto moving_spec = screen_only(30);
  // The grey rises by 35 from sample to sample and ends at 20 + 7 x 29 = 223, within a byte.
  moving_spec.screen.pictures = [](uint32_t k) { return analysis_test::flat(320, 180, uint8_t(20 + 7 * k)); };
  auto moving = make_recording(dir / "moving.tavlio", moving_spec);
  ASSERT_TRUE(still && moving);
  const std::string spec = "10,20,200,10=api_key = Zr8sLq0cV1nT";
  std::atomic<int> calls = 0;
  Recognizer counting = [&](const brennik_core::Image& picture,
                            const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    ++calls;
    EXPECT_GT(picture.width, 0u);
    return tavlio::analysis::qa_ocr_lines(spec);
  };
  JobProgress progress;
  JobOutcome read_once = run_sensitive_scan(*still, progress, counting);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(read_once)) << failure(read_once);
  EXPECT_EQ(calls, 2); // the warm-up and the first sample
  // Progress stays where the last of the six samples put it, at 2.5 s of 3 s, although that sample
  // was not read.
  EXPECT_FLOAT_EQ(progress.load(), 5.0f / 6.0f);
  const auto& found = std::get<job_outcome::Hidden>(read_once).redactions;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].span.start, 0);
  EXPECT_EQ(found[0].span.end, 3'000'000);
  EXPECT_EQ(found[0].found, "Key or password");
  // The value's box: its twelve characters of the line's box, padded.
  const float unit = 200.0f / (7 + 1 + 1 + 1 + 12 + 1);
  const float x0 = 10 + unit * 10;
  EXPECT_NEAR(found[0].rect[0], x0 - 2, 1e-3);
  EXPECT_NEAR(found[0].rect[2], x0 + unit * 12 + 2, 1e-3);
  EXPECT_NEAR(found[0].rect[1], 18, 1e-3);
  EXPECT_NEAR(found[0].rect[3], 32, 1e-3);

  calls = 0;
  JobOutcome each = run_sensitive_scan(*moving, progress, counting);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(each)) << failure(each);
  // The warm-up and all six samples, as no two neighbouring ones look alike.
  EXPECT_EQ(calls, 7);

  // Through the environment hook, as the windowed program's tests run it.
  testenv::ScopedEnv hook("SORVEL_QA_OCR", spec + "|0,100,300,12=mail: ann@example.org");
  // With no recogniser passed, the scan takes its lines from the variable, where "|" separates one
  // line from the next.
  JobOutcome hooked = run_sensitive_scan(*still, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(hooked)) << failure(hooked);
  const auto& two = std::get<job_outcome::Hidden>(hooked).redactions;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].found, "Key or password");
  EXPECT_EQ(two[1].found, "E-mail");

  // A line of 10,000 characters from outside: read, and its address found.
  testenv::ScopedEnv long_line("SORVEL_QA_OCR",
                               "0,0,10000,10=" + std::string(9980, 'w') + " ann@example.org");
  JobOutcome long_one = run_sensitive_scan(*still, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(long_one)) << failure(long_one);
  ASSERT_EQ(std::get<job_outcome::Hidden>(long_one).redactions.size(), 1u);
  EXPECT_EQ(std::get<job_outcome::Hidden>(long_one).redactions[0].found, "E-mail");
}

TEST(SensitiveScan, FailuresEndTheScanWithTheirText) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  auto recording = make_recording(dir / "r.tavlio", screen_only(10));
  ASSERT_TRUE(recording);
  JobProgress progress;
  std::atomic<int> calls = 0;
  Recognizer no_language = [&](const brennik_core::Image&,
                               const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    // The count shows that an error in the warm-up ends the scan, rather than being met again with
    // every sample.
    ++calls;
    return base::fail(tavlio::analysis::no_ocr_language_error());
  };
  EXPECT_EQ(failure(run_sensitive_scan(*recording, progress, no_language)),
            "No text recognition language is installed.");
  EXPECT_EQ(calls, 1); // the warm-up: before any video is decoded

  Recognizer crashes_later = [&](const brennik_core::Image& picture,
                                 const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    // Only real samples fail, so this error comes after a good warm-up, while the video is being
    // read.
    if (picture.width == 320) return base::fail(tavlio::analysis::ocr_crash_error());
    return std::vector<OcrLine>{};
  };
  EXPECT_EQ(failure(run_sensitive_scan(*recording, progress, crashes_later)), "text recognition crashed");

  // The real engine without any language data.
  {
    testenv::TempDir empty;
    // The engine looks for its language data in this empty directory, whatever is installed on the
    // machine. The block restricts the setting to this one check.
    testenv::ScopedEnv tessdata("TESSDATA_PREFIX", empty.path().string());
    EXPECT_EQ(failure(run_sensitive_scan(*recording, progress)),
              "No text recognition language is installed.");
  }

  // A screen video that cannot be opened.
  testenv::ScopedEnv hook("SORVEL_QA_OCR", "");
  // The file is removed after the recording was made, so the scan itself is the first to notice.
  // The exact wording is left open; only a failure is required.
  fs::remove(recording->dir / "screen.mp4");
  EXPECT_NE(failure(run_sensitive_scan(*recording, progress)), "(no failure)");
}

TEST(SensitiveScan, ZeroLengthRecordingFindsNothing) {
  testenv::TempDir dir;
  auto spec = screen_only(2);
  // The video still has two pictures and the hook would report a password, so an empty result
  // shows that no sample is taken when the duration is zero. That counts as a completed scan, not
  // as a failure.
  spec.duration_us = 0;
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  testenv::ScopedEnv hook("SORVEL_QA_OCR", "0,0,100,10=password: hunter22");
  JobProgress progress;
  JobOutcome outcome = run_sensitive_scan(*recording, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(outcome)) << failure(outcome);
  EXPECT_TRUE(std::get<job_outcome::Hidden>(outcome).redactions.empty());
}

// Drawn text on a screen video, read by the real engine.
TEST(SensitiveScan, RealEngineHidesDrawnCardNumbersAndAddresses) {
  // A value left in the environment would replace the real engine or point it to other language
  // data.
  unsetenv("SORVEL_QA_OCR");
  unsetenv("TESSDATA_PREFIX");
  set_current_language(Lang::En);
  const uint32_t w = 960, h = 320;
  std::vector<uint8_t> screen = analysis_test::flat(w, h, 245);
  struct Drawn {
    std::string text;
    // The size is known only after rendering and is filled in below, for the checks on the found
    // boxes.
    uint32_t x, y, width = 0, height = 0;
  };
  std::vector<Drawn> drawn = {{"Card 4111 1111 1111 1111", 40, 40}, {"Mail john.doe@example.com", 40, 170}};
  for (Drawn& d : drawn) {
    brennik_core::TextSpec spec;
    spec.text = d.text;
    spec.size = 40;
    spec.color = {20, 20, 20, 255};
    auto picture = brennik_core::render_text(spec);
    ASSERT_TRUE(picture) << picture.error().line();
    d.width = picture->width;
    d.height = picture->height;
    for (uint32_t y = 0; y < picture->height && d.y + y < h; ++y)
      for (uint32_t x = 0; x < picture->width && d.x + x < w; ++x) {
        const uint8_t* p = &picture->rgba[(size_t(y) * picture->width + x) * 4];
        uint8_t* q = &screen[(size_t(d.y + y) * w + d.x + x) * 4];
        for (int c = 0; c < 3; ++c) // straight alpha over the grey; BGRA and RGBA agree on grey text
          q[c] = uint8_t((p[c] * p[3] + q[c] * (255 - p[3])) / 255);
      }
  }
  testenv::TempDir dir;
  auto spec = screen_only(10);
  spec.screen = video(w, h, 10, [&](uint32_t) { return screen; });
  auto recording = make_recording(dir / "r.tavlio", spec);
  ASSERT_TRUE(recording);
  JobProgress progress;
  JobOutcome outcome = run_sensitive_scan(*recording, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Hidden>(outcome)) << failure(outcome);
  const auto& found = std::get<job_outcome::Hidden>(outcome).redactions;
  ASSERT_EQ(found.size(), 2u);
  const char* labels[] = {"Card number", "E-mail"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(found[i].found, labels[i]);
    EXPECT_EQ(found[i].span.start, 0);
    // Ten pictures last one second, and the margins are cut to it on both sides.
    EXPECT_EQ(found[i].span.end, 1'000'000);
    // Inside the drawn line, right of its first word, and covering most of
    // its height.
    const Rect& r = found[i].rect;
    const Drawn& d = drawn[i];
    EXPECT_GT(r[0], float(d.x) + 40);
    // The 20 pixels leave room for the padding and for inexact word boxes.
    EXPECT_LT(r[2], float(d.x + d.width) + 20);
    // The right side is the middle of the drawn line, y + height / 2. Together with the next
    // check, the box has to reach across that middle.
    EXPECT_LT(r[1], float(d.y + d.height) / 2 + float(d.y) / 2);
    EXPECT_GT(r[3], float(d.y + d.height) / 2 + float(d.y) / 2);
    // The sensitive part is 19 of 24 characters in the first line and 20 of 25 in the second, so
    // half the width is a loose lower limit.
    EXPECT_GT(r[2] - r[0], float(d.width) / 2);
  }
}

} // namespace
} // namespace tavlio::analysis
