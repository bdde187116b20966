// A device's volume applied to its samples, the same way for what it plays
// and what it captures.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace wave {

// `sample` scaled by `gain` (0 to 1), to the nearest value: never beyond
// the sample's own size, so no clipping.
inline int16_t ScaleSample(int16_t sample, float gain) {
  return static_cast<int16_t>(std::lrint(static_cast<float>(sample) * gain));
}

inline void ScaleSamples(const int16_t* in, size_t count, float gain, int16_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = ScaleSample(in[i], gain);
}

}  // namespace wave
