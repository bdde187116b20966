// An IEncodedFrame around one caller-owned frame, to hand a decoder a given
// frame. The bytes are not owned and must outlive the frame; no data makes
// the frame a flush marker (which still reports one lace).
#pragma once

#include <cstdint>

#include "media/IEncodedFrame.h"

class TestEncodedFrame : public IEncodedFrame {
 public:
  TestEncodedFrame(const unsigned char* data, int32_t size) : m_data(data), m_size(size) {}

  int32_t GetFrameCount() override { return 1; }
  int64_t GetTimestamp() override { return 0; }
  bool IsFlushMarker() override { return m_data == nullptr; }
  // The index is ignored: there is one frame.
  bool GetFrame(int32_t index, const unsigned char** data, uint32_t* size) override;
  bool GetAdditionalData(const unsigned char**, uint32_t*) override { return false; }
  bool IsPreroll() override { return false; }

 private:
  const unsigned char* m_data;
  int32_t m_size;
};
