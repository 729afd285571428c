// The network against an independent NumPy forward pass on the same
// weights, and the weights file's error paths.
#include "fileio.h"
#include "fixture.h"
#include "mel.h"
#include "model.h"
#include "safetensors.h"
#include "testenv.h"
#include "whisper.h"

#include <cblas.h>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tavlio_stt;
namespace fs = std::filesystem;

// Raw 32-bit floats in the host's byte order, with no header or length: the reader works out the
// count from the file size. ASSERT_TRUE leaves only this helper, so a failed write marks the test
// as failed without ending it.
void write_floats(const fs::path& path, const std::vector<float>& v) {
  ASSERT_TRUE(
      base::write_file(path, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4)));
}

// Returns a value, so a fatal ASSERT cannot be used here: a file that cannot be read is recorded
// as a failure and gives an empty vector, which the size check in relative_error then reports too.
// Bytes after the last whole float are left out: 10 bytes give 2 floats, and only 8 are copied.
std::vector<float> read_floats(const fs::path& path) {
  auto bytes = base::read_file(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  std::vector<float> v(bytes->size() / 4);
  std::memcpy(v.data(), bytes->data(), v.size() * 4);
  return v;
}

std::string reference() { return (testenv::source_dir() / "tavlio-stt/tests/whisper_ref.py").string(); }

// Largest difference relative to the reference's largest magnitude.
float relative_error(const std::vector<float>& ours, const std::vector<float>& theirs) {
  // Unequal sizes fail the test but do not stop it, so the loop below runs over the shorter length
  // and reads past neither end.
  EXPECT_EQ(ours.size(), theirs.size());
  // The scale starts above zero so that an all-zero reference does not divide by zero. With theirs
  // {2, -4} and ours {2, -3.9}, diff is 0.1 and scale 4, which gives 0.025.
  float diff = 0, scale = 1e-6f;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    diff = std::max(diff, std::fabs(ours[i] - theirs[i]));
    scale = std::max(scale, std::fabs(theirs[i]));
  }
  return diff / scale;
}

// One window of made-up mel features, mels * feature_frames values in a flat array. The seed fixes
// the values, so a failure can be repeated, and different seeds give different windows.
std::vector<float> random_features(size_t mels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
  std::vector<float> f(mels * feature_frames);
  for (auto& x : f)
    x = dist(rng);
  return f;
}

base::Result<LoadedModel> load(const fs::path& folder) { return load_model(folder); }

TEST(Network, EncoderAndDecoderMatchNumpyReference) {
  testenv::TempDir dir;
  fixture::ModelOptions options;
  options.heads = 4;
  fixture::write_model(dir.path(), options);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().line();

  const auto features = random_features(options.mels, 7);
  auto audio = loaded->model.encode(features);
  ASSERT_TRUE(audio) << audio.error().line();
  ASSERT_EQ(audio->positions, 1500u);
  ASSERT_EQ(audio->width, options.d_model);

  write_floats(dir / "features.f32", features);
  // The reference runs as its own process and gets the model folder, so it reads the weights by
  // itself rather than through the loader under test. Its exit status is checked before its output
  // file is read; otherwise a crashed script would show up only as a missing file.
  auto r = testenv::run(
      {fixture::python(), reference(), "encode", dir.path(), dir / "features.f32", dir / "enc.f32"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(relative_error(audio->data, read_floats(dir / "enc.f32")), 1e-4f);

  // The decoder on the reference's own encoder output, so each part is
  // checked on its own: a first step of a few rows (taken one by one) and
  // one of many (taken as products of all rows).
  write_floats(dir / "audio.f32", audio->data);
  const std::vector<TokenId> prompt = {fixture::ids::sot, fixture::ids::en, fixture::ids::transcribe,
                                       fixture::ids::ts, fixture::ids::hello};
  // The prompt's five tokens and eight more, 13 rows, for the step that is taken as products of
  // all rows.
  std::vector<TokenId> longer = prompt;
  for (TokenId t : {72, 105, 33, 40, 50, 60, 70, 80})
    longer.push_back(t);
  for (const std::vector<TokenId>& tokens : {prompt, longer}) {
    // The script takes the tokens as one argument, joined by commas with none in front of the
    // first.
    std::string ids;
    for (TokenId t : tokens)
      ids += (ids.empty() ? "" : ",") + std::to_string(t);
    r = testenv::run(
        {fixture::python(), reference(), "logits", dir.path(), dir / "audio.f32", ids, dir / "logits.f32"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Flushing on both passes makes the 13-token sequence start anew instead of continuing from
    // what the 5-token pass left in the model.
    auto logits = decode_step(loaded->model, tokens, *audio, true);
    ASSERT_TRUE(logits) << logits.error().line();
    // One row of logits comes back, not one per token: 5 or 13 tokens in, 1779 values out.
    ASSERT_EQ(logits->size(), fixture::ids::vocab_size);
    EXPECT_LT(relative_error(*logits, read_floats(dir / "logits.f32")), 1e-4f) << tokens.size() << " tokens";
  }
}

TEST(Network, CachedStepsEqualFreshPasses) {
  testenv::TempDir dir;
  fixture::write_model(dir.path(), {});
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().line();
  WhisperModel& model = loaded->model;
  // Two windows with different content, so that a step which reads the wrong one gives different
  // logits.
  auto audio = model.encode(random_features(80, 3));
  auto other = model.encode(random_features(80, 4));
  ASSERT_TRUE(audio && other);

  // Fresh passes of up to 12 rows: the first ones taken row by row, the
  // later ones as products of all rows.
  std::vector<TokenId> tokens = {fixture::ids::sot, fixture::ids::de, fixture::ids::transcribe};
  // The continuation is fixed rather than picked from the logits, so the cached and the fresh
  // passes see the same sequences even where their numbers differ slightly.
  const std::vector<TokenId> next = {
      fixture::ids::ts, 72, 105, fixture::ids::ts + 40, 80, 81, 82, 83, 84, 85};
  std::vector<std::vector<float>> cached;
  // Step i decodes 3 + i tokens, from 3 at the first to 12 at the tenth, and only the first one
  // flushes. The logits are stored before t is appended, so cached[i] belongs to the sequence
  // without next[i].
  for (TokenId t : next) {
    // Later steps pass another window's output: without flush it must not be read.
    auto l = decode_step(model, tokens, cached.empty() ? *audio : *other, cached.empty());
    ASSERT_TRUE(l) << l.error().line();
    cached.push_back(*l);
    tokens.push_back(t);
  }
  // Switched only after all cached steps are done, since the setting belongs to the model and
  // holds for every later decode_step in this test.
  model.set_self_attention_cache(SelfAttentionCache::Recompute);
  // Back to the three-token prompt. The loop appends the same tokens again, so at step i the fresh
  // pass sees the 3 + i tokens that cached[i] came from.
  tokens.resize(3);
  for (size_t i = 0; i < cached.size(); ++i) {
    auto fresh = decode_step(model, tokens, *audio, true);
    ASSERT_TRUE(fresh);
    // Tighter than the limit against NumPy, because both sides come from the same decoder. The
    // fresh passes use the first window throughout, so a cached step that had read the other
    // window would fail here.
    EXPECT_LT(relative_error(cached[i], *fresh), 1e-5f) << "step " << i;
    tokens.push_back(next[i]);
  }
  // A step on another window's sequence without flush still uses the kept
  // cross-attention of the last flushed window.
  auto kept = decode_step(model, {fixture::ids::sot}, *other, false);
  // The order of these three calls matters. The unflushed one must come first, while the first
  // window is still the last one flushed; flushing the other window before it would replace the
  // cross-attention it is meant to find.
  auto flushed_audio = decode_step(model, {fixture::ids::sot}, *audio, true);
  auto flushed_other = decode_step(model, {fixture::ids::sot}, *other, true);
  ASSERT_TRUE(kept && flushed_audio && flushed_other);
  EXPECT_LT(relative_error(*kept, *flushed_audio), 1e-5f);
  // Shows that the two windows really lead to different logits. Without this, the check above
  // would also hold for a decoder that ignored the audio.
  EXPECT_GT(relative_error(*flushed_other, *flushed_audio), 1e-3f);
}

// The passes split their work by the BLAS pool's size: a race or a block
// left out would make the results depend on it.
TEST(Network, ResultsDoNotDependOnTheThreadCount) {
  testenv::TempDir dir;
  fixture::write_model(dir.path(), {});
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().line();
  const auto features = random_features(80, 5);
  const std::vector<TokenId> tokens = {fixture::ids::sot, fixture::ids::en, fixture::ids::transcribe};
  struct Run {
    std::vector<float> audio, first_step, second_step;
  };
  // One encoder pass and two decoder steps at a given pool size. The lambda returns a value, so
  // failures are recorded with EXPECT and end it early with an empty Run, whose size then differs
  // from that of a complete one.
  auto run = [&](int threads) {
    // The pool size is global to the process, so it has to be set before the first pass of the
    // run.
    openblas_set_num_threads(threads);
    Run r;
    auto audio = loaded->model.encode(features);
    EXPECT_TRUE(audio);
    if (!audio) return r;
    auto first = decode_step(loaded->model, tokens, *audio, true);
    std::vector<TokenId> longer = tokens;
    longer.push_back(fixture::ids::ts);
    // The second step adds one token without a flush, so it builds on what the first step left in
    // the model: 3 tokens, then 4. This puts the cached path under the thread check as well.
    auto second = decode_step(loaded->model, longer, *audio, false);
    EXPECT_TRUE(first && second);
    if (!first || !second) return r;
    EXPECT_EQ(openblas_get_num_threads(), threads) << "the pool size is restored";
    return Run{audio->data, *first, *second};
  };
  // One thread is the baseline. Three and eight split work differently: a width of 64 gives 8 each
  // to eight threads, but 21 each to three with 1 left over. The declarators run in order, so the
  // runs do not overlap on the shared model and pool.
  const Run one = run(1), three = run(3), eight = run(8);
  // A small tolerance instead of equality, since a sum of floats grouped differently can round
  // differently in its last bits.
  for (const Run* other : {&three, &eight}) {
    EXPECT_LT(relative_error(other->audio, one.audio), 1e-6f);
    EXPECT_LT(relative_error(other->first_step, one.first_step), 1e-6f);
    EXPECT_LT(relative_error(other->second_step, one.second_step), 1e-6f);
  }
}

TEST(Network, DecoderRefusesTooLongOrForeignSequences) {
  testenv::TempDir dir;
  fixture::ModelOptions options;
  // A short limit keeps the sequence needed to pass it short: nine tokens are one too many.
  options.max_target_positions = 8;
  fixture::write_model(dir.path(), options);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded);
  auto audio = loaded->model.encode(random_features(80, 1));
  ASSERT_TRUE(audio);
  // The parentheses matter: this is nine copies of token 1, while braces would give the two tokens
  // 9 and 1. The id itself is within the vocabulary, so only the length is wrong.
  auto long_sequence = decode_step(loaded->model, std::vector<TokenId>(9, 1), *audio, true);
  ASSERT_FALSE(long_sequence);
  EXPECT_EQ(long_sequence.error().line(), "token sequence of 9 exceeds the 8 decoder positions");
  // Ids run from 0 to 1778, so vocab_size itself is the first one outside. The sequence has one
  // token, well within the 8 positions.
  auto foreign = decode_step(loaded->model, {fixture::ids::vocab_size}, *audio, true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().line(), "token 1779 is outside the vocabulary of 1779");
}

TEST(Network, LanguageDetectionPicksTheRiggedLanguageAndLaterTies) {
  testenv::TempDir dir;
  fixture::ModelOptions options;
  // Random features favour no language that could be known beforehand, so the fixture is rigged
  // towards ko to give an answer the test can state.
  options.rig = {{0, fixture::ids::ko}};
  fixture::write_model(dir.path(), options);
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded);
  auto audio = loaded->model.encode(random_features(80, 1));
  ASSERT_TRUE(audio);
  auto lang = detect_language(loaded->model, *audio, loaded->tokenizer, fixture::ids::sot);
  ASSERT_TRUE(lang) << lang.error().line();
  EXPECT_EQ(*lang, fixture::ids::ko);

  // Without language tokens the step still runs, then detection fails.
  auto bare =
      tokenizer_from_text(fixture::tokenizer_json({"<|en|>", "<|de|>", "<|ko|>", "<|sv|>", "<|ja|>"}));
  ASSERT_TRUE(bare);
  auto none = detect_language(loaded->model, *audio, *bare, fixture::ids::sot);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().line(), "no language tokens");
}

TEST(Network, TotalOrderRanksNaNsBySign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With the plain < operator every comparison with a NaN is false. Here a positive NaN ranks
  // above the numbers and a negative one below even minus infinity, so a NaN has a definite place.
  EXPECT_TRUE(total_order_less(1.0f, nan));
  EXPECT_TRUE(total_order_less(-nan, -INFINITY));
  // The plain operator holds the two zeros to be equal; this order puts the negative one first.
  EXPECT_TRUE(total_order_less(-0.0f, 0.0f));
  EXPECT_TRUE(total_order_less(-2.0f, -1.0f));
  // A value is not less than itself, as the standard algorithms require of a comparison.
  EXPECT_FALSE(total_order_less(3.0f, 3.0f));
}

// Broken weights files: every one is an error line naming what is wrong.
TEST(Network, DamagedWeightsGiveErrors) {
  // A case spoils the weights in one of two places: change edits the options before the model is
  // written, damage edits the bytes of the finished file. The other one does nothing. expected is
  // a part of the error line, not the whole of it.
  struct Case {
    const char* name;
    std::function<void(fixture::ModelOptions&)> change;
    std::function<std::string(std::string)> damage;
    const char* expected;
  };
  auto keep = [](std::string s) { return s; };
  const std::vector<Case> cases = {
      {"missing tensor", [](auto& o) { o.drop_tensors = {"model.decoder.layers.1.fc2.bias"}; }, keep,
       "tensor model.decoder.layers.1.fc2.bias missing"},
      {"wrong shape",
       [](auto& o) {
         o.reshape = {{"model.encoder.conv2.weight", {64, 64, 2}}};
       },
       keep, "tensor model.encoder.conv2.weight has shape [64, 64, 2], expected [64, 64, 3]"},
      {"truncated file", [](auto&) {}, [](std::string s) { return s.substr(0, 5); },
       "invalid safetensors header: file of 5 bytes is too short"},
      {"lying header length", [](auto&) {},
       [](std::string s) {
         // The file opens with the header length as a little-endian 64-bit number. Setting byte 6
         // adds 2^48 = 281,474,976,710,656, and the expected text holds only the leading digits
         // because the real header length is still added to the low ones.
         s[6] = 1;
         return s;
       },
       "invalid safetensors header: length 281474976"},
      {"data cut off", [](auto&) {}, [](std::string s) { return s.substr(0, s.size() - 100); },
       "has data offsets outside the"},
      {"header not JSON", [](auto&) {},
       [](std::string s) {
         // Byte 8 is the first one after the eight length bytes, so this replaces the opening
         // brace of the JSON header and the parser stops at column 1.
         s[8] = '#';
         return s;
       },
       "invalid safetensors header: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    testenv::TempDir dir;
    fixture::ModelOptions options;
    c.change(options);
    fixture::write_model(dir.path(), options);
    auto bytes = base::read_file(dir / "model.safetensors");
    ASSERT_TRUE(bytes);
    // The file is read back and overwritten even where damage is the identity, so every case takes
    // the same route to the loader.
    ASSERT_TRUE(base::write_file(dir / "model.safetensors", c.damage(*bytes)));
    auto loaded = load(dir.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().line().find(c.expected), std::string::npos)
        << c.name << ": " << loaded.error().line();
  }
}

// Every size the configuration gives is held to the weights present, and
// the files are opened as files only: each case loads, or ends with its
// error, without a large allocation or a wait.
TEST(Network, ConfigurationSizesAreBoundByTheWeights) {
  struct Case {
    const char* name;
    // The search text must match the generated config.json to the letter, including the space
    // after the colon.
    std::string from, to; // replaced in config.json
    std::set<std::string> drop;
    const char* expected; // empty: loads
  };
  const std::string sources = "\"max_source_positions\": 1500";
  // 4000000000 fits an unsigned 32-bit number but not a signed one. In the first two cases it is
  // the position table that decides: with its 1500 rows present the number is contradicted, while
  // with the table dropped nothing in the weights disagrees and the model has to load.
  const std::vector<Case> cases = {
      {"huge source positions, no table",
       sources,
       "\"max_source_positions\": 4000000000",
       {"model.encoder.embed_positions.weight"},
       ""},
      {"huge source positions, a table",
       sources,
       "\"max_source_positions\": 4000000000",
       {},
       "tensor model.encoder.embed_positions.weight has shape [1500, 64], expected [4000000000, 64]"},
      {"huge target positions",
       "\"max_target_positions\": 128",
       "\"max_target_positions\": 4000000000",
       {},
       "tensor model.decoder.embed_positions.weight has shape [128, 64], expected [4000000000, 64]"},
      {"huge vocabulary",
       "\"vocab_size\": 1779",
       "\"vocab_size\": 4000000000",
       {},
       "tensor model.decoder.embed_tokens.weight has shape [1779, 64], expected [4000000000, 64]"},
      {"huge mel bins",
       "\"num_mel_bins\": 80",
       "\"num_mel_bins\": 4000000000",
       {},
       "num_mel_bins 4000000000 is outside 1 to the 201 frequencies of the transform"},
      {"no mel bins",
       "\"num_mel_bins\": 80",
       "\"num_mel_bins\": 0",
       {},
       "num_mel_bins 0 is outside 1 to the 201 frequencies of the transform"},
      {"huge width",
       "\"d_model\": 64",
       "\"d_model\": 4000000000",
       {},
       "tensor model.encoder.conv1.weight has shape [64, 80, 3], expected [4000000000, 80, 3]"},
      {"huge layer count",
       "\"encoder_layers\": 2",
       "\"encoder_layers\": 4000000000",
       {},
       "tensor model.encoder.layers.2.self_attn_layer_norm.weight missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    fixture::ModelOptions options;
    options.drop_tensors = c.drop;
    fixture::write_model(dir.path(), options);
    // The same options give the same text as before, and just one entry is then replaced, so the
    // weights keep their true sizes and disagree with the configuration in that entry alone.
    std::string config = fixture::config_json(options);
    // Checked first because replace throws when it is given the npos of a failed search.
    ASSERT_NE(config.find(c.from), std::string::npos) << config;
    config.replace(config.find(c.from), c.from.size(), c.to);
    ASSERT_TRUE(base::write_file(dir / "config.json", config));
    auto loaded = load(dir.path());
    if (!*c.expected) {
      ASSERT_TRUE(loaded) << loaded.error().line();
      // Loading is not enough here: the encoder pass must also cope with the huge number of
      // positions that the configuration still claims.
      EXPECT_TRUE(loaded->model.encode(random_features(80, 1)));
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().line(), c.expected);
  }
}

TEST(Network, ModelFilesThatAreNotFilesAreRefusedAtOnce) {
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    SCOPED_TRACE(name);
    testenv::TempDir dir;
    fixture::write_model(dir.path(), {});
    const fs::path fifo = dir / name;
    // mkfifo fails on a path that exists, so the regular file has to go first. The other two files
    // stay intact, and only the one named can cause the error.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Loaded on a thread: were the open to wait for a writer, a writer
    // opened after the hang limit lets it go and the test fails.
    auto loading = std::async(std::launch::async, [&] { return load(dir.path()); });
    if (loading.wait_for(std::chrono::duration<double>(testenv::kHangSeconds)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited";
      // Opening the write end releases a reader that is blocked in its open, and closing it gives
      // that reader an end of file. O_NONBLOCK keeps this open from waiting in turn: with no
      // reader there it fails at once.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ::close(writer);
    }
    // get waits for the thread, so the writer above must have come and gone before it. It also
    // ends the thread's use of dir, which the lambda holds by reference, before dir is destroyed.
    auto loaded = loading.get();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().line().find("not a regular file"), std::string::npos) << loaded.error().line();
  }
}

TEST(Network, SixteenBitTensorsAreConvertedToFloats) {
  testenv::TempDir dir;
  auto u16s = [](std::vector<uint16_t> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
  };
  std::map<std::string, fixture::RawTensor> tensors;
  // 1.0, -2.5, 65504 (largest), 2^-24 (smallest subnormal), infinity
  tensors["half"] = {"F16", {5}, u16s({0x3C00, 0xC100, 0x7BFF, 0x0001, 0x7C00})};
  // A BF16 value is the upper half of a 32-bit float: 0xC020 becomes 0xC0200000, which is -2.5.
  tensors["brain"] = {"BF16", {2}, u16s({0x3F80, 0xC020})}; // 1.0, -2.5
  // Four bytes are the right amount for one I32 value, so nothing but the type is wrong.
  tensors["int"] = {"I32", {1}, std::string(4, '\0')};
  // The I32 tensor is kept out of this file, because its mere presence makes open fail, as the
  // second file below shows.
  ASSERT_TRUE(base::write_file(
      dir / "w.safetensors",
      fixture::safetensors_bytes({tensors["half"].dtype == "F16"
                                      ? std::map<std::string, fixture::RawTensor>{{"half", tensors["half"]},
                                                                                  {"brain", tensors["brain"]}}
                                      : tensors})));
  auto file = SafetensorsFile::open(dir / "w.safetensors");
  ASSERT_TRUE(file) << file.error().line();
  auto half = file->tensor("half", {5});
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)[0], 1.0f);
  // 0xC100 has the sign set, exponent 16 and fraction 256: -(1 + 256/1024) * 2^(16 - 15) = -2.5.
  EXPECT_EQ((*half)[1], -2.5f);
  EXPECT_EQ((*half)[2], 65504.0f);
  // A subnormal half has no implied leading one: 1/1024 * 2^-14 = 2^-24. As a 32-bit float it is a
  // normal number, so the conversion has to work out a new exponent.
  EXPECT_EQ((*half)[3], std::ldexp(1.0f, -24));
  EXPECT_EQ((*half)[4], INFINITY);
  auto brain = file->tensor("brain", {2});
  ASSERT_TRUE(brain);
  EXPECT_EQ((*brain)[1], -2.5f);
  EXPECT_EQ(*file->tensor("half", {5}), *half); // converted once

  ASSERT_TRUE(base::write_file(dir / "i.safetensors", fixture::safetensors_bytes({{"int", tensors["int"]}})));
  auto ints = SafetensorsFile::open(dir / "i.safetensors");
  // The type is refused when the file is opened, before any tensor is asked for.
  ASSERT_FALSE(ints);
  EXPECT_NE(ints.error().line().find("tensor int has the unsupported type I32"), std::string::npos);

  auto missing = SafetensorsFile::open(dir / "none.safetensors");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(),
            "open " + (dir / "none.safetensors").string() + ": No such file or directory (os error 2)");
}

} // namespace
