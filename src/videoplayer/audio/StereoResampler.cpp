#include "audio/StereoResampler.h"

#include <soxr.h>

#include "media/Metadata.h"

namespace {

constexpr float kToFloat = 1.0f / 32768.0f;
constexpr float kMinus3dB = 0.70710678f;

// Left and right coefficients of each input channel, in the frames'
// channel order (WAVE's), for 3 to 8 channels (index: channel count): each
// front to its side, the centre and each rear or side channel to both
// sides or its own at -3 dB (a quad file's rears, the only other channels
// of their side, at full weight), the LFE left out. Sums are normalised below,
// so that full scale on every channel stays full scale.
struct Downmix {
  float left[8];
  float right[8];
};
constexpr float C = kMinus3dB;
const Downmix kDownmix[9] = {
    {}, {}, {},
    {{1, 0, C}, {0, 1, C}},                                   // FL FR C
    {{1, 0, 1, 0}, {0, 1, 0, 1}},                             // FL FR BL BR
    {{1, 0, C, C, 0}, {0, 1, C, 0, C}},                       // FL FR C BL BR
    {{1, 0, C, 0, C, 0}, {0, 1, C, 0, 0, C}},                 // FL FR C LFE BL BR
    {{1, 0, C, 0, C, C, 0}, {0, 1, C, 0, C, 0, C}},           // FL FR C LFE BC SL SR
    {{1, 0, C, 0, C, 0, C, 0}, {0, 1, C, 0, 0, C, 0, C}},     // FL FR C LFE BL BR SL SR
};

// Converts to stereo float: one channel twice, two as they are, more
// downmixed. Each mono or stereo value is s x (1 / 32768) in single
// precision.
void ToStereo(const int16_t* in, uint32_t frames, uint32_t channels, float* out) {
  // Beyond 7.1 no layout is known: silence, which still takes its time.
  if (channels > 8) {
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = 0.0f;
    return;
  }
  if (channels == 1) {
    for (uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = in[i] * kToFloat;
  } else if (channels == 2) {
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = in[i] * kToFloat;
  } else {
    const Downmix& mix = kDownmix[channels];
    float leftSum = 0, rightSum = 0;
    for (uint32_t c = 0; c < channels; ++c) {
      leftSum += mix.left[c];
      rightSum += mix.right[c];
    }
    const float leftScale = kToFloat / leftSum;
    const float rightScale = kToFloat / rightSum;
    for (uint32_t i = 0; i < frames; ++i, in += channels) {
      float left = 0, right = 0;
      for (uint32_t c = 0; c < channels; ++c) {
        left += mix.left[c] * in[c];
        right += mix.right[c] * in[c];
      }
      out[2 * i] = left * leftScale;
      out[2 * i + 1] = right * rightScale;
    }
  }
}

}  // namespace

void StereoResampler::SoxrDeleter::operator()(void* resampler) const { soxr_delete(static_cast<soxr_t>(resampler)); }

StereoResampler::StereoResampler() = default;
StereoResampler::~StereoResampler() = default;

bool StereoResampler::Configure(uint32_t inputRate) {
  if (inputRate == m_inputRate && m_output.Data()) return true;
  m_inputRate = 0;
  m_soxr.reset();
  m_outputCount = 0;
  if (inputRate < kMinPcmRate || inputRate > kMaxPcmRate) return false;
  // The most a Convert can give: its input at the output rate, plus what the
  // filter held back from earlier input.
  m_outputCapacity = uint32_t(uint64_t(kMaxInputFrames) * kOutputRate / inputRate) + 1024;
  if (!m_stereo.Allocate(kMaxInputFrames * 2 * sizeof(float), "StereoResampler::m_stereo") ||
      !m_output.Allocate(size_t(m_outputCapacity) * 2 * sizeof(float), "StereoResampler::m_output"))
    return false;
  if (inputRate != kOutputRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    m_soxr.reset(soxr_create(inputRate, kOutputRate, 2, &error, &io, &quality, nullptr));
    if (error || !m_soxr) {
      m_soxr.reset();
      m_output.Free();
      return false;
    }
  }
  m_inputRate = inputRate;
  return true;
}

uint32_t StereoResampler::Convert(const int16_t* samples, uint32_t frames, uint32_t channels) {
  m_outputCount = 0;
  if (!m_inputRate || channels == 0) return frames;  // nothing can be made of it
  if (frames > kMaxInputFrames) frames = kMaxInputFrames;
  float* stereo = m_soxr ? reinterpret_cast<float*>(m_stereo.Data()) : reinterpret_cast<float*>(m_output.Data());
  ToStereo(samples, frames, channels, stereo);
  if (m_soxr)
    Resample(stereo, frames);
  else
    m_outputCount = frames * 2;
  return frames;
}

void StereoResampler::Drain() {
  m_outputCount = 0;
  if (m_soxr) Resample(nullptr, 0);
}

void StereoResampler::Reset() {
  m_outputCount = 0;
  if (m_soxr) soxr_clear(static_cast<soxr_t>(m_soxr.get()));
}

void StereoResampler::Resample(const float* input, uint32_t frames) {
  size_t used = 0, made = 0;
  soxr_process(static_cast<soxr_t>(m_soxr.get()), input, frames, &used, m_output.Data(), m_outputCapacity, &made);
  m_outputCount = uint32_t(made) * 2;
}
