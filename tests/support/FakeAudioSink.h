// An audio sink that plays nothing: it counts its calls and reports a
// playback time and a finished flag that the test sets. Start, Stop, Pause
// and Resume go to the CallLog as "sink.Start" and so on.
//
// The controller calls it on the test's thread; the lock is there because a
// destroy thread may stop it while the test reads the counters.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "FakeCallLog.h"
#include "audio/IAudioSink.h"

namespace vptest {

class FakeAudioSink : public IAudioSink {
 public:
  // Like a real sink, the clock starts at the first queued frame's time.
  void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_starts;
      m_metadata = metadata;
      m_queue = queue;
      if (PcmFrame* first = queue ? queue->Peek(0) : nullptr) {
        m_playbackTime = first->timestamp;
        if (!m_holdStarts) m_startTime = first->timestamp;
      }
    }
    CallLog::Add("sink.Start");
  }
  // A real sink's Stop joins a feeding thread that may be blocked on the
  // queue; it returns only if the caller finished that queue first. Logged
  // as "sink.Stop" when it was, "sink.Stop(queue open)" when it was not.
  // As a real sink it then holds no pause and has no start.
  void Stop() override {
    bool queueOpen;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_stops;
      queueOpen = m_queue && !m_queue->IsFinished();
      m_resumes = m_pauses;
      m_startTime.reset();
    }
    CallLog::Add(queueOpen ? "sink.Stop(queue open)" : "sink.Stop");
  }
  void Pause() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_pauses;
    }
    CallLog::Add("sink.Pause");
  }
  void Resume() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_resumes;
    }
    CallLog::Add("sink.Resume");
  }
  // Forgets the start, as a real sink does until it takes the seek's start
  // marker; the next Start (or SetStartTime) gives it one.
  void Seek(uint64_t generation) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seekGeneration = generation;
    m_startTime.reset();
    m_begun = false;
  }
  std::optional<int64_t> GetStartTime() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startTime;
  }
  // Without a lag, the start and the first sound are one; with one, the
  // sound begins when the test says so.
  bool SoundBegun() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startTime.has_value() && (!m_lags || m_begun);
  }
  bool SoundLagsStart() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lags;
  }
  // From now on the sink's sound lags its start, as the engine's does.
  void LagStarts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lags = true;
  }
  void SetSoundBegun(bool begun) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_begun = begun;
  }
  int64_t GetPlaybackTime() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_playbackTime;
  }
  bool IsFinished() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
  }

  AudioSinkCounts GetCounts() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
  }
  void SetCounts(const AudioSinkCounts& counts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts = counts;
  }

  // `ns` of sound played: the playback time moves on only while the sink is
  // started and no pause is outstanding.
  void Play(int64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_starts > 0 && m_pauses == m_resumes) m_playbackTime += ns;
  }
  void SetPlaybackTime(int64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_playbackTime = ns;
  }
  // From now on Start leaves the start to SetStartTime, as a real sink
  // whose feeding thread has not taken the start marker yet.
  void HoldStarts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdStarts = true;
  }
  void SetStartTime(std::optional<int64_t> ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startTime = ns;
  }
  uint64_t SeekGeneration() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seekGeneration;
  }
  void SetFinished(bool finished) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = finished;
  }

  // Outstanding pauses. Not clamped at 0, unlike a real sink, so that a
  // Resume the caller never paused for shows up as a negative count.
  int PauseCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses - m_resumes;
  }
  int Starts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts;
  }
  int Stops() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stops;
  }
  int Pauses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses;
  }
  int Resumes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resumes;
  }
  // What the last Start was given.
  const AudioMetadata* StartedMetadata() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metadata;
  }
  PcmFrameQueue* StartedQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
  }

 private:
  mutable std::mutex m_mutex;
  AudioSinkCounts m_counts;  // guarded by m_mutex
  int m_starts = 0;  // all guarded by m_mutex
  int m_stops = 0;
  int m_pauses = 0;
  int m_resumes = 0;
  int64_t m_playbackTime = 0;
  bool m_lags = false;
  bool m_begun = false;
  std::optional<int64_t> m_startTime;
  bool m_holdStarts = false;
  uint64_t m_seekGeneration = 0;
  bool m_finished = false;
  const AudioMetadata* m_metadata = nullptr;
  PcmFrameQueue* m_queue = nullptr;
};

}  // namespace vptest
