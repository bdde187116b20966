// SonarSink: plays the decoded audio through the engine's audio module
// (sonar) and is the media clock while it does.
//
// Two stages. The feeding thread pops PcmFrames, converts them to the
// engine's format (float stereo at 48 kHz, with the volume; StereoResampler)
// and fills two fixed buffers in turn. The host's per-frame event, on the
// script thread, hands a full buffer to the engine's submit function when the
// engine has room for it and no pause is outstanding. The engine's position
// function is the clock: the media time of the last start marker plus what
// the engine has played since the first submission after it, then, once the
// engine has played everything at the end of the input, the time since then.
//
// Threads: script construction, the volume property, the per-frame event,
// Start, Pause, Resume, GetPlaybackTime and IsFinished on the script thread;
// Stop there or on the controller's destroy thread; the feeding thread.
//
// Lock: m_handoffMutex guards the hand-off between the feeding thread and
// the per-frame event (which buffer waits, a pending restart, the end of the
// input) and the clock's fields. It is held only for short steps, never
// while popping or waiting (the feeding thread waits on m_handoffCondition,
// which releases it), and the engine's functions are called under it so a
// buffer being submitted cannot be taken back. No other lock is taken under
// it except the engine's own and, when the feeding thread releases a frame,
// its pool's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "KivMutex.h"
#include "KivThread.h"
#include "audio/IAudioSink.h"
#include "audio/StereoResampler.h"
#include "quill/QuOS.h"

// The engine's two functions as sonar hands them to script. submit(values,
// count, channel) copies `count` float values (two a stereo frame) into the
// channel before it returns and answers the room left; count 0 only answers
// the room (in values); count 0xFFFFFFFF empties the channel. position
// (channel) is the channel's running count of values played (two a frame),
// wrapping at 2^32.
using SonarSubmitFunction = uint32_t (*)(const float* values, uint32_t count, int32_t channel);
using SonarPositionFunction = uint32_t (*)(int32_t channel);

class SonarSink : public IAudioSinkExposed, public IAudioSink, public IQuillEvents {
 public:
  static constexpr Qu::IID kIID{"SonarSink"};
  static constexpr uint32_t kBufferValues = 16384;  // 64 KiB of floats: 8192 stereo frames
  static constexpr uint32_t kEngineRate = StereoResampler::kOutputRate;

  // Adds the sink to the host's per-frame receivers.
  SonarSink();
  SonarSink(const SonarSink&) = delete;
  SonarSink& operator=(const SonarSink&) = delete;
  // Leaves the per-frame receivers, then stops.
  ~SonarSink() override;

  // Script's "__init__": the engine's functions as whole addresses, and the
  // engine channel.
  void Init(uint64_t submitFunction, uint64_t positionFunction, int32_t channel);

  // Starts the feeding thread unless one is running (a running one takes
  // the new pointers with its next frame; a seek's start marker restarts
  // the clock). A thread that ended by itself is joined and replaced.
  void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) override;
  // Ends the feeding thread, empties the engine channel and sets the sink
  // back as constructed, but for the pause count and the volume.
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Seek(uint64_t generation) override;
  std::optional<int64_t> GetStartTime() override;
  int64_t GetPlaybackTime() override;
  bool IsFinished() override;
  AudioSinkCounts GetCounts() const override { return m_counters.Read(); }

  // IQuillEvents: submits a waiting buffer.
  void OnQuillEvent(int eventId, void* eventData) override;

  // Byte position of the volume field from the object's start (its IRoot
  // face), for the script property.
  static uint32_t VolumePosition();

 private:
  static constexpr int32_t kNoBuffer = -1;

  void FeedThread();
  enum class Feed { Done, Stopped, Stale };
  // Appends converted values to the buffer being filled, handing full ones
  // over.
  Feed Append(const float* values, uint32_t count);
  // Waits until no buffer waits for submission, then hands buffer
  // m_filling over. Stale: the consumer flushed the queue (a seek) since
  // the frame being converted was popped; what is converted goes.
  Feed HandOver();
  bool StaleLocked() const { return m_queue && m_queue->FlushCount() != m_frameFlushes; }
  // What the sink forgets when a new stretch of audio begins at `base`:
  // under m_handoffMutex.
  void RestartClockLocked(int64_t base);
  // Reads the engine's position into m_playedValues and notes the end once
  // the engine has played everything. Under m_handoffMutex.
  void UpdateClockLocked();
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

  // Set by Init, read on the script thread (and by Stop).
  SonarSubmitFunction m_submit = nullptr;
  SonarPositionFunction m_position = nullptr;
  int32_t m_channel = 0;

  // Script's "volume" member: written by the host's property setter on the
  // script thread; the per-frame event copies it for the feeding thread.
  float m_volume = 1.0f;
  std::atomic<float> m_feedVolume{1.0f};

  KivMutex m_handoffMutex{"SonarSink", "m_handoffMutex"};
  std::condition_variable_any m_handoffCondition;
  // Guarded by m_handoffMutex.
  PcmFrameQueue* m_queue = nullptr;
  uint64_t m_frameFlushes = 0;  // the queue's flush count when the frame being converted was popped
  int32_t m_waiting = kNoBuffer;  // the buffer handed over and not yet submitted
  uint32_t m_fill[2] = {0, 0};
  bool m_emptyChannelPending = false;  // a start marker: empty the channel before the next submission
  bool m_inputEnded = false;           // the last buffer has been handed over
  bool m_started = false;     // a buffer went to the engine since the clock restarted
  uint32_t m_lastPosition = 0;
  uint64_t m_playedValues = 0;     // engine position since the first submission, unwrapped
  uint64_t m_submittedValues = 0;  // since the clock restarted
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

  // The feeding thread's: the buffer it fills, and the buffers (each
  // belongs to the feeding thread but while its index is in m_waiting).
  int32_t m_filling = 0;
  uint32_t m_fillingCount = 0;  // values in it
  float m_buffers[2][kBufferValues];
  StereoResampler m_resampler;

  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_threadEnded{false};
  AudioSinkCounters m_counters;  // bumped by the feeding thread
  KivThread m_thread;  // started by Start; joined by Start (when ended), Stop or the destructor
};
