/*
 * Two interchangeable noise suppressors sit behind one interface, and the factory at the end picks
 * one by kind and returns it ready to run or an error. Each takes a frame on the 16-bit scale,
 * converts it to the form its library wants, lets the library clean it in place, and converts it
 * back. The library state lives as long as the object and adapts from frame to frame, so one sound
 * stream should keep one object and feed it frames in order.
 */
#include "platform/media/suppressor.h"

#include <algorithm>
#include <cmath>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tavlio::platform {

namespace {

class WebRtcSuppressor final : public NoiseSuppressor {
public:
  // Takes ownership of `apm`. The one mono 48 kHz layout serves as both input and output format,
  // and must match the streams given to Initialize in create_webrtc.
  explicit WebRtcSuppressor(webrtc::AudioProcessing* apm) : apm_(apm), config_(48000, 1, false) {}

  float process(const float* input, float* output) override {
    // The float interface works on -1..1; our samples are on the 16-bit scale.
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      frame_[i] = input[i] / 32768.0f;
    const float* source[] = {frame_};
    float* destination[] = {frame_};
    // On failure the frame passes through uncleaned, so sound goes on, and 0 reports no voice.
    // `frame_` may be half processed by then, hence the copy from `input`.
    if (apm_->ProcessStream(source, config_, config_, destination) != webrtc::AudioProcessing::kNoError) {
      std::copy(input, input + kSuppressorFrame, output);
      return 0.0f;
    }
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      output[i] = frame_[i] * 32768.0f;
    // The voice detector's decision is what opens the gate; the suppressor's
    // own speech probability is a prior that rarely nears 1 even in speech.
    return apm_->voice_detection()->stream_has_voice() ? 1.0f
                                                       : apm_->noise_suppression()->speech_probability();
  }

private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_;
  float frame_[kSuppressorFrame] = {};
};

class SpeexSuppressor final : public NoiseSuppressor {
public:
  explicit SpeexSuppressor(SpeexPreprocessState* state) : state_(state) {}
  ~SpeexSuppressor() override { speex_preprocess_state_destroy(state_); }
  // The raw state is destroyed in the destructor, so a copy would free it twice.
  SpeexSuppressor(const SpeexSuppressor&) = delete;
  SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

  float process(const float* input, float* output) override {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) {
      float s = input[i];
      // NaN is tested first because clamp would let it through, and lrint has no defined result
      // for it. The bounds keep the cast in range: 40000 becomes 32767.
      s = std::isnan(s) ? 0.0f : std::clamp(s, -32768.0f, 32767.0f);
      samples_[i] = static_cast<spx_int16_t>(std::lrint(s));
    }
    speex_preprocess_run(state_, samples_);
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      output[i] = samples_[i];
    // The library reports a whole percentage, so 85 gives 0.85.
    int percent = 0;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
    return std::clamp(percent / 100.0f, 0.0f, 1.0f);
  }

private:
  SpeexPreprocessState* state_;
  spx_int16_t samples_[kSuppressorFrame] = {};
};

base::Result<std::unique_ptr<NoiseSuppressor>> create_webrtc() {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (!apm) return base::fail("noise suppressor: could not create the audio processing module");
  // In order: input, output, reverse input, reverse output. Only the first two are used here, as
  // no reverse stream is ever processed.
  webrtc::ProcessingConfig processing = {{webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1),
                                          webrtc::StreamConfig(48000, 1), webrtc::StreamConfig(48000, 1)}};
  // The chain stops at the first step that fails, and `apm` then frees the module on return.
  if (apm->Initialize(processing) != webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh) !=
          webrtc::AudioProcessing::kNoError ||
      apm->voice_detection()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kLowLikelihood) !=
          webrtc::AudioProcessing::kNoError)
    return base::fail("noise suppressor: could not set up noise suppression");
  return std::make_unique<WebRtcSuppressor>(apm.release());
}

base::Result<std::unique_ptr<NoiseSuppressor>> create_speex() {
  SpeexPreprocessState* state = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
  if (!state) return base::fail("noise suppressor: could not create the preprocessor");
  int on = 1;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
  // The speech probability is computed without the library's voice detector,
  // which is a placeholder that warns on every state.
  // Deeper than the library's -15 dB default, as deep as the other suppressor goes.
  int suppress_db = -30;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
  return std::make_unique<SpeexSuppressor>(state);
}

} // namespace

base::Result<std::unique_ptr<NoiseSuppressor>> create_noise_suppressor(SuppressorKind kind) {
  switch (kind) {
  case SuppressorKind::WebRtc:
    return create_webrtc();
  case SuppressorKind::Speex:
    return create_speex();
  }
  // Reached only when `kind` holds a value outside the enumerators, such as one cast from an
  // integer.
  return base::fail("noise suppressor: unknown kind");
}

} // namespace tavlio::platform
