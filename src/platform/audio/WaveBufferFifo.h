// The written buffers of one device in play order, laid end to end on the
// device's stream of frames (frame 0 at open or at the last Reset), and the
// flag rules every device shares.
//
// Not locked itself: its device's lock guards it and every flag change, so
// a buffer's flags only change under that lock (the caller reads them
// without it; they are atomic).
#pragma once

#include <cstdint>
#include <vector>

#include "TrackableContainer.h"
#include "platform/audio/WaveDevice.h"

namespace wave {

class WaveCaptureSource;

// Host time of a frame of the stream: `frame` was heard at `ticks`, and the
// stream runs at `rate` frames per second from there.
struct HeardClock {
  uint64_t frame = 0;
  uint64_t ticks = 0;
  uint32_t rate = 0;

  uint64_t TicksOf(uint64_t at) const;
};

class WaveBufferFifo {
 public:
  WaveBufferFifo(uint16_t channels, const char* tag);

  static WaveResult Prepare(WaveBuffer* buffer);
  // StillPlaying while the buffer is written and not yet done.
  static WaveResult Unprepare(WaveBuffer* buffer);
  // Queues a prepared buffer that is not queued already.
  WaveResult Append(WaveBuffer* buffer);

  // Frames up to `heard` have been heard: hands the newly heard ones to
  // `capture` (may be null) at the times `clock` gives, and marks done every
  // buffer heard to its end. Returns how many turned done. `heard` past the
  // written end stops at the end.
  uint32_t Advance(uint64_t heard, const HeardClock& clock, WaveCaptureSource* capture);
  // Marks every queued buffer done and starts the stream again at frame 0.
  // Returns how many turned done.
  uint32_t Clear();

  uint64_t Heard() const { return m_heard; }
  uint64_t End() const { return m_end; }  // frame after the last one written
  // The end frame of the oldest buffer not yet heard to its end; End() when
  // none is queued.
  uint64_t NextBufferEnd() const;
  // The samples from `frame` (Heard() <= frame < End()) to the end of the
  // buffer that holds it; `frames` gets their count.
  const int16_t* SamplesAt(uint64_t frame, uint32_t* frames) const;

 private:
  struct Entry {
    WaveBuffer* buffer;
    uint64_t start;  // stream frame of the buffer's first sample
  };
  static void MarkDone(WaveBuffer* buffer);

  uint16_t m_channels;
  std::vector<Entry, TrackableContainer<Entry>> m_entries;  // oldest first
  uint64_t m_heard = 0;
  uint64_t m_end = 0;
};

}  // namespace wave
