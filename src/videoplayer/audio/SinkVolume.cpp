#include "audio/SinkVolume.h"

bool SinkVolume::SetVolume(double volume) {
  // Written as a negated range test, so that NaN fails it too.
  if (!(volume >= 0.0 && volume <= 1.0)) return false;
  m_volume.store(static_cast<float>(volume), std::memory_order_relaxed);
  return true;
}
