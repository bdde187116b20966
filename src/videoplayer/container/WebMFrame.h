// WebMFrame: the encoded frame the WebM parser queues, for one demuxed block
// or for one flush marker.
//
// Ownership: the frame is owned by whoever holds it last (a queue, then a
// decoder) and destroyed through IEncodedFrame's virtual destructor. A block
// frame either owns its block (freed with the frame) or borrows one that the
// looped parser keeps for replay; a borrowing frame must be destroyed before
// that parser, as every frame must.
#pragma once

#include <cstdint>

#include "media/IEncodedFrame.h"
#include "KIVMemory.h"
#include "container/WebMDemuxer.h"

class WebMFrame : public IEncodedFrame {
 public:
  struct FlushMarker {
    int64_t timeNs;  // the time of the first block queued after the seek
    uint64_t seekGeneration;  // the seek it answers
  };

  // A looped pass's bounds as a stored block's frame reports them.
  struct LoopPass {
    int64_t endNs;      // where the pass ends
    bool startsPass;    // the pass's first audio block, in a pass after the first
  };

  // `timeOffset` is added to the block time (the loop offset); `preroll`
  // marks a block before the current seek target.
  WebMFrame(KivPtr<WebMBlock> block, int64_t timeOffset, bool preroll);
  WebMFrame(const WebMBlock& borrowed, int64_t timeOffset, bool preroll, LoopPass pass);
  explicit WebMFrame(FlushMarker marker);

  int32_t GetFrameCount() override;
  int64_t GetTimestamp() override;
  bool IsFlushMarker() override;
  bool GetFrame(int32_t index, const unsigned char** data, uint32_t* size) override;
  bool GetAdditionalData(const unsigned char** data, uint32_t* size) override;
  bool IsPreroll() override;
  uint64_t GetSeekGeneration() override;
  int64_t GetDiscardPadding() override;
  bool StartsLoopPass() override { return m_pass.startsPass; }
  int64_t GetLoopPassEnd() override { return m_pass.endNs; }

  // A flush marker made ahead of its push takes the time it goes out with
  // and the seek it answers.
  void SetMarker(FlushMarker marker) {
    m_timeOffset = marker.timeNs;
    m_seekGeneration = marker.seekGeneration;
  }

 private:
  KivPtr<WebMBlock> m_owned;  // empty when borrowing, and for a flush marker
  const WebMBlock* m_block;   // the block read from; null for a flush marker
  int64_t m_timeOffset;       // for a flush marker: the marker's time
  bool m_preroll;
  uint64_t m_seekGeneration = 0;  // flush markers only
  LoopPass m_pass{INT64_MAX, false};  // the defaults outside looped replay
};
