// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IKivStream.h"
#include "TestMemoryStream.h"

namespace fuzz {

// Reads both ends of a range a caller was handed, so that a range reaching
// past its buffer is an out-of-bounds read under AddressSanitizer. The ends
// suffice: every range handed out lies in one contiguous block.
inline volatile unsigned char g_touched;
inline void Touch(const unsigned char* bytes, size_t size) {
  if (size == 0) return;
  g_touched = bytes[0];
  g_touched = bytes[size - 1];
}

// The input as a stream that, once limited, hands out at most `chunk` bytes
// per Read: the short reads of a stream still downloading.
class TricklingStream : public IKivStream {
 public:
  TricklingStream(const unsigned char* begin, const unsigned char* end) : m_inner(begin, end) {}
  // 0: no limit.
  void Limit(int32_t chunk) { m_chunk = chunk; }
  int32_t Read(void* buffer, int32_t size) override {
    return m_inner.Read(buffer, m_chunk && size > m_chunk ? m_chunk : size);
  }
  int32_t Write(const void* data, int32_t size) override { return m_inner.Write(data, size); }
  int32_t Seek(int32_t offset, int32_t origin) override { return m_inner.Seek(offset, origin); }
  int32_t Tell() override { return m_inner.Tell(); }
  int32_t GetSize() override { return m_inner.GetSize(); }

 private:
  TestMemoryStream m_inner;
  int32_t m_chunk = 0;
};

}  // namespace fuzz
