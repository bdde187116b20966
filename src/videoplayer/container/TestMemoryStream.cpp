/*
 * Serves reads and seeks from a memory block through one cursor, which stays between m_begin and
 * m_end; each operation first waits out the busy flag.
 */
#include "container/TestMemoryStream.h"

#include <cstring>

#include "KivHost.h"

TestMemoryStream::TestMemoryStream(const unsigned char* begin, const unsigned char* end)
    : m_begin(begin), m_end(end), m_position(begin) {}

void TestMemoryStream::WaitWhileBusy() const {
  while (m_busy.load()) KivThreadSleep(0);
}

int32_t TestMemoryStream::Read(void* buffer, int32_t size) {
  WaitWhileBusy();
  if (size < 0) return -1;
  int64_t left = m_end - m_position;
  // The last read is cut short: with 3 bytes left, a request for 10 copies 3, and the next returns
  // 0.
  int32_t n = size < left ? size : static_cast<int32_t>(left);
  if (n > 0) std::memcpy(buffer, m_position, static_cast<size_t>(n));
  m_position += n;
  return n;
}

int32_t TestMemoryStream::Write(const void*, int32_t) {
  WaitWhileBusy();
  return -1;
}

int32_t TestMemoryStream::Seek(int32_t offset, int32_t origin) {
  WaitWhileBusy();
  // Positions as offsets from the start, in 64 bits, so that no pointer is
  // ever formed outside the block.
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = (m_position - m_begin) + int64_t(offset); break;
    // In a 100-byte block, offset 10 gives 90; offset 0 gives 100, which the check below refuses.
    case 2: target = (m_end - m_begin) - int64_t(offset); break;
    default: return -1;
  }
  if (target < 0 || target >= m_end - m_begin) return -1;
  m_position = m_begin + target;
  return static_cast<int32_t>(target);
}

int32_t TestMemoryStream::Tell() {
  WaitWhileBusy();
  // After the last byte is read this equals the size.
  return static_cast<int32_t>(m_position - m_begin);
}

int32_t TestMemoryStream::GetSize() {
  WaitWhileBusy();
  return static_cast<int32_t>(m_end - m_begin);
}
