// The devices' side of the WAV capture (StartWaveCapture in WaveDevice.h).
//
// Each device feeds what it has heard, with the host time at which it was
// heard; the capture places it in the file at that time. Sources may feed
// out of order with one another (two devices at once are mixed); frames
// that arrive for a time already written to the file are dropped.
#pragma once

#include <cstdint>

#include "platform/audio/WaveDevice.h"

namespace wave {

class WaveCaptureSource {
 public:
  // Feeds closer than `toleranceFrames` to where this source's last feed
  // ended are taken as its continuation, so that the rounding of host times
  // (or a device's jitter in reporting its delay) leaves no clicks.
  WaveCaptureSource(const WaveFormat& format, uint32_t toleranceFrames);

  // `frames` frames, the first heard at host time `ticks`, scaled by the
  // gain. Called under the device's lock, by one thread at a time.
  void Feed(uint64_t ticks, const int16_t* samples, uint32_t frames);
  // The device's volume: what is fed from now on is captured scaled by it,
  // as it is heard. Under the device's lock.
  void SetGain(float gain) { m_gain = gain; }

 private:
  friend struct CaptureFile;
  WaveFormat m_format;
  uint32_t m_tolerance;
  uint64_t m_session = 0;  // the capture its cursor belongs to; 0 for none
  int64_t m_next = 0;      // file frame after this source's last feed
  float m_gain = 1.0f;
};

// Starts the capture named by VP_AUDIO_WAV, once, unless the host has
// started or stopped one already.
void StartCaptureFromEnvironment();

}  // namespace wave
