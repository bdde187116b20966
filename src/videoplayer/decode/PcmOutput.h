// PcmOutput: the decoded side of an audio decoder. It owns the output queue
// of PcmFrames, the pool the frames come home to, and the start marker that
// opens every run of samples (after start, and after every flush marker).
//
// Threads: the decoder's thread calls Get, Push, Restart and Finish; the
// sink's thread pops the queue and releases frames (ReleaseFrame, any
// thread); the host thread flushes and finishes the queue.
//
// A consumer's Flush (a seek) makes every frame pushed after it stale until
// the decoder meets the seek's flush marker and calls Restart: such frames
// go back to the pool instead of into the queue, so no sound from before a
// seek is played after it.
//
// Sinks play the samples of a run one after another, whatever their
// timestamps say. Where a frame starts later than the run's samples so far
// reach, counted from the run's first frame (by more than kGapNs: more than
// block times drift against sample counts, and laced packets all carry
// their block's time), silence fills the gap first, so the sound stays at
// its time: a looped file whose audio is shorter than its video, or a track
// with a hole in it. A gap beyond kMaxGapNs, or one that would take more than
// kMaxGapSamples samples, is taken for a damaged time and not filled: the
// silence would hold the end of playback back as long.
//
// A looped file replays its blocks pass after pass in one run. The block
// times inside a pass cannot tell an overlap (laced packets share a time,
// a Vorbis frame has the time of the block that completed it), so the run
// is bounded by the passes themselves: no sample goes beyond the pass end
// the decoder last set (SetPassEnd), and at the first frame after BeginPass
// the run re-anchors on that frame's time: what it already reaches beyond
// that time is taken back from the pass's first samples, a shortfall of any
// size (up to kMaxGapNs) is filled with silence. Each pass then sounds as
// long as it lasts, and the last pass as the first.
//
// Lock order: the queue's m_mutex, then m_poolMutex (the queue releases
// frames into the pool under its lock); never the reverse.
#pragma once

#include <cstdint>

#include "KivMutex.h"
#include "queue/FramePoolTraits.h"
#include "queue/FrameQueue.h"
#include "media/Metadata.h"

class PcmOutput : public FrameOwner<PcmFrame> {
 public:
  static constexpr uint32_t kQueueFrames = 30;
  static constexpr int64_t kGapNs = 100000000;
  static constexpr int64_t kMaxGapNs = 60000000000;
  static constexpr uint64_t kMaxGapSamples = 60ull * 96000;  // a minute at 96 kHz
  // Silence goes out in frames of at most this many samples per channel.
  static constexpr uint32_t kSilenceFrameSamples = 4096;

  // `owner` names the decoder: the pool mutex is registered as
  // (owner, "m_poolMutex"); `poolTag` tags the pool's idle list.
  PcmOutput(const char* owner, const char* poolTag);
  PcmOutput(const PcmOutput&) = delete;
  PcmOutput& operator=(const PcmOutput&) = delete;

  PcmFrameQueue* Queue() { return &m_queue; }

  // A frame for `channels` x `sampleCount` samples at `sampleRate`,
  // timestamp to be set by the caller; nullptr when none can be had.
  PcmFrame* Get(uint32_t channels, uint32_t sampleRate, uint32_t sampleCount);
  // Queues the frame (blocks while the queue is full), preceded by a start
  // marker carrying its timestamp and rate when it is the first since start
  // or since Restart, or by silence up to its time after a gap. No sample
  // goes out ahead of its start marker: while no marker can be had the
  // frame goes back to the pool and Push returns false (the caller counts
  // its samples as dropped). A frame made stale by a
  // consumer's flush goes back to the pool too; that is no failure.
  bool Push(PcmFrame* frame);
  // At a flush marker of seek `generation`: drops the queued frames, reopens the queue and arms the start marker, which
  // carries the generation.
  void Restart(uint64_t generation);
  // The end of the input (decoder thread): a run that got no sample still
  // gets its start marker (at kSilentRunStartNs), so that the sink learns
  // that no sound follows a seek; then the consumer drains the queue and
  // sees the end.
  void EndOfInput();
  // Ends the queue at once, from any thread (the decoder stopping).
  void Finish() { m_queue.Finish(); }
  // Decoder thread, looped replay. The run's samples reach at most `endNs`
  // (INT64_MAX: no bound) from the next Push on.
  void SetPassEnd(int64_t endNs) { m_passEnd = endNs; }
  // A new pass begins: the next frame pushed re-anchors the run on its time,
  // unless it opens a run of its own (a start, a Restart, a new format).
  void BeginPass() { m_anchorPending = true; }

  // Any thread; takes m_poolMutex.
  void ReleaseFrame(PcmFrame* frame) override { m_pool.Put(frame); }

 private:
  // Frames in flight: the queue's, a few held by the sink, one being filled,
  // a start marker.
  static constexpr size_t kMaxIdleFrames = kQueueFrames + 8;

  // Declared before the pool that locks it and the queue that releases into
  // it, so that it is destroyed last.
  KivMutex m_poolMutex;
  PcmFramePool m_pool;  // guarded by m_poolMutex
  PcmFrameQueue m_queue{CountLimit{kQueueFrames}, static_cast<FrameOwner<PcmFrame>*>(this)};
  // Queues the armed start marker at `timeNs` (rate `sampleRate`); false
  // when no marker can be had.
  bool PushStartMarker(int64_t timeNs, uint32_t sampleRate);
  void StartRunAt(const PcmFrame& frame);
  int64_t RunEnd() const;  // the media time the run's samples reach
  // Queues silence in the run's format from RunEnd() up to `until`; stops
  // early when no frame can be had or the consumer flushed or finished.
  void FillGap(int64_t until);
  // Re-anchors the run on `timeNs`: silence up to it, or the overlap beyond
  // it taken back from the samples that follow.
  void Reanchor(int64_t timeNs);
  // Cuts what is taken back from the frame's start and what lies beyond the
  // pass end from its end; the samples left may be none.
  void Trim(PcmFrame* frame);
  bool Stale();  // the consumer flushed since Restart, or finished the queue

  // Decoder thread only: the queue's flush count as of the last Restart,
  // and whether the next frame opens a run.
  uint64_t m_flushCount = 0;
  bool m_startPending = true;
  uint64_t m_generation = 0;  // of the last flush marker
  // The run's format, its first frame's time and the samples since.
  uint32_t m_runChannels = 0;
  uint32_t m_runRate = 0;
  int64_t m_runStart = 0;
  uint64_t m_runSamples = 0;
  // Looped replay (decoder thread): the bound of the run's samples, whether
  // the next frame re-anchors the run, and the samples per channel still to
  // take back from the run's next frames.
  int64_t m_passEnd = INT64_MAX;
  bool m_anchorPending = false;
  uint64_t m_takeBack = 0;
};
