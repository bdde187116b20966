#include "decode/FrameBufferPool.h"

#include <cstdlib>
#include <cstring>

#include "KIVMemory.h"

// One block: this header, then the bytes lent, from the first address past
// the header aligned to kAlignment.
struct FrameBufferPool::Buffer {
  FrameBufferPool* pool;
  size_t size;
  std::atomic<uint32_t> holders;
  unsigned char* Data() {
    const uintptr_t end = reinterpret_cast<uintptr_t>(this + 1);
    return reinterpret_cast<unsigned char*>((end + kAlignment - 1) & ~uintptr_t{kAlignment - 1});
  }
};

FrameBufferPool::FrameBufferPool(const char* tag, size_t maxIdle)
    : m_tag(tag), m_maxIdle(maxIdle), m_idle(TrackableContainer<Buffer*>(tag)) {
  // GoHome runs on release paths, which must not fail.
  m_idle.reserve(maxIdle + 1);
}

FrameBufferPool::~FrameBufferPool() {
  // A buffer still out would be read or written after it is gone.
  if (m_out.load() != 0) std::abort();
  for (Buffer* buffer : m_idle) KIVFreeWithTracking(buffer);
}

bool FrameBufferPool::AttachTo(vpx_codec_ctx_t* context) {
  return vpx_codec_set_frame_buffer_functions(context, &GetCallback, &ReleaseCallback, this) == VPX_CODEC_OK;
}

size_t FrameBufferPool::IdleCount() {
  KivMutex::ScopedLock lock(m_mutex);
  return m_idle.size();
}

FrameBufferPool::Buffer* FrameBufferPool::Take(size_t size, Fill fill) {
  Buffer* buffer = nullptr;
  {
    KivMutex::ScopedLock lock(m_mutex);
    for (size_t i = m_idle.size(); i-- > 0;) {
      if (m_idle[i]->size == size) {
        buffer = m_idle[i];
        m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (!buffer) {
    if (size > PTRDIFF_MAX - sizeof(Buffer) - kAlignment) return nullptr;
    buffer = static_cast<Buffer*>(KIVMallocWithTracking(sizeof(Buffer) + kAlignment + size, m_tag, "FrameBufferPool", 58));
    if (!buffer) return nullptr;
    buffer->pool = this;
    buffer->size = size;
    new (&buffer->holders) std::atomic<uint32_t>(0);
    // libvpx asks for zeroed memory: it may read borders it has not
    // written. A reused buffer holds only what the library wrote itself.
    if (fill == Fill::Zeroed) std::memset(buffer->Data(), 0, size);
  }
  buffer->holders.store(1);
  const size_t out = m_out.fetch_add(1) + 1;
  size_t most = m_mostOut.load();
  while (out > most && !m_mostOut.compare_exchange_weak(most, out)) {
  }
  return buffer;
}

void FrameBufferPool::GoHome(Buffer* buffer) {
  Buffer* evicted = nullptr;
  {
    KivMutex::ScopedLock lock(m_mutex);
    m_idle.push_back(buffer);
    if (m_idle.size() > m_maxIdle) {
      evicted = m_idle.front();
      m_idle.erase(m_idle.begin());
    }
  }
  m_out.fetch_sub(1);
  KIVFreeWithTracking(evicted);
}

int FrameBufferPool::GetCallback(void* self, size_t minSize, vpx_codec_frame_buffer_t* fb) {
  Buffer* buffer = static_cast<FrameBufferPool*>(self)->Take(minSize, Fill::Zeroed);
  if (!buffer) return -1;
  fb->data = buffer->Data();
  fb->size = buffer->size;
  fb->priv = buffer;
  return 0;
}

int FrameBufferPool::ReleaseCallback(void*, vpx_codec_frame_buffer_t* fb) {
  Release(fb->priv);
  return 0;
}

void* FrameBufferPool::Lend(size_t size, unsigned char** data) {
  Buffer* buffer = Take(size, Fill::AsFound);
  if (!buffer) return nullptr;
  *data = buffer->Data();
  return buffer;
}

void* FrameBufferPool::Hold(void* held) {
  auto* buffer = static_cast<Buffer*>(held);
  if (!buffer || buffer->pool != this) return nullptr;
  // The library still holds it (the picture is its current output), so the
  // count cannot be falling to zero under us.
  buffer->holders.fetch_add(1);
  return buffer;
}

void FrameBufferPool::Release(void* held) {
  auto* buffer = static_cast<Buffer*>(held);
  if (buffer && buffer->holders.fetch_sub(1) == 1) buffer->pool->GoHome(buffer);
}
