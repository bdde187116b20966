// LoopPasses: the passes of a looped playback as script sees them.
//
// The parser plays pass k of a file of duration D at the file's times plus
// k x D, and the controller's clock runs on across the passes, so that the
// sound keeps its time through every seam. Script sees the pass being
// played (how many times the file has looped) and the time within it.
//
// Passes rise only as the clock runs into them: a seek from script lands in
// the pass being played (SeekTarget), and only a seek to the clock's own
// time line (a replay from the start) moves to another pass.
//
// A plain value, script thread only (the controller's).
#pragma once

#include <cstdint>

class LoopPasses {
 public:
  // The pass length: the file's duration when looped; 0 (not looped, or a
  // file without a duration, which the parser replays at the same times)
  // makes one pass for ever.
  void SetPassLength(int64_t passNs) { m_passNs = passNs > 0 ? passNs : 0; }

  // Once per tick with the clock. Returns the passes that ended since the
  // last call.
  uint64_t Observe(int64_t clockNs);
  // A seek to `clockNs` on the clock's time line: the pass it lies in is the
  // one played from now on, and none has ended.
  void Seeked(int64_t clockNs) { m_pass = PassOf(clockNs); }

  // The pass `clockNs` lies in, never one before the last observed.
  uint64_t PassAt(int64_t clockNs) const;
  // `clockNs` as a time within PassAt(clockNs), from 0 to below the length.
  int64_t TimeInPass(int64_t clockNs) const;
  // The clock time of script's `targetNs` in the pass `clockNs` lies in;
  // a target past the length is wrapped into the pass, so that a seek
  // never skips passes.
  int64_t SeekTarget(int64_t clockNs, int64_t targetNs) const;

 private:
  uint64_t PassOf(int64_t clockNs) const;
  int64_t StartOf(uint64_t pass) const;

  int64_t m_passNs = 0;
  uint64_t m_pass = 0;  // the pass the clock was last seen in
};
