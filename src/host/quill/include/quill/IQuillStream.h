// The host stream object and the host's stream makers (library quill).
//
// An IQuillStream is a host object (script thread: references, creation) whose
// IKivStream face is read by one worker thread at a time while the stream is
// retained. Read, Seek, Tell and GetSize may be called from that thread;
// a Read that returns fewer bytes than asked ends the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IKivStream.h"
#include "quill/IRoot.h"

class IQuillStream : public IRoot, public IKivStream {
 public:
  static constexpr Qu::IID kIID{"IQuillStream"};
  // The face the parser reads; valid while the stream is retained.
  IKivStream* GetKivStream() { return this; }

 protected:
  ~IQuillStream() = default;
};

// A stream whose bytes "arrive" at a set rate: Read blocks until the bytes it
// asks for have arrived (counted in real time from creation, at the rate in
// force). Rate 0 stalls every read of bytes not yet arrived.
class IQuillThrottledStream : public IQuillStream {
 public:
  static constexpr Qu::IID kIID{"IQuillThrottledStream"};
  // Any thread. Bytes already arrived stay arrived; a blocked Read re-checks.
  virtual void SetRate(double bytesPerSecond) = 0;
  // Any thread. Makes every byte arrive at once and blocked reads return.
  virtual void ArriveAll() = 0;
  virtual int64_t ArrivedBytes() = 0;

 protected:
  ~IQuillThrottledStream() = default;
};

namespace quill {
// Each gives a new stream with one reference for the caller, or nullptr
// (file cannot be read, larger than 2 GiB, no memory). The file is read whole
// at opening; Write is refused (-1) on every stream.
IQuillStream* OpenFileStream(const char* path);
IQuillStream* CreateMemoryStream(const void* data, size_t size);
IQuillThrottledStream* OpenThrottledStream(const char* path, double bytesPerSecond);
}  // namespace quill
