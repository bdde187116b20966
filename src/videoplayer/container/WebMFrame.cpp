/*
 * Presents one demuxed block, owned or borrowed, through the encoded-frame interface; a null block
 * pointer makes the same object a flush marker.
 */
#include "container/WebMFrame.h"

#include <utility>

// Relies on m_owned being declared before m_block: the move empties the parameter, so the pointer
// must come from m_owned.
WebMFrame::WebMFrame(KivPtr<WebMBlock> block, int64_t timeOffset, bool preroll)
    : m_owned(std::move(block)), m_block(m_owned.get()), m_timeOffset(timeOffset), m_preroll(preroll) {}

WebMFrame::WebMFrame(const WebMBlock& borrowed, int64_t timeOffset, bool preroll, LoopPass pass)
    : m_block(&borrowed), m_timeOffset(timeOffset), m_preroll(preroll), m_pass(pass) {}

WebMFrame::WebMFrame(FlushMarker marker)
    : m_block(nullptr), m_timeOffset(marker.timeNs), m_preroll(false), m_seekGeneration(marker.seekGeneration) {}

int32_t WebMFrame::GetFrameCount() { return m_block ? m_block->LaceCount() : 0; }

// The loop checks this sum for overflow before making a frame; a block at 2 s with offset 20 s
// reports 22 s.
int64_t WebMFrame::GetTimestamp() { return m_block ? m_block->timeNs + m_timeOffset : m_timeOffset; }

bool WebMFrame::IsFlushMarker() { return m_block == nullptr; }

bool WebMFrame::GetFrame(int32_t index, const unsigned char** data, uint32_t* size) {
  if (!m_block) return false;
  *data = nullptr;
  *size = 0;
  // GetLace leaves its outputs untouched on a bad index, hence the clearing above.
  return m_block->GetLace(index, data, size);
}

bool WebMFrame::GetAdditionalData(const unsigned char** data, uint32_t* size) {
  if (!m_block) return false;
  *data = m_block->hasAdditional ? m_block->additional.data() : nullptr;
  *size = m_block->hasAdditional ? static_cast<uint32_t>(m_block->additional.size()) : 0;
  // True even without additional data, then null and 0.
  return true;
}

bool WebMFrame::IsPreroll() { return m_preroll; }

uint64_t WebMFrame::GetSeekGeneration() { return m_seekGeneration; }

int64_t WebMFrame::GetDiscardPadding() { return m_block ? m_block->discardPaddingNs : 0; }
