#include "playback/CaptionSchedule.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The file's time of a time on the playback line of the pass that starts at
// `passStartNs`; INT64_MAX (no end) stays so.
int64_t InFile(int64_t timeNs, int64_t passStartNs) {
  return timeNs == INT64_MAX ? INT64_MAX : timeNs - passStartNs;
}

}  // namespace

CaptionSchedule::CaptionSchedule()
    : m_cues(TrackableContainer<Cue>("CaptionSchedule::m_cues")),
      m_events(TrackableContainer<Event>("CaptionSchedule::m_events")),
      m_currentText(TrackableContainer<char>("CaptionSchedule::m_currentText")) {}

void CaptionSchedule::Take(TextCueQueue* queue) {
  if (!queue) return;
  // Pop never blocks here: only a queue that holds a cue is popped.
  while (queue->Front()) {
    KivPtr<TextCue> cue = queue->Pop();
    if (cue && !cue->flushMarker) Remember(std::move(cue));
  }
}

void CaptionSchedule::Remember(KivPtr<TextCue> cue) {
  const int64_t start = InFile(cue->startNs, cue->passStartNs);
  const int64_t declaredEnd = InFile(cue->endNs, cue->passStartNs);
  const auto later = std::upper_bound(m_cues.begin(), m_cues.end(), start,
                                      [](int64_t time, const Cue& known) { return time < known.startNs; });
  // The same cue again (a later pass, or read again after a seek).
  for (auto it = later; it != m_cues.begin();) {
    --it;
    if (it->startNs != start) break;
    if (it->track == cue->track && it->declaredEndNs == declaredEnd && it->source->TextSize() == cue->TextSize() &&
        std::memcmp(it->source->TextData(), cue->TextData(), cue->TextSize()) == 0)
      return;
  }
  Cue entry{cue->track, start, declaredEnd, declaredEnd, nullptr, true};
  entry.source = std::move(cue);
  const size_t cost = entry.Cost();
  if (m_rememberedBytes + cost > kMaxRememberedBytes && !MakeRoom(cost)) {
    // Not remembered, yet heard of: it falls due now if it is current.
    // (Rare enough, a file of megabytes of text, to go without ordering.)
    if (m_track && entry.track == *m_track && m_nowNs && !m_stopped && IsCurrent(entry, *m_nowNs - PassStart(*m_nowNs)))
      Fire(entry);
    return;
  }
  // MakeRoom may have moved the cues: the place is found again.
  const auto at = std::upper_bound(m_cues.begin(), m_cues.end(), start,
                                   [](int64_t time, const Cue& known) { return time < known.startNs; });
  // A cue without a duration ends where the next cue of its track begins.
  for (auto it = at; it != m_cues.end(); ++it) {
    if (it->track == entry.track && it->startNs > start) {
      if (entry.declaredEndNs == INT64_MAX) entry.endNs = it->startNs;
      break;
    }
  }
  for (auto it = at; it != m_cues.begin();) {
    --it;
    if (it->track != entry.track || it->startNs == start) continue;
    if (it->declaredEndNs == INT64_MAX) it->endNs = start;
    break;
  }
  m_dirty = true;  // also for an end set above
  try {
    m_cues.insert(at, std::move(entry));
    m_rememberedBytes += cost;
  } catch (const std::bad_alloc&) {
    // Forgotten: the file plays on without this caption.
  }
}

bool CaptionSchedule::MakeRoom(size_t cost) {
  if (!m_nowNs) return false;
  const int64_t fileNow = *m_nowNs - PassStart(*m_nowNs);
  for (auto it = m_cues.begin(); it != m_cues.end() && m_rememberedBytes + cost > kMaxRememberedBytes;) {
    if (it->endNs <= fileNow) {
      m_rememberedBytes -= it->Cost();
      it = m_cues.erase(it);
    } else {
      ++it;
    }
  }
  return m_rememberedBytes + cost <= kMaxRememberedBytes;
}

int64_t CaptionSchedule::PassStart(int64_t nowNs) const {
  return m_passNs > 0 && nowNs > 0 ? nowNs / m_passNs * m_passNs : 0;
}

bool CaptionSchedule::IsCurrent(const Cue& cue, int64_t fileNowNs) const {
  return cue.startNs <= fileNowNs && fileNowNs < cue.endNs;
}

void CaptionSchedule::Fire(const Cue& cue) {
  try {
    Event event{cue.startNs, cue.endNs, std::vector<char, TrackableContainer<char>>(TrackableContainer<char>("CaptionSchedule::Event::text"))};
    event.text.assign(cue.source->TextData(), cue.source->TextData() + cue.source->TextSize());
    m_events.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    // The caption still shows; only its callback is lost.
  }
}

void CaptionSchedule::Advance(int64_t nowNs) {
  if (m_stopped) return;
  if (nowNs < 0) nowNs = 0;
  // Most steps change nothing: only a cue's start or end, the end of a
  // pass, a new cue, a restart or another track calls for a look at every
  // cue.
  if (!m_dirty && m_previousNs && nowNs >= *m_previousNs && nowNs < m_quietUntilNs) {
    m_previousNs = nowNs;
    m_nowNs = nowNs;
    return;
  }
  const int64_t passStart = PassStart(nowNs);
  const int64_t fileNow = nowNs - passStart;
  if (m_track) {
    const uint32_t track = *m_track;
    if (!m_previousNs) {
      for (const Cue& cue : m_cues)
        if (cue.track == track && IsCurrent(cue, fileNow)) Fire(cue);
    } else {
      int64_t previous = *m_previousNs;
      // A clock that counts each pass from 0 went back at the seam (by
      // most of a pass, not a jitter): the step is the same as one from a
      // pass earlier.
      if (m_passNs > 0 && nowNs < previous - m_passNs / 2) previous -= m_passNs;
      // Read only now, yet already begun before the last step: late, but
      // still on screen.
      for (const Cue& cue : m_cues)
        if (cue.fresh && cue.track == track && cue.startNs + passStart <= previous && IsCurrent(cue, fileNow)) Fire(cue);
      if (nowNs > previous) {
        // The passes the step covers, in order: at a seam the tail of the
        // last one, then the head of the new one.
        int64_t first = previous >= 0 ? PassStart(previous) : -m_passNs;
        if (m_passNs > 0 && passStart - first > m_passNs) first = passStart - m_passNs;
        for (int64_t pass = first;; pass += m_passNs) {
          for (const Cue& cue : m_cues) {
            if (cue.track != track) continue;
            const int64_t start = cue.startNs + pass;
            if (previous < start && start <= nowNs) Fire(cue);
          }
          if (m_passNs == 0 || pass >= passStart) break;
        }
      }
    }
  }
  for (Cue& cue : m_cues) cue.fresh = false;
  m_previousNs = nowNs;
  m_nowNs = nowNs;
  UpdateCurrentText();
  // Until the next start or end of a cue of the track, or the pass's end,
  // nothing falls due and the text stays.
  int64_t quietFor = m_passNs > 0 ? m_passNs - fileNow : INT64_MAX;
  if (m_track) {
    for (const Cue& cue : m_cues) {
      if (cue.track != *m_track) continue;
      if (cue.startNs > fileNow) {
        quietFor = std::min(quietFor, cue.startNs - fileNow);
        break;  // in order of start: the later ones start later still
      }
      if (IsCurrent(cue, fileNow) && cue.endNs != INT64_MAX) quietFor = std::min(quietFor, cue.endNs - fileNow);
    }
  }
  m_quietUntilNs = quietFor > INT64_MAX - nowNs ? INT64_MAX : nowNs + quietFor;
  m_dirty = false;
}

void CaptionSchedule::Restart() {
  m_dirty = true;
  m_previousNs.reset();
  m_nowNs.reset();
  m_stopped = false;
  UpdateCurrentText();
}

void CaptionSchedule::Stop() {
  m_dirty = true;
  m_stopped = true;
  m_previousNs.reset();
  m_nowNs.reset();
  UpdateCurrentText();
}

void CaptionSchedule::SelectTrack(std::optional<uint32_t> track) {
  if (track == m_track) return;
  m_track = track;
  m_dirty = true;
  // The new track's current cues fall due at the next step.
  m_previousNs.reset();
  UpdateCurrentText();
}

CaptionSchedule::Events CaptionSchedule::TakeEvents() {
  Events events(TrackableContainer<Event>("CaptionSchedule::m_events"));
  events.swap(m_events);
  return events;
}

void CaptionSchedule::UpdateCurrentText() {
  m_currentText.clear();
  if (!m_track || !m_nowNs) return;
  const int64_t fileNow = *m_nowNs - PassStart(*m_nowNs);
  try {
    for (const Cue& cue : m_cues) {
      if (cue.track != *m_track || !IsCurrent(cue, fileNow)) continue;
      if (!m_currentText.empty()) m_currentText.push_back('\n');
      m_currentText.insert(m_currentText.end(), cue.source->TextData(), cue.source->TextData() + cue.source->TextSize());
    }
  } catch (const std::bad_alloc&) {
    m_currentText.clear();
  }
}
