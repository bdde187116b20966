// Buffers with their samples for the audio output layer's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/WaveDevice.h"

namespace vptest {

// A buffer of `frames` frames whose value n (of every channel) is `first + n`,
// so a capture shows which frame went where.
struct TestWaveBuffer {
  TestWaveBuffer(uint32_t frames, uint16_t channels, int16_t first = 1) : samples(size_t(frames) * channels) {
    for (uint32_t n = 0; n < frames; ++n)
      for (uint16_t c = 0; c < channels; ++c) samples[size_t(n) * channels + c] = static_cast<int16_t>(first + n);
    buffer.samples = samples.data();
    buffer.frames = frames;
  }
  bool Done() const { return buffer.flags.load() & kWaveBufferDone; }
  bool Queued() const { return buffer.flags.load() & kWaveBufferQueued; }

  std::vector<int16_t> samples;
  WaveBuffer buffer;
};

// Prepares and writes; both must succeed.
inline bool PrepareAndWrite(IWaveDevice& device, TestWaveBuffer& b) {
  return device.Prepare(&b.buffer) == WaveResult::Ok && device.Write(&b.buffer) == WaveResult::Ok;
}

}  // namespace vptest
