// Decoded 16-bit PCM of any channel count and rate into what the engine's
// mixer plays: 32-bit float stereo at 48,000 frames per second.
//
// Mono is heard on both sides with the same value; more than two channels
// (in the frames' order, WAVE's) are downmixed with the usual
// coefficients (centre and surrounds at -3 dB, LFE left out), scaled so a
// full-scale input cannot clip; more than eight channels, a layout nobody
// names, become silence of the same length. Another rate goes through libsoxr at its
// high quality setting (20-bit, passband to 91 % of Nyquist).
//
// One thread uses an object at a time (the engine sink's feeding thread).
#pragma once

#include <cstdint>
#include <memory>

#include "KIVMemory.h"

class StereoResampler {
 public:
  static constexpr uint32_t kOutputRate = 48000;
  // Input frames one Convert takes at most, so its output has a fixed bound.
  static constexpr uint32_t kMaxInputFrames = 1024;

  StereoResampler();
  ~StereoResampler();
  StereoResampler(const StereoResampler&) = delete;
  StereoResampler& operator=(const StereoResampler&) = delete;

  // Prepares for input at `inputRate`; false when that rate cannot be
  // served (outside kMinPcmRate to kMaxPcmRate, or no memory), and Convert
  // then gives nothing.
  bool Configure(uint32_t inputRate);
  // Converts the first frames of `samples` (interleaved, `channels` a
  // frame), at most kMaxInputFrames of them; returns how many frames it
  // took. The output values are at Output().
  uint32_t Convert(const int16_t* samples, uint32_t frames, uint32_t channels);
  // The resampler's last output at the end of the input, at Output().
  void Drain();
  // Forgets the input so far: a new stretch of audio begins (a seek).
  void Reset();

  const float* Output() const { return reinterpret_cast<const float*>(m_output.Data()); }
  uint32_t OutputCount() const { return m_outputCount; }  // values, two a frame

 private:
  struct SoxrDeleter {
    void operator()(void* resampler) const;
  };
  void Resample(const float* input, uint32_t frames);

  uint32_t m_inputRate = 0;
  std::unique_ptr<void, SoxrDeleter> m_soxr;  // null when no resampling is needed
  KivTrackedBuffer m_stereo;                  // kMaxInputFrames stereo float frames
  KivTrackedBuffer m_output;                  // m_outputCapacity stereo float frames
  uint32_t m_outputCapacity = 0;              // frames
  uint32_t m_outputCount = 0;
};
