// Mutated and hostile versions of real documents, fed to every reader: none
// may crash, and whatever reads must write back to a document that reads the
// same.
#include "model/events.h"
#include "model/faces.h"
#include "model/meta.h"
#include "model/recording.h"
#include "model/settings.h"

#include "fileio.h"
#include "json.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <random>

namespace tavlio {
namespace {

using E = Event;
using Hotspots = std::vector<std::pair<uint32_t, uint32_t>>;

// Fills the optional parts too, so mutations can reach them. The numbers agree with each other:
// 120 + 60 frames make 180, which at 60 fps last 3 s, and the second segment starts at 120 / 60 =
// 2 s.
Meta sample_meta() {
  Meta m;
  m.app = "tavlio 1.1.0";
  m.width = 1920;
  m.height = 1080;
  m.fps = 60;
  m.origin = {-1920, -5};
  m.duration_us = 3'000'000;
  m.frames = 180;
  m.fresh_frames = 97;
  m.audio = {{"mic.wav", 48000, 2, 144000}, {"system.wav", 44100, 1, 1}};
  m.segments = {{"screen-000.mp4", 0, 120}, {"screen-001.mp4", 2'000'000, 60}};
  m.webcam = WebcamTrack{"webcam.mp4", 1280, 720};
  m.complete = false;
  return m;
}

// Built with the real writer, so the text starts out readable. The label's Ä, quote and backslash
// give mutations a multi-byte character and escapes to break.
std::string sample_events() {
  const std::vector<Event> events = {E::Move{0, 812, 455},
                                     E::Cursor{48000, CursorKind::Other, 0},
                                     E::Down{1250000, 400, 300, MouseButton::Left},
                                     E::Up{1340000, -4, 300, MouseButton::Right},
                                     E::Shortcut{2000000, "Ctrl+Ä\"\\"},
                                     E::Typing{2100000},
                                     E::Pause{3000000},
                                     E::Resume{3000000}};
  std::string text;
  for (const Event& e : events)
    text += event_line(e);
  return text;
}

// One document for each reader in read_everything. The hotspot list ends with the largest 32-bit
// value.
std::vector<std::string> sample_documents() {
  Settings s;
  s.lang = Lang::Ko;
  s.camera = "cam";
  s.library = std::filesystem::path("/v/Tavlio");
  s.update.seen = "1.1.0";
  return {serialize_meta(sample_meta()), *serialize_settings(s),
          serialize_faces(FaceFile{1280, 720, {{0, 0.5f, 0.25f, 0.1f}, {200000, 0.15625f, 1.0f, 0.41667f}}}),
          sample_events(), "[[3,4],[0,0],[4294967295,1]]"};
}

// Makes damaged text from a seed. All draws come from one generator, so an added or removed draw
// changes every mutation after it. The standard fixes the output of mt19937 but not of the
// distribution, so another standard library may give other mutants for the same seed.
class Mutator {
public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  std::string mutate(std::string text) {
    // One to three changes, each applied to the result of the one before.
    const int steps = 1 + pick(3);
    for (int i = 0; i < steps; ++i)
      step(text);
    return text;
  }

  std::string random_bytes() {
    // Length 0 to 199, so empty text can occur.
    std::string s(pick(200), '\0');
    for (char& c : s)
      c = static_cast<char>(pick(256));
    return s;
  }

private:
  // Gives 0 to n - 1. Without the check, n - 1 would wrap to the largest size_t for an empty
  // range.
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step(std::string& t) {
    // Tokens at the edges of the grammar: halves of escapes and characters, lone surrogates both
    // as bytes and as an escape, and integers just past 64 bits. The 200 brackets exceed the
    // nesting limit. The zero bytes need the counted constructor, since a plain literal would end
    // at the first one.
    static const std::vector<std::string> inserts = {"{",
                                                     "}",
                                                     "[",
                                                     "]",
                                                     ",",
                                                     ":",
                                                     "\"",
                                                     "\\",
                                                     "null",
                                                     "true",
                                                     "-",
                                                     "1e999999",
                                                     "1.5",
                                                     "-0",
                                                     "1e-400",
                                                     "\xff",
                                                     "\xc3",
                                                     "\xed\xa0\x80",
                                                     "\\ud800",
                                                     "\\u00",
                                                     "\n",
                                                     "\r",
                                                     "\t",
                                                     " ",
                                                     "18446744073709551616",
                                                     "-9223372036854775809",
                                                     "123456789012345678901234567890",
                                                     "\"e\":\"move\",",
                                                     "\"fps\":1,",
                                                     std::string(200, '['),
                                                     std::string(3, '\0')};
    // The + 1 allows the position after the last byte. It is the largest one that insert, erase
    // and substr accept; beyond it they throw.
    const size_t at = pick(t.size() + 1);
    // Values 5 and 6 both reach the default, so a token is inserted in two of seven steps.
    switch (pick(7)) {
    case 0: // flip a byte
      // Changes a single bit. On empty text the index would be that of the terminator, which must
      // not be changed.
      if (!t.empty()) t[pick(t.size())] ^= static_cast<char>(1 << pick(8));
      break;
    case 1: // random byte
      t.insert(at, 1, static_cast<char>(pick(256)));
      break;
    case 2: // delete a range
      // Removes up to 15 bytes; erase stops at the end of the text by itself.
      t.erase(at, pick(16));
      break;
    case 3: // truncate
      t.resize(at);
      break;
    case 4: // repeat a piece
      // substr returns a copy, so inserting into the same string is fine.
      t.insert(at, t.substr(pick(t.size() + 1), pick(40)));
      break;
    default: // a token that tends to matter
      t.insert(at, inserts[pick(inserts.size())]);
      break;
    }
  }

  std::mt19937 rng_;
};

// Every reader on one text; what reads must round-trip (floats beyond the
// 32-bit range read as finite values, so they do too). Returns how many
// readers accepted it.
int read_everything(const std::string& text) {
  int accepted = 0;
  if (auto m = parse_meta(text)) {
    ++accepted;
    EXPECT_EQ(parse_meta(serialize_meta(*m)), *m);
  }
  if (auto s = parse_settings(text)) {
    ++accepted;
    auto written = serialize_settings(*s);
    // Settings that were read may still fail to be written; then there is nothing to compare.
    if (written) {
      EXPECT_EQ(parse_settings(*written), *s);
    }
  }
  if (auto f = parse_faces(text)) {
    ++accepted;
    EXPECT_EQ(parse_faces(serialize_faces(*f)), *f);
  }
  std::string rewritten;
  // Bad lines are skipped rather than failing the text, so only the events that survived are
  // written again and compared. A label that was cut must come through the second reading
  // unchanged.
  const std::vector<Event> events = parse_event_lines(text);
  for (const Event& e : events)
    rewritten += event_line(e);
  EXPECT_EQ(parse_event_lines(rewritten), events);
  // An empty list is no sign of acceptance, because any text gives at least that.
  if (!events.empty()) ++accepted;
  if (auto h = base::json::from_text<Hotspots>(text)) {
    ++accepted;
    EXPECT_EQ(base::json::from_text<Hotspots>(*base::json::to_compact(*h)), *h);
  }
  return accepted;
}

TEST(DocsFuzz, MutatedDocumentsNeverCrashAReader) {
  const std::vector<std::string> documents = sample_documents();
  // The undamaged documents go first, so a plain round-trip fault shows before any mutation.
  for (const std::string& d : documents)
    read_everything(d);
  Mutator mutator(20240501);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    // Takes the five documents in turn, 800 mutants of each, and always mutates the original
    // rather than an earlier mutant.
    accepted += read_everything(mutator.mutate(documents[i % documents.size()]));
    // A failed EXPECT in the helper does not end the loop. This stops at the first bad mutant and
    // prints its number, which the fixed seed makes repeatable.
    if (::testing::Test::HasFailure()) FAIL() << "at iteration " << i;
  }
  // Enough mutants still read for the round-trip checks to mean something.
  EXPECT_GT(accepted, 400);
  for (int i = 0; i < 500; ++i)
    read_everything(mutator.random_bytes());
}

TEST(DocsFuzz, HostileShapes) {
  // Deep nesting stops at the limit, also below a key that is skipped.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The outer object counts as a level: 126 arrays inside it make 127 and are read, while 127 make
  // 128 and are refused.
  const std::string ok = R"({"fps": 30, "x": )" + nested(126) + "}";
  const std::string too_deep = R"({"fps": 30, "x": )" + nested(127) + "}";
  EXPECT_TRUE(parse_settings(ok));
  auto deep = parse_settings(too_deep);
  ASSERT_FALSE(deep);
  // Compares just the 24 characters of the message and leaves out whatever follows.
  EXPECT_EQ(deep.error().root().substr(0, 24), "recursion limit exceeded");
  EXPECT_EQ(parse_event_line(R"({"e":"typing","t":1,"x":)" + nested(126) + "}"), Event(E::Typing{1}));
  EXPECT_FALSE(parse_event_line(R"({"e":"typing","t":1,"x":)" + nested(127) + "}"));
  for (const std::string& huge :
       {std::string(1'000'000, '['), std::string(1'000'000, '{'), "{\"x\":" + std::string(500'000, '[')}) {
    // These brackets are never closed. A reader that recursed without a limit could exhaust the
    // stack here; the count of accepting readers does not matter.
    read_everything(huge);
  }
  // Numbers far beyond every range.
  EXPECT_FALSE(parse_settings(R"({"monitor": 18446744073709551616})"));
  // Too large even for a double, and refused rather than read as infinity.
  EXPECT_FALSE(parse_settings(R"({"export_quality": 1e999999})"));
  EXPECT_FALSE(parse_event_line(R"({"e":"typing","t":)" + std::string(5000, '9') + "}"));
  EXPECT_FALSE(parse_faces(R"({"width":1,"height":1,"faces":[{"t":1e30,"x":0,"y":0,"h":0}]})"));
}

// The loader over a folder whose every file is damaged.
TEST(DocsFuzz, DamagedFoldersLoadOrFailCleanly) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), sample_meta()));
  // 8 by 8 pixels of 4 bytes each, with the hotspot at 1, 2.
  CursorImage c{std::vector<uint8_t>(8 * 8 * 4, 200), 8, 8, {1, 2}};
  ASSERT_TRUE(save_cursor_images(dir.path(), std::vector<CursorImage>{c, c}));
  // The intact contents are kept in memory, because the loop overwrites the files and must start
  // from good data each round.
  const std::string meta = *base::read_file(dir / "meta.json");
  const std::string png = *base::read_file(dir / "cursors/0.png");
  const std::string hotspots = *base::read_file(dir / "cursors/hotspots.json");
  const std::string events = sample_events();
  Mutator mutator(7);
  for (int i = 0; i < 300; ++i) {
    // Metadata stays intact in every third round and hotspots in every odd one, so damage is met
    // in different combinations.
    ASSERT_TRUE(base::write_file(dir / "meta.json", i % 3 == 0 ? meta : mutator.mutate(meta)));
    ASSERT_TRUE(base::write_file(dir / "events.jsonl", mutator.mutate(events)));
    ASSERT_TRUE(base::write_file(dir / "cursors/hotspots.json", i % 2 ? hotspots : mutator.mutate(hotspots)));
    ASSERT_TRUE(base::write_file(dir / "cursors/0.png", mutator.mutate(png)));
    auto rec = load_recording(dir.path());
    // With good metadata the folder must load, whatever happened to the events, hotspots and
    // image. With mutated metadata, loading may fail.
    if (i % 3 == 0) {
      ASSERT_TRUE(rec) << rec.error().line();
    }
    if (!rec) continue;
    for (size_t k = 0; k < rec->cursors.size(); ++k) {
      // A cursor slot can be empty, which is an accepted result for a damaged image.
      if (!rec->cursors[k]) continue;
      // A damaged image that still loads must have 4 bytes for each pixel of its stated size. The
      // cast comes first so that the product is computed as size_t and not in a narrower type.
      EXPECT_EQ(rec->cursors[k]->rgba.size(), size_t(rec->cursors[k]->width) * rec->cursors[k]->height * 4);
    }
  }
}

} // namespace
} // namespace tavlio
