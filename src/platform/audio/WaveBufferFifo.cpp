/*
 * Keeps written buffers in a queue on one line of frames, where m_heard is the play cursor and
 * m_end is where the next buffer will start. A buffer goes through Prepare, Append, then Advance
 * or Clear, and finally Unprepare, and its flags alone decide which step is allowed. The owning
 * device supplies the heard position and uses the returned counts to know how many callbacks are
 * due.
 */
#include "platform/audio/WaveBufferFifo.h"

#include <algorithm>

#include "KivHost.h"
#include "platform/audio/WaveCapture.h"

namespace wave {

uint64_t HeardClock::TicksOf(uint64_t at) const {
  const unsigned __int128 frequency = KivGetTimestampFrequency();
  // The product is formed in 128 bits, since frames times frequency can exceed 64, and the
  // division rounds down: 480 frames at 48000 Hz with 1000000000 ticks per second give 10000000
  // ticks.
  if (at >= frame) return ticks + static_cast<uint64_t>((at - frame) * frequency / rate);
  const uint64_t back = static_cast<uint64_t>((frame - at) * frequency / rate);
  // Clamped so that a frame from before tick 0 does not wrap to a huge time.
  return back > ticks ? 0 : ticks - back;
}

WaveBufferFifo::WaveBufferFifo(uint16_t channels, const char* tag)
    : m_channels(channels), m_entries(TrackableContainer<Entry>(tag)) {
  // A sink keeps about ten buffers in play; reserving them up front keeps
  // Write from allocating. Without the room a device still opens: Append
  // grows the list, and refuses a buffer it cannot hold.
  try {
    m_entries.reserve(16);
  } catch (const std::bad_alloc&) {
  }
}

WaveResult WaveBufferFifo::Prepare(WaveBuffer* buffer) {
  if (!buffer || (!buffer->samples && buffer->frames)) return WaveResult::Failed;
  const uint32_t flags = buffer->flags.load();
  if (flags & kWaveBufferQueued) return WaveResult::Failed;
  buffer->flags.store((flags | kWaveBufferPrepared) & ~kWaveBufferDone);
  return WaveResult::Ok;
}

WaveResult WaveBufferFifo::Unprepare(WaveBuffer* buffer) {
  if (!buffer) return WaveResult::Failed;
  const uint32_t flags = buffer->flags.load();
  if (flags & kWaveBufferQueued) return WaveResult::StillPlaying;
  buffer->flags.store(flags & ~kWaveBufferPrepared);
  return WaveResult::Ok;
}

WaveResult WaveBufferFifo::Append(WaveBuffer* buffer) {
  if (!buffer) return WaveResult::Failed;
  const uint32_t flags = buffer->flags.load();
  if (!(flags & kWaveBufferPrepared) || (flags & kWaveBufferQueued)) return WaveResult::Failed;
  try {
    // Queued before flags and m_end change, so a failed allocation leaves the buffer prepared and
    // the stream as it was.
    m_entries.push_back(Entry{buffer, m_end});
  } catch (const std::bad_alloc&) {
    return WaveResult::Failed;
  }
  buffer->flags.store((flags | kWaveBufferQueued) & ~kWaveBufferDone);
  m_end += buffer->frames;
  return WaveResult::Ok;
}

void WaveBufferFifo::MarkDone(WaveBuffer* buffer) {
  // One store swaps the two bits, so an unlocked reader never sees both or neither.
  buffer->flags.store((buffer->flags.load() | kWaveBufferDone) & ~kWaveBufferQueued);
}

// With two 100-frame buffers and `heard` going from 0 to 150, the first is fed whole and marked
// done, the second feeds 50 frames and stays queued.
uint32_t WaveBufferFifo::Advance(uint64_t heard, const HeardClock& clock, WaveCaptureSource* capture) {
  heard = std::min(heard, m_end);
  uint32_t done = 0;
  size_t finished = 0;
  for (; finished < m_entries.size(); ++finished) {
    const Entry& entry = m_entries[finished];
    const uint64_t end = entry.start + entry.buffer->frames;
    if (capture && m_heard < end && heard > m_heard) {
      const uint64_t to = std::min(heard, end);
      capture->Feed(clock.TicksOf(m_heard), entry.buffer->samples + (m_heard - entry.start) * m_channels,
                    static_cast<uint32_t>(to - m_heard));
    }
    if (end > heard) break;
    // Moved before the next entry is looked at, so its sample offset starts at 0.
    m_heard = std::max(m_heard, end);
    MarkDone(entry.buffer);
    ++done;
  }
  m_entries.erase(m_entries.begin(), m_entries.begin() + finished);
  m_heard = std::max(m_heard, heard);
  return done;
}

uint32_t WaveBufferFifo::Clear() {
  for (const Entry& entry : m_entries) MarkDone(entry.buffer);
  const uint32_t done = static_cast<uint32_t>(m_entries.size());
  m_entries.clear();
  m_heard = 0;
  m_end = 0;
  return done;
}

uint64_t WaveBufferFifo::NextBufferEnd() const {
  for (const Entry& entry : m_entries) {
    const uint64_t end = entry.start + entry.buffer->frames;
    // Skips buffers of no frames at the cursor.
    if (end > m_heard) return end;
  }
  return m_end;
}

const int16_t* WaveBufferFifo::SamplesAt(uint64_t frame, uint32_t* frames) const {
  for (const Entry& entry : m_entries) {
    const uint64_t end = entry.start + entry.buffer->frames;
    if (frame >= entry.start && frame < end) {
      *frames = static_cast<uint32_t>(end - frame);
      // Samples are interleaved: 10 frames into a stereo buffer is 20 values.
      return entry.buffer->samples + (frame - entry.start) * m_channels;
    }
  }
  *frames = 0;
  return nullptr;
}

}  // namespace wave
