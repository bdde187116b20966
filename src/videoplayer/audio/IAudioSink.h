// Audio sinks: the script-visible face and the face the controller drives.
//
// Every sink class derives from IAudioSinkExposed first and IAudioSink
// second. The sink's owner (the player, then the deferred-destruction record)
// keeps it alive; the controller only borrows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "queue/FrameQueue.h"
#include "media/Metadata.h"
#include "quill/IRoot.h"

// What script hands to the player: a host object under "IAudioSinkExposed",
// with no operations of its own.
class IAudioSinkExposed : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IAudioSinkExposed"};

 protected:
  ~IAudioSinkExposed() = default;
};

// What a sink has played over its life (it is not reset by Start). Read
// from atomics its feeding thread bumps; no lock.
struct AudioSinkCounts {
  uint64_t framesPlayed = 0;  // sample frames handed to the device or engine
  // Times the sound ran out while playing (no pause outstanding, the stream
  // not ended): the waveOut sink's feeding thread found no decoded audio
  // waiting; the engine sink's engine had played everything it was given
  // and nothing waited for it.
  uint64_t ranDry = 0;
};

// The counts as a sink keeps them: bumped by its feeding thread, read from
// any thread.
class AudioSinkCounters {
 public:
  void Played(uint64_t frames) { m_framesPlayed.fetch_add(frames, std::memory_order_relaxed); }
  // Before each Pop: `paused` is whether a pause is outstanding.
  void BeforePop(PcmFrameQueue& queue, bool paused) {
    if (!paused && queue.Size() == 0 && !queue.IsFinished()) m_ranDry.fetch_add(1, std::memory_order_relaxed);
  }
  // The sink's own test, for a sink that does not pop at the pace it plays.
  void RanDry() { m_ranDry.fetch_add(1, std::memory_order_relaxed); }
  AudioSinkCounts Read() const {
    return AudioSinkCounts{m_framesPlayed.load(std::memory_order_relaxed), m_ranDry.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> m_framesPlayed{0};
  std::atomic<uint64_t> m_ranDry{0};
};

class IAudioSink {
 public:
  virtual ~IAudioSink() = default;

  // Which player plays to the sink: one at a time, so that no two
  // controllers ever drive it. The player takes the hold at its Init and
  // gives it back when its controller goes to the reaper or the player
  // goes; the reaper then keeps the sink until its destroy thread is done
  // (VideoPlayerDeleter::InUse). Script thread only.
  //
  // Null when `holder` may hold the sink, else why not (static text).
  virtual const char* RefusesHolder(const void* holder) const {
    return m_holder && m_holder != holder ? "the audio sink is in use by another player: destroy that player, "
                                            "or init it again without this sink, first"
                                          : nullptr;
  }
  // Takes the hold for `holder` (RefusesHolder gave null), or gives it back
  // when `holder` is null.
  virtual void SetHolder(const void* holder) { m_holder = holder; }
  bool IsHeldBy(const void* holder) const { return m_holder == holder; }
  // Whether this sink's sound goes where `other`'s goes, so that the two
  // must not play at once (the same sink; two engine sinks on one channel).
  virtual bool SharesOutputWith(const IAudioSink& other) const { return &other == this; }

  // Play the frames of `queue`, described by `metadata`. Both stay valid
  // until Stop returns.
  virtual void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) = 0;
  // Ends playback and the feeding thread; returns once that thread has
  // ended. The caller finishes the queue first so the thread cannot block.
  // The sink is then as a new one for the next Start: no pause outstanding
  // (the pauses of the controller that stops it go with it), the clock at
  // 0, not finished, whatever state the last stream left.
  virtual void Stop() = 0;
  // Counted: the sink plays only while no pause is outstanding.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // A seek, on the host thread, after the controller flushed the queue:
  // nothing the sink holds from before it is heard any more, and frames are
  // dropped until the start marker of seek `generation` (or a later one);
  // until then the sink has no start (GetStartTime) and is not finished.
  virtual void Seek(uint64_t generation) = 0;
  // The time of the start marker the clock runs from (kSilentRunStartNs
  // when its run has no sound); none after construction, Stop or Seek
  // until the feeding thread takes the next one. Only while there is one
  // does GetPlaybackTime belong to the current stretch of audio.
  virtual std::optional<int64_t> GetStartTime() = 0;
  // The sound of that stretch is being heard, or there is none to hear (a
  // silent run, an ended stream): only from then on does GetPlaybackTime
  // move with what is heard. Before, it stands at the start, and a picture
  // shown would come before its sound. False while there is no start.
  virtual bool SoundBegun() = 0;
  // Whether a stretch's sound is heard only a host frame or more after the
  // sink takes its start (an engine that mixes on its main loop), so that
  // a picture written in between would come before its sound.
  virtual bool SoundLagsStart() const { return false; }
  // Media time (ns) of the audio being heard: the media clock.
  virtual int64_t GetPlaybackTime() = 0;
  // Everything up to the end of the stream has been played.
  virtual bool IsFinished() = 0;
  // Any thread.
  virtual AudioSinkCounts GetCounts() const = 0;

 private:
  const void* m_holder = nullptr;  // script thread only
};
