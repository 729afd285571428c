// The decoding rules of one window, driven by scripted decoder scores.
#include "fixture.h"
#include "transcribe.h"

#include <gtest/gtest.h>

namespace {

using namespace tavlio_stt;
using fixture::ids::ts;

struct Scripted {
  BpeTokenizer tokenizer = tokenizer_from_text(fixture::tokenizer_json()).value();
  SpecialTokens special = special_tokens(tokenizer).value();
  WhisperConfig config;
  std::vector<std::vector<float>> seen; // logits handed back, per step
  std::vector<bool> flushes;

  Scripted() {
    config.vocab_size = fixture::ids::vocab_size;
    config.max_target_positions = 40;
  }
  // Each step's favourite token in order; every other token scores lower
  // by rank so that a banned favourite shows what wins instead.
  WindowResult run(const std::vector<TokenId>& favourites, float seconds = 30.0f,
                   std::map<TokenId, float> step0 = {}) {
    size_t step = 0;
    StepFunction f = [&](const std::vector<TokenId>&, bool flush) -> base::Result<std::vector<float>> {
      flushes.push_back(flush);
      std::vector<float> l(config.vocab_size, 0.0f);
      for (size_t i = 0; i < l.size(); ++i)
        l[i] = -float(i) * 1e-4f; // lower ids win otherwise
      if (step < favourites.size())
        l[favourites[step]] = 10.0f;
      else
        l[special.end_of_text] = 10.0f;
      if (step == 0)
        for (auto [id, v] : step0)
          l[id] = v;
      ++step;
      seen.push_back(l);
      return l;
    };
    auto r =
        decode_window(f, tokenizer, initial_tokens(special, {}, fixture::ids::en), special, config, seconds);
    EXPECT_TRUE(r);
    return r ? *r : WindowResult{};
  }
};

TEST(Decode, SegmentsFromTimestampPairs) {
  Scripted s;
  // timestamp, text, timestamp, timestamp, text, timestamp
  auto r = s.run({ts + 0, fixture::ids::hello, ts + 50, ts + 60, fixture::ids::space_world, ts + 100});
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "Hello");
  EXPECT_FLOAT_EQ(r.segments[0].end, 1.0f);
  EXPECT_FLOAT_EQ(r.segments[1].start, 1.2f);
  EXPECT_EQ(r.segments[1].text, "world");
  EXPECT_FLOAT_EQ(r.seek, 2.0f);
  EXPECT_EQ(s.flushes, (std::vector<bool>{true, false, false, false, false, false, false}));
}

TEST(Decode, SeekAndTrailingText) {
  struct Case {
    std::vector<TokenId> tokens;
    size_t segments;
    float seek;
  };
  const std::vector<Case> cases = {
      {{ts + 0}, 0, 30.0f},                               // only the opening timestamp
      {{ts + 0, fixture::ids::hello, ts + 40}, 1, 30.0f}, // closes at 0.8 s: not above 1 s
      {{ts + 0, fixture::ids::hello, ts + 1200, fixture::ids::space_world}, 2, 30.0f}, // trailing text
      {{ts + 0, fixture::ids::hello, ts + 1200}, 1, 24.0f},
  };
  for (const Case& c : cases) {
    Scripted s;
    auto r = s.run(c.tokens);
    EXPECT_EQ(r.segments.size(), c.segments) << testing::PrintToString(c.tokens);
    EXPECT_FLOAT_EQ(r.seek, c.seek) << testing::PrintToString(c.tokens);
  }
  Scripted s;
  auto r = s.run({ts + 0, fixture::ids::hello, ts + 1200, fixture::ids::space_world});
  EXPECT_FLOAT_EQ(r.segments[1].start, 24.0f);
  EXPECT_FLOAT_EQ(r.segments[1].end, 30.0f);
}

TEST(Decode, TimestampAndSuppressionRules) {
  Scripted again;
  again.config.suppress_tokens = {'H', 5000000}; // ids beyond the vocabulary are ignored
  std::vector<TokenId> picked;
  StepFunction f = [&](const std::vector<TokenId>& tokens, bool) -> base::Result<std::vector<float>> {
    if (tokens.size() > 3) picked.push_back(tokens.back());
    std::vector<float> l(again.config.vocab_size, -1.0f);
    const std::vector<TokenId> wanted = {
        fixture::ids::hello, ts + 10, ts + 5, ts + 20, ts + 20, ts + 30, fixture::ids::notimestamps, 'H'};
    const size_t step = tokens.size() - 3;
    if (step < wanted.size())
      l[wanted[step]] = 10.0f;
    else
      l[again.special.end_of_text] = 10.0f;
    l[ts + 7] = 5.0f; // second choice among timestamps
    l['e'] = 4.0f;    // second choice among text
    return l;
  };
  auto result = decode_window(f, again.tokenizer, initial_tokens(again.special, {}, fixture::ids::en),
                              again.special, again.config, 30.0f);
  ASSERT_TRUE(result);
  // 0: text banned → ts+7; 1: ts+10; 2: ts+5 goes back → ts+7 is banned too → e;
  // 3: ts+20; 4: ts+20 again allowed; 5: after two in a row, text only → e;
  // 6: notimestamps banned → e; 7: 'H' suppressed → e.
  EXPECT_EQ(picked, (std::vector<TokenId>{ts + 7, ts + 10, 'e', ts + 20, ts + 20, 'e', 'e', 'e'}));
}

TEST(Decode, NoSpeechOnlyOnTheFirstStepsRawScores) {
  Scripted s;
  // The no-speech token is likely on step 0: nothing is decoded.
  auto r = s.run({ts + 0, fixture::ids::hello, ts + 50}, 12.5f, {{fixture::ids::nospeech, 30.0f}});
  EXPECT_TRUE(r.segments.empty());
  EXPECT_FLOAT_EQ(r.seek, 12.5f);
  EXPECT_EQ(s.seen.size(), 1u);
  // Suppressing the token does not hide it from the test.
  Scripted t;
  t.config.suppress_tokens = {fixture::ids::nospeech};
  r = t.run({ts + 0, fixture::ids::hello, ts + 50}, 12.5f, {{fixture::ids::nospeech, 30.0f}});
  EXPECT_EQ(t.seen.size(), 1u);
  // Without a no-speech token the test is skipped.
  Scripted u;
  u.special.no_speech.reset();
  r = u.run({ts + 0, fixture::ids::hello, ts + 50}, 12.5f, {{fixture::ids::nospeech, 30.0f}});
  EXPECT_EQ(r.segments.size(), 1u); // the no-speech token is banned as text on step 0
  EXPECT_GT(u.seen.size(), 1u);
}

TEST(Decode, PromptsByLanguage) {
  const BpeTokenizer t = tokenizer_from_text(fixture::tokenizer_json()).value();
  EXPECT_EQ(decode_tokens(t, settle_prompt(t, fixture::ids::ko, PromptMode::FillerWords)),
            *filler_prompt("ko"));
  EXPECT_TRUE(settle_prompt(t, fixture::ids::ko, PromptMode::Plain).empty());
  EXPECT_TRUE(settle_prompt(t, fixture::ids::sv, PromptMode::FillerWords).empty());
  EXPECT_TRUE(settle_prompt(t, fixture::ids::hello, PromptMode::FillerWords).empty());
  SpecialTokens s = special_tokens(t).value();
  EXPECT_EQ(initial_tokens(s, {1, 2}, fixture::ids::ko),
            (std::vector<TokenId>{fixture::ids::startofprev, 1, 2, fixture::ids::sot, fixture::ids::ko,
                                  fixture::ids::transcribe}));
  s.start_of_previous.reset();
  EXPECT_EQ(initial_tokens(s, {1, 2}, fixture::ids::ko),
            (std::vector<TokenId>{fixture::ids::sot, fixture::ids::ko, fixture::ids::transcribe}));
}

} // namespace
