// The stream face the parser reads. Sizes and positions are signed 32-bit;
// -1 reports failure. A Read that returns fewer bytes than asked ends the
// data for the parser.
#pragma once

#include <cstdint>

class IKivStream {
 public:
  virtual int32_t Read(void* buffer, int32_t size) = 0;
  virtual int32_t Write(const void* data, int32_t size) = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual int32_t Seek(int32_t offset, int32_t origin) = 0;
  virtual int32_t Tell() = 0;
  virtual int32_t GetSize() = 0;

 protected:
  ~IKivStream() = default;  // never deleted through this face
};
