// CaptionSchedule: which cue of the chosen text track is on screen, and
// which ones fell due since the last tick, by the media clock.
//
// The cues the parser queues are facts of the file: each is remembered once
// by its time in the file (the times a looped pass adds taken off), so that
// a seek backwards, or a later pass of a looped file, finds the cue spanning
// the new time at once, before the reader has read that far again. What is
// current and what falls due is then a function of the remembered cues and
// the clock alone:
// - the first step after a start, a seek or a change of track: every cue
//   current at that time falls due;
// - a later step from `previous` to `now`: the cues that start in
//   (previous, now], in order (also one short enough to be over by `now`),
//   across a loop seam too (whether the clock runs on across the passes or
//   counts each from 0); and a cue read only now that is already current.
//
// A cue without a duration lasts until the next cue of its track.
//
// Threads: the host's script thread only (the controller's tick). Owns the
// remembered cues; the queue is the parser's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "KIVMemory.h"
#include "TrackableContainer.h"
#include "media/TextCue.h"
#include "queue/FrameQueue.h"

class CaptionSchedule {
 public:
  // A cue that fell due, with its own copy of the text: times in the file
  // (ns), the text as the file has it.
  struct Event {
    int64_t startNs;
    int64_t endNs;  // INT64_MAX while the next cue of its track is not known
    std::vector<char, TrackableContainer<char>> text;
  };
  using Events = std::vector<Event, TrackableContainer<Event>>;

  // What the remembered cues may hold at most: text bytes plus a fixed cost
  // per cue. Beyond it the cues over longest ago make room, and a cue that
  // finds none is not remembered (it still falls due once).
  static constexpr size_t kMaxRememberedBytes = 8u << 20;
  static constexpr size_t kCueCostBytes = 64;

  CaptionSchedule();

  // The length of a looped file's pass (its duration), or 0: the times of
  // later passes are those of the first plus whole passes.
  void SetPassLength(int64_t passNs) { m_passNs = passNs > 0 ? passNs : 0; }

  // Takes every cue waiting in `queue` (null: none); the reader never waits
  // on it.
  void Take(TextCueQueue* queue);
  // One step of the clock to `nowNs` (the time of the picture on screen).
  // The selected track's cues that fell due are added to the events.
  void Advance(int64_t nowNs);
  // A seek, or the start: the next Advance is a first step.
  void Restart();
  // Playback is over: nothing is current, nothing falls due until Restart.
  void Stop();

  // None: no captions. The track is not checked here.
  void SelectTrack(std::optional<uint32_t> track);
  std::optional<uint32_t> SelectedTrack() const { return m_track; }

  // The current cues' text of the selected track, in order of their start,
  // joined by newlines; empty between cues.
  const std::vector<char, TrackableContainer<char>>& CurrentText() const { return m_currentText; }
  // The events since the last call, oldest first; the schedule keeps none.
  Events TakeEvents();

 private:
  struct Cue {
    uint32_t track;
    int64_t startNs;  // in the file
    int64_t endNs;    // in the file; a cue without a duration ends at the next one
    int64_t declaredEndNs;  // in the file, as the block gave it (INT64_MAX: none)
    KivPtr<TextCue> source;  // owns the text
    // Taken since the last Advance: one already current by then falls due
    // at the next step.
    bool fresh;
    size_t Cost() const { return source->TextSize() + kCueCostBytes; }
  };

  // Remembers `cue` unless it is known already.
  void Remember(KivPtr<TextCue> cue);
  // Frees `cost` bytes of the budget by forgetting cues over before the
  // last step's time; false when that is not enough.
  bool MakeRoom(size_t cost);
  // The start of the pass `nowNs` lies in (0 unless looped).
  int64_t PassStart(int64_t nowNs) const;
  bool IsCurrent(const Cue& cue, int64_t fileNowNs) const;
  void Fire(const Cue& cue);
  void UpdateCurrentText();

  std::vector<Cue, TrackableContainer<Cue>> m_cues;  // in order of start
  size_t m_rememberedBytes = 0;
  std::optional<uint32_t> m_track;
  int64_t m_passNs = 0;
  // The clock at the last Advance; none before the first after a Restart.
  std::optional<int64_t> m_previousNs;
  std::optional<int64_t> m_nowNs;  // the last Advance's; none once stopped
  bool m_stopped = false;
  // Set by whatever may change what is current or due; while clear, steps
  // before m_quietUntilNs (on the playback time line) change nothing.
  bool m_dirty = true;
  int64_t m_quietUntilNs = 0;
  Events m_events;
  std::vector<char, TrackableContainer<char>> m_currentText;
};
