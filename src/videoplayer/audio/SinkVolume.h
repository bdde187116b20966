// SinkVolume: the volume and mute script sets on a sink, and the one range
// rule both sinks answer by.
//
// Threads: set on the script thread, read by whichever thread applies it
// (a sink's feeding thread, or the script thread handing it to a device);
// both fields are atomics of their own, so a reader may see a new volume
// with the old mute for one read, never a torn value.
#pragma once

#include <atomic>

class SinkVolume {
 public:
  // 0 to 1; false (nothing changed) for anything else, NaN and the
  // infinities included. Above 1 would amplify and clip: no sink plays
  // louder than the file.
  bool SetVolume(double volume);
  float GetVolume() const { return m_volume.load(std::memory_order_relaxed); }
  // Muting keeps the volume: unmuted, the sound comes back at it.
  void SetMuted(bool muted) { m_muted.store(muted, std::memory_order_relaxed); }
  bool IsMuted() const { return m_muted.load(std::memory_order_relaxed); }
  // What the samples are scaled by: the volume, or 0 while muted.
  float Gain() const { return IsMuted() ? 0.0f : GetVolume(); }

 private:
  std::atomic<float> m_volume{1.0f};
  std::atomic<bool> m_muted{false};
};
