#include "playback/LoopPasses.h"

#include <algorithm>

#include "media/Metadata.h"

uint64_t LoopPasses::PassOf(int64_t clockNs) const {
  if (m_passNs == 0 || clockNs <= 0) return 0;
  return static_cast<uint64_t>(clockNs / m_passNs);
}

int64_t LoopPasses::StartOf(uint64_t pass) const {
  // Passes lie on the int64 time line: a pass seen there starts on it.
  return static_cast<int64_t>(pass) * m_passNs;
}

uint64_t LoopPasses::Observe(int64_t clockNs) {
  const uint64_t now = PassAt(clockNs);
  const uint64_t ended = now - m_pass;
  m_pass = now;
  return ended;
}

uint64_t LoopPasses::PassAt(int64_t clockNs) const { return std::max(m_pass, PassOf(clockNs)); }

int64_t LoopPasses::TimeInPass(int64_t clockNs) const {
  if (m_passNs == 0) return clockNs;
  // A clock a little behind the pass it was seen in (the sound's clock
  // taking over from the pictures') reads as the pass's start.
  return std::max<int64_t>(clockNs - StartOf(PassAt(clockNs)), 0);
}

int64_t LoopPasses::SeekTarget(int64_t clockNs, int64_t targetNs) const {
  if (m_passNs == 0) return targetNs;
  return AddMediaTime(StartOf(PassAt(clockNs)), std::max<int64_t>(targetNs, 0) % m_passNs);
}
