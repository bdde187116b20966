// PcmFrames for sink tests: record and samples in one tracked block, freed by
// the handle that carries it (no owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KIVMemory.h"
#include "media/Metadata.h"

namespace vptest {

// `samples` per channel at `rate`, interleaved, from value(i, c) (0 when
// none is given); 0 samples makes a start marker at `timestamp`.
template <class Value>
PcmFrame* MakePcmFrame(int64_t timestamp, uint32_t samples, uint32_t channels, Value value, uint32_t rate = 48000) {
  const size_t count = size_t(samples) * channels;
  auto* frame = static_cast<PcmFrame*>(
      KIVMallocWithTracking(sizeof(PcmFrame) + count * sizeof(int16_t), "test/PcmFrame", __FILE__, __LINE__));
  frame->timestamp = timestamp;
  frame->sampleCount = samples;
  frame->channels = samples ? channels : 0;
  frame->sampleRate = rate;
  frame->samples = reinterpret_cast<int16_t*>(frame + 1);
  for (uint32_t i = 0; i < samples; ++i)
    for (uint32_t c = 0; c < channels; ++c) frame->samples[size_t(i) * channels + c] = value(i, c);
  return frame;
}

inline PcmFrame* MakePcmFrame(int64_t timestamp, uint32_t samples, uint32_t channels = 2) {
  return MakePcmFrame(timestamp, samples, channels, [](uint32_t, uint32_t) { return int16_t(0); });
}

// The start marker of seek `generation` (0: the stream's start).
inline PcmFrame* MakeStartMarker(int64_t timestamp, uint64_t generation = 0) {
  PcmFrame* marker = MakePcmFrame(timestamp, 0, 0);
  marker->seekGeneration = generation;
  return marker;
}

}  // namespace vptest
