// An IKivStream over a block of memory that can be made to stall, so the
// parser can read a file held in memory without the host. The memory is
// neither copied nor freed and must outlive the stream.
//
// One reader thread uses the stream; SetBusy / ClearBusy may come from any
// other thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "IKivStream.h"

class TestMemoryStream : public IKivStream {
 public:
  TestMemoryStream(const unsigned char* begin, const unsigned char* end);
  virtual ~TestMemoryStream() = default;

  // While busy every operation waits, yielding between looks: a stream with
  // no data yet.
  void SetBusy() { m_busy.store(true); }
  void ClearBusy() { m_busy.store(false); }

  int32_t Read(void* buffer, int32_t size) override;
  int32_t Write(const void* data, int32_t size) override;  // read-only: -1
  // Origin 2 counts the offset backwards from the end. A target before the
  // start or at or past the end fails with -1 and leaves the position.
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t Tell() override;
  int32_t GetSize() override;

 private:
  void WaitWhileBusy() const;

  const unsigned char* m_begin;
  const unsigned char* m_end;
  const unsigned char* m_position;  // reader thread only
  std::atomic<bool> m_busy{false};
};
