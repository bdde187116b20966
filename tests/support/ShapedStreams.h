// Streams over a block of memory whose reads are shaped the way a stream
// still downloading shapes them; everything but Read passes straight through
// to a TestMemoryStream. Shared by the tests and the fuzz targets.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "IKivStream.h"
#include "container/TestMemoryStream.h"

namespace vptest {

// The pass-through part: a subclass decides only how much one Read hands out.
class ShapedStream : public IKivStream {
 public:
  ShapedStream(const unsigned char* begin, const unsigned char* end) : m_inner(begin, end) {}
  int32_t Write(const void* data, int32_t size) override { return m_inner.Write(data, size); }
  int32_t Seek(int32_t offset, int32_t origin) override { return m_inner.Seek(offset, origin); }
  int32_t Tell() override { return m_inner.Tell(); }
  int32_t GetSize() override { return m_inner.GetSize(); }

 protected:
  TestMemoryStream m_inner;
};

// Once limited, hands out at most `chunk` bytes per Read: short reads.
class TricklingStream : public ShapedStream {
 public:
  using ShapedStream::ShapedStream;
  void Limit(int32_t chunk) { m_chunk = chunk; }  // 0: no limit
  int32_t Read(void* buffer, int32_t size) override {
    return m_inner.Read(buffer, m_chunk && size > m_chunk ? m_chunk : size);
  }

 private:
  int32_t m_chunk = 0;  // reader thread only
};

// A Read that would reach past the gate waits until Open: data that has not
// arrived yet. Open may come from any thread.
class GatedStream : public ShapedStream {
 public:
  GatedStream(const unsigned char* begin, const unsigned char* end, int32_t gate)
      : ShapedStream(begin, end), m_gate(gate) {}
  void Open() { m_gate.store(INT32_MAX); }
  int32_t Read(void* buffer, int32_t size) override {
    while (int64_t(m_inner.Tell()) + size > m_gate.load()) std::this_thread::yield();
    return m_inner.Read(buffer, size);
  }

 private:
  std::atomic<int32_t> m_gate;
};

}  // namespace vptest
