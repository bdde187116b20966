// SonarSink: plays the decoded audio through the engine's audio module
// (sonar) and is the media clock while it does.
//
// Two stages joined by a ring of converted values. The feeding thread pops
// PcmFrames, converts them to the engine's format (float stereo at 48 kHz;
// StereoResampler) and appends them to the ring, waiting while the ring is
// full. The host's per-frame event, on the script thread, submits what the
// ring holds beyond what the engine was given, at the volume, as far as the
// engine has room, unless a pause is outstanding. So the feeding thread
// takes frames from the decoder at the pace the engine plays them, a host
// frame's worth at a time, never in long bursts that would drain a queue of
// short frames.
//
// The ring keeps what the engine was given until the engine has played it:
// a pause empties the engine channel, so that the sound stops at once or
// after what the engine had already mixed for its device (at most its
// 100 ms lead), and the resume submits again from what was heard at the
// pause.
//
// The clock: the media time of the last start marker plus what the engine
// has played of this stretch (its position since the first submission
// after the marker), then, once the engine has played everything at the
// end of the input, the host time since then (pauses hold it).
//
// Threads: script construction, Init, the volume and mute, the per-frame
// event, the hold, Start, Pause, Resume, GetPlaybackTime and IsFinished on
// the script thread; Stop there or on the controller's destroy thread; the
// feeding thread.
//
// Lock: m_handoffMutex guards the ring's cursors, the engine functions in
// use, the clock's fields and the pause count. It is held only for short
// steps, never while popping, converting or copying into the ring (the
// feeding thread waits on m_handoffCondition, which releases it). The
// engine's functions are called under it, so a submission never races the
// emptying of the channel. No other lock is taken under it except the
// engine's own and, when the feeding thread releases a frame, its pool's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "KivMutex.h"
#include "KivThread.h"
#include "audio/IAudioSink.h"
#include "audio/SinkVolume.h"
#include "audio/StereoResampler.h"
#include "quill/QuOS.h"

// The engine's two functions as sonar hands them to script. submit(values,
// count, channel) copies up to `count` float values (two a stereo frame)
// into the channel before it returns and answers how many it took; count 0
// only answers the room (in values); count 0xFFFFFFFF empties the channel.
// position(channel) is the channel's running count of values played (two a
// frame), wrapping at 2^32; emptying counts what the engine already mixed
// for its device as played.
using SonarSubmitFunction = uint32_t (*)(const float* values, uint32_t count, int32_t channel);
using SonarPositionFunction = uint32_t (*)(int32_t channel);

// Why Init refused its arguments; Accepted when it took them.
enum class SonarSinkSetup {
  Accepted,
  ChannelOutOfRange,  // not one of the engine's channels
  NullFunction,
  SameFunction,  // both arguments name one function
  Held,          // a player holds the sink: its channel cannot move under it
};

class SonarSink : public IAudioSinkExposed, public IAudioSink, public IQuillEvents {
 public:
  static constexpr Qu::IID kIID{"SonarSink"};
  static constexpr int32_t kEngineChannels = 4;  // channels 0 to 3
  // What the engine is given ahead of what it has played: 250 ms, more
  // than its mixer's lead (100 ms) and a slow host frame, well within its
  // room (512 ms). Less would risk gaps; more would only make the feeding
  // thread's first pull, and what a pause takes back, longer.
  static constexpr uint32_t kEngineLeadValues = 24000;
  // What the ring holds: the engine's lead and about 90 ms more waiting.
  static constexpr uint32_t kRingValues = 32768;
  static constexpr uint32_t kEngineRate = StereoResampler::kOutputRate;

  // Adds the sink to the host's per-frame receivers.
  SonarSink();
  SonarSink(const SonarSink&) = delete;
  SonarSink& operator=(const SonarSink&) = delete;
  // Leaves the per-frame receivers, then stops.
  ~SonarSink() override;

  // Script's "__init__": the engine's functions as whole addresses, and the
  // engine channel. Taken for the next Start; a playback already going on
  // (its player gone, its controller still being destroyed) ends on the
  // channel it began on.
  SonarSinkSetup Init(uint64_t submitFunction, uint64_t positionFunction, int32_t channel);

  // Script's "volume" and "mute" (SinkVolume's rule). Heard once what the
  // engine was given before has played (kEngineLeadValues).
  bool SetVolume(double volume) { return m_volume.SetVolume(volume); }
  float GetVolume() const { return m_volume.GetVolume(); }
  void SetMuted(bool muted) { m_volume.SetMuted(muted); }
  bool IsMuted() const { return m_volume.IsMuted(); }

  // IAudioSink's hold, for the engine channel as well: one held sink per
  // channel.
  const char* RefusesHolder(const void* holder) const override;
  void SetHolder(const void* holder) override;
  bool SharesOutputWith(const IAudioSink& other) const override;

  // Starts the feeding thread unless one is running (a running one takes
  // the new queue with its next frame; a seek's start marker restarts the
  // clock). A thread that ended by itself is joined and replaced.
  void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) override;
  // Ends the feeding thread, empties the engine channel and sets the sink
  // back as constructed, but for the volume and Init's arguments.
  void Stop() override;
  // The first pause empties the engine channel: what had not been heard
  // goes back to the ring, to be submitted again at the resume.
  void Pause() override;
  void Resume() override;
  void Seek(uint64_t generation) override;
  std::optional<int64_t> GetStartTime() override;
  // The engine plays what it is given only from its next mix, a host frame
  // or two after the start marker is taken: begun once its position has
  // moved into the stretch.
  bool SoundBegun() override;
  bool SoundLagsStart() const override { return true; }
  int64_t GetPlaybackTime() override;
  bool IsFinished() override;
  AudioSinkCounts GetCounts() const override { return m_counters.Read(); }

  // IQuillEvents: submits what waits in the ring.
  void OnQuillEvent(int eventId, void* eventData) override;

 private:
  // The engine as one playback uses it; set by Start, cleared by Stop.
  struct Engine {
    SonarSubmitFunction submit = nullptr;
    SonarPositionFunction position = nullptr;
    int32_t channel = -1;
  };

  void FeedThread();
  enum class Feed { Done, Stopped, Stale };
  // Appends converted values to the ring, waiting for room. Stale: the
  // consumer flushed the queue (a seek) since the frame being converted was
  // popped; what is converted goes.
  Feed Append(const float* values, uint32_t count);
  bool StaleLocked() const { return m_queue && m_queue->FlushCount() != m_frameFlushes; }
  // What the sink forgets when a new stretch of audio begins at `base`:
  // under m_handoffMutex.
  void RestartClockLocked(int64_t base);
  // Reads the engine's position into m_heard and notes the end once the
  // engine has played everything. Under m_handoffMutex.
  void UpdateClockLocked();
  // Submits from the ring what the engine has room for, up to
  // kEngineLeadValues ahead of what it played. Under m_handoffMutex, no
  // pause outstanding.
  void SubmitLocked();
  // `count` ring values (at most kEngineLeadValues) at the volume, for the
  // engine to copy: the ring itself or m_scaled. Under m_handoffMutex.
  const float* AtVolume(const float* values, uint32_t count);
  // Empties the engine channel; what had not been heard goes back to the
  // ring's unsubmitted part. Under m_handoffMutex.
  void TakeBackLocked();
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

  // Set by Init; script thread only (Start copies them into m_engine).
  Engine m_config;

  // Script's "volume" and "mute": set on the script thread, read by each
  // host frame's submission. The ring holds the sound at full volume, so a
  // change is heard after the engine's lead, and the values a pause takes
  // back go out again at the volume of their new submission.
  SinkVolume m_volume;

  mutable KivMutex m_handoffMutex{"SonarSink", "m_handoffMutex"};
  std::condition_variable_any m_handoffCondition;
  // Guarded by m_handoffMutex.
  Engine m_engine;
  PcmFrameQueue* m_queue = nullptr;
  uint64_t m_frameFlushes = 0;  // the queue's flush count when the frame being converted was popped
  // The ring's cursors, in values since the clock restarted:
  // m_heard <= m_submitted <= m_written <= m_heard + kRingValues. Values
  // from m_heard to m_submitted are the engine's (kept for a pause), up to
  // m_written they wait for submission, beyond that the ring is free.
  uint64_t m_heard = 0;
  uint64_t m_submitted = 0;
  uint64_t m_written = 0;
  bool m_emptyChannelPending = false;  // a start marker: empty the channel before the next submission
  bool m_inputEnded = false;           // everything converted is in the ring
  bool m_started = false;              // a value went to the engine since the clock restarted
  bool m_dry = false;                  // the engine had nothing left at the last host frame
  uint32_t m_lastPosition = 0;
  int64_t m_baseTime = 0;
  int32_t m_pauseCount = 0;
  // Seek(generation): start markers of older seeks are dropped; m_startTime
  // is the time of the marker the clock runs from, none until one is taken.
  uint64_t m_wantedGeneration = 0;
  std::optional<int64_t> m_startTime;
  // Past the end the clock runs on by the host clock, but not while paused:
  // m_endElapsed is what it ran before the pause in force, m_endStartedAt
  // when it last started (0 while paused or before the end).
  bool m_endReached = false;
  uint64_t m_endStartedAt = 0;
  int64_t m_endElapsed = 0;

  // Slot v % kRingValues holds value v. The feeding thread writes only
  // beyond m_written, the host frame reads only below it.
  float m_ring[kRingValues];
  float m_scaled[kEngineLeadValues];  // AtVolume's output; under m_handoffMutex
  StereoResampler m_resampler;  // the feeding thread's

  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_threadEnded{false};
  AudioSinkCounters m_counters;  // frames by the feeding thread, dry runs by the host frame
  KivThread m_thread;  // started by Start; joined by Start (when ended), Stop or the destructor
};
