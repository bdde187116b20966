// One demuxed block (its laces, optional BlockAdditional data, preroll flag)
// or a flush marker. Whoever holds a frame last owns it and destroys it
// through the virtual destructor; a frame refers to its parser, so every
// frame is destroyed before the parser that made it.
#pragma once

#include <cstdint>

class IEncodedFrame {
 public:
  virtual ~IEncodedFrame() = default;
  // Number of laces; 0 for a flush marker.
  virtual int32_t GetFrameCount() = 0;
  // Block time in ns (plus the loop offset); a flush marker's carried time.
  virtual int64_t GetTimestamp() = 0;
  virtual bool IsFlushMarker() = 0;
  // The index-th lace. Outputs are set to none/0 first (left untouched for a
  // flush marker); false past the last lace. The bytes live as long as the frame.
  virtual bool GetFrame(int32_t index, const unsigned char** data, uint32_t* size) = 0;
  // BlockAdditional with BlockAddID 1 (an encoded alpha picture). True when
  // the block could be asked; outputs none/0 when it has none.
  virtual bool GetAdditionalData(const unsigned char** data, uint32_t* size) = 0;
  // The block lies before the current seek target: decode, never present.
  virtual bool IsPreroll() = 0;
  // A flush marker's seek: the parser numbers the seeks it is asked for
  // from 1, and the n-th one's markers carry n. A decoder lets its pictures
  // through only while its output queue's flush count is that number, so
  // nothing from an older seek reaches the consumer. 0 for block frames.
  virtual uint64_t GetSeekGeneration() { return 0; }
  // The block's DiscardPadding in ns: positive, the decoded audio to drop
  // from the end of the block; negative, from its start. Frames that no
  // container made carry none.
  virtual int64_t GetDiscardPadding() { return 0; }
  // Looped replay: the first audio block of a pass after the first (the
  // stored blocks again, a file's duration later, with no flush marker
  // between). An audio decoder starts its codec afresh there, as at the
  // file's start, and its output re-anchors on that block's time.
  virtual bool StartsLoopPass() { return false; }
  // Looped replay: the media time at which the block's pass ends, where the
  // next one starts; no sound of the pass is played beyond it. INT64_MAX
  // when the block is in no looped pass.
  virtual int64_t GetLoopPassEnd() { return INT64_MAX; }
};
