// WaveOutAudioSink: plays the decoded audio through a waveOut-style device
// of the audio output layer (platform/audio/WaveDevice.h) and is the media
// clock while it does.
//
// One feeding thread pops PcmFrames and writes each one, without copying, as
// one of ten device buffers used in turn; a frame is held until its buffer
// is reused or the device is reset, then goes back to its decoder's pool.
// The clock is the media time at which the current device output began plus
// the device's position.
//
// Threads: the controller calls Start, Pause, Resume, GetPlaybackTime and
// IsFinished, and script sets the volume and mute, on the host thread and Stop on the host or the destroy thread;
// the feeding thread is the only one that opens, writes to and closes the
// device.
//
// Locks, in order: m_waveOutMutex, then the device's own lock (Pause,
// Restart, SetVolume, GetPosition), then m_doneMutex (the device's done callback takes
// it on the device's thread; Resume takes it to wake a thread pacing silent
// frames). The feeding thread never holds m_waveOutMutex
// while it pops, waits, opens or closes a device, so the host's clock reads
// never wait on a device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "KIVMemory.h"
#include "KivMutex.h"
#include "KivThread.h"
#include "audio/IAudioSink.h"
#include "audio/SinkVolume.h"
#include "platform/audio/WaveDevice.h"
#include "queue/FrameQueue.h"

class WaveOutAudioSink : public IAudioSinkExposed, public IAudioSink {
 public:
  static constexpr Qu::IID kIID{"WaveOutAudioSink"};
  static constexpr int kBufferCount = 10;

  WaveOutAudioSink();
  WaveOutAudioSink(const WaveOutAudioSink&) = delete;
  WaveOutAudioSink& operator=(const WaveOutAudioSink&) = delete;
  // Stops the feeding thread (as Stop does).
  ~WaveOutAudioSink() override;

  // Starts a feeding thread unless one is running; a thread that has ended
  // by itself (end of stream, no device) is joined and replaced, so a sink
  // started again plays again. A running thread takes the new pointers with
  // its next frame.
  void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Seek(uint64_t generation) override;
  std::optional<int64_t> GetStartTime() override;
  // The feeding thread writes to the device as soon as it has taken the
  // start marker, and the device's position counts from there: the start
  // and the first sound are one.
  bool SoundBegun() override { return GetStartTime().has_value(); }
  int64_t GetPlaybackTime() override;
  bool IsFinished() override { return m_finished.load(std::memory_order_acquire); }
  AudioSinkCounts GetCounts() const override { return m_counters.Read(); }

  // Script's "volume" and "mute" (SinkVolume's rule); handed to the open
  // device at once and to every device opened later. Script thread.
  bool SetVolume(double volume);
  float GetVolume() const { return m_volume.GetVolume(); }
  void SetMuted(bool muted);
  bool IsMuted() const { return m_volume.IsMuted(); }

 private:
  void FeedThread();
  // How a wait of the feeding thread ended.
  enum class Wait { Done, Stopped, Seeked };
  // Device buffer i is free: never written, or done and unprepared. Waits
  // for a written one to turn done.
  Wait ReclaimBuffer(int index);
  // Waits until every written buffer is done.
  Wait WaitForDrain();
  // Whether the wait should end early: a stop request, or a seek since the
  // feeding thread last looked (`seenSeeks`). Under m_doneMutex.
  Wait Interrupted() const;
  // A start marker: false when it is from before the latest seek.
  bool TakeStart(const PcmFrame& marker);
  // Opens the device for `frame`'s format, paused when a pause is
  // outstanding; without one the clock goes silent. Feeding thread only.
  bool OpenDevice(const PcmFrame& frame);
  bool Silent();  // no device could be opened: the clock runs without one
  // Waits until the clock reads `mediaNs` (standing while paused), or a
  // stop request or a seek.
  Wait WaitForClock(int64_t mediaNs);
  // From now on the clock runs by the host clock (m_waveOutMutex held).
  void RunOnHostClockLocked();
  // What the clock does with the position of a device being closed: keep
  // it as the final position (the end), add it to the base time (a change
  // of format), or drop it for a new base time (a start marker).
  enum class ClosedPosition { Kept, IntoBase, Restart };
  // Resets and closes the device and gives back every held frame. Feeding
  // thread only; takes m_waveOutMutex just to settle the clock.
  void CloseDevice(ClosedPosition position, int64_t newBase);
  int64_t DevicePositionNs() const;  // under m_waveOutMutex, device open
  void OnBufferDone();               // the device's thread
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

  // The device takes the gain under m_waveOutMutex, as it takes a pause.
  void ApplyVolume();

  SinkVolume m_volume;  // written on the script thread
  KivMutex m_waveOutMutex{"WaveOutAudioSink", "m_waveOutMutex"};
  // Guarded by m_waveOutMutex.
  KivPtr<IWaveDevice> m_device;
  uint32_t m_deviceRate = 0;  // the open device's sample rate
  uint16_t m_deviceChannels = 0;
  int32_t m_pauseCount = 0;
  int64_t m_positionAtClose = 0;
  int64_t m_baseTime = 0;
  PcmFrameQueue* m_queue = nullptr;
  // Where no device gives the time, the clock runs on by the host clock, so
  // a picture never freezes: after no device could be opened (m_silent),
  // and after the end of the sound, as pictures may go on past it.
  // m_hostClockSince is the timestamp it started from (0: the clock is the
  // device's, or stands), m_hostClockPausedAt that of the pause in force.
  bool m_silent = false;
  // Seek(generation): start markers of older seeks are dropped; m_startTime
  // is the time of the marker the clock runs from, none until one is taken.
  uint64_t m_wantedGeneration = 0;
  std::optional<int64_t> m_startTime;
  uint64_t m_hostClockSince = 0;
  uint64_t m_hostClockPausedAt = 0;

  // The feeding thread's buffers and the frames they point into; touched by
  // that thread only (and by CloseDevice, which it alone calls).
  WaveBuffer m_buffers[kBufferCount];
  FrameHandle<PcmFrame> m_held[kBufferCount];

  // The feeding thread waits here for a buffer to turn done or for a stop
  // request.
  KivMutex m_doneMutex{"WaveOutAudioSink", "m_doneMutex"};
  std::condition_variable_any m_doneCondition;

  // Seek calls so far, bumped under m_doneMutex so that a waiting feeding
  // thread sees it; m_seenSeeks is the count it last acted on (its own).
  std::atomic<uint64_t> m_seeks{0};
  uint64_t m_seenSeeks = 0;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<uint64_t> m_resumes{0};  // Resumes that ended a pause; bumped under m_doneMutex
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_threadEnded{false};
  AudioSinkCounters m_counters;  // bumped by the feeding thread
  KivThread m_thread;  // started by Start, joined by Start (when ended), Stop or the destructor
};
