// A host stream over bytes held in memory: the file and memory streams, and
// the base of the throttled stream.
//
// Threads: references and creation on the script thread; Read, Seek, Tell and
// GetSize from one thread at a time (the reader that retains the stream).
// The position is atomic only so that the script thread may look at it
// (Tell) while a reader works.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "quill/IQuillStream.h"
#include "quill/QuObject.h"

namespace quill {

template <class Face>
class QuillByteStream : public Face {
 public:
  // The largest stream: sizes and positions are signed 32-bit.
  static constexpr size_t kMaxSize = 0x7fffffff;

  explicit QuillByteStream(std::vector<uint8_t> data) : m_data(std::move(data)) {}

  int32_t Read(void* buffer, int32_t size) override { return ReadAt(buffer, size); }
  int32_t Write(const void*, int32_t) override { return -1; }
  int32_t Seek(int32_t offset, int32_t origin) override {
    int64_t base;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = m_position.load(); break;
      case 2: base = static_cast<int64_t>(m_data.size()); break;
      default: return -1;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(m_data.size())) return -1;
    m_position.store(static_cast<int32_t>(target));
    return static_cast<int32_t>(target);
  }
  int32_t Tell() override { return m_position.load(); }
  int32_t GetSize() override { return static_cast<int32_t>(m_data.size()); }

 protected:
  // Copies what is left of `size` bytes at the position and moves past them.
  int32_t ReadAt(void* buffer, int32_t size) {
    if (size < 0 || (size > 0 && !buffer)) return -1;
    const int64_t position = m_position.load();
    const int64_t available = static_cast<int64_t>(m_data.size()) - position;
    const int32_t count = static_cast<int32_t>(available < size ? available : size);
    if (count > 0) std::copy(m_data.begin() + position, m_data.begin() + position + count, static_cast<uint8_t*>(buffer));
    m_position.store(static_cast<int32_t>(position + count));
    return count;
  }

  const std::vector<uint8_t> m_data;
  std::atomic<int32_t> m_position{0};
};

// The whole of a readable file of at most kMaxSize bytes, or false.
bool ReadWholeFile(const char* path, std::vector<uint8_t>& out);

}  // namespace quill
