// FrameBufferPool: the buffers a codec library decodes into (libvpx through
// its external frame buffer callbacks, dav1d through its picture allocator),
// so that a decoded picture can travel to the convert thread as a reference
// to the library's own output, without a copy.
//
// Each buffer counts its holders: the library from the moment it takes the
// buffer until it lets go of it (it keeps reference pictures long after they
// were shown, hidden ones without ever showing them), and every frame record
// that Hold made. A buffer goes back to the idle list only when
// the last holder lets go, so no buffer libvpx or a frame still reads is
// ever handed out again. Idle buffers are reused by exact size, the most
// recent first; beyond the idle limit the oldest are freed.
//
// Threads: the library takes buffers on the decode thread and lets go of
// them there or on its own workers; Hold runs on the decode thread, Release
// on any thread. The
// pool's mutex guards the idle list only, and is taken after any queue
// lock, never with the decoder's frame pool lock held.
//
// Lifetime: every context the pool is attached to is destroyed, and every
// frame that holds a buffer released, before the pool (its destructor frees
// the idle buffers and checks that none is still out).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <vpx/vpx_decoder.h>

#include "KivMutex.h"
#include "TrackableContainer.h"

class FrameBufferPool {
 public:
  FrameBufferPool(const char* tag, size_t maxIdle);
  ~FrameBufferPool();
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // Makes libvpx decode this context's pictures into the pool's buffers;
  // false when the codec cannot (VP8), which then keeps its own buffers.
  // Before the context's first decode.
  bool AttachTo(vpx_codec_ctx_t* context);

  // A holder's reference to the buffer an image of an attached context lies
  // in; nullptr for an image of a context the pool is not attached to.
  // Give it back with Release.
  void* Hold(const vpx_image_t& image) { return Hold(image.fb_priv); }

  // For a library of another interface: a buffer of `size` bytes, its data
  // at `*data` aligned to kAlignment, held once by the caller through the
  // reference returned (nullptr when no memory). Its bytes are as the last
  // user left them, or undefined when new: for a library that writes every
  // sample before it reads one back (dav1d's pictures), since zeroing a new
  // 4K buffer here costs the library's calling thread milliseconds while its
  // workers wait. Hold adds a holder to such a reference (nullptr for one of
  // another pool), Release lets one go.
  static constexpr size_t kAlignment = 64;
  void* Lend(size_t size, unsigned char** data);
  void* Hold(void* held);
  static void Release(void* held);

  // Buffers lent out (to libvpx or to frames) and buffers idle.
  size_t OutCount() const { return m_out.load(); }
  size_t IdleCount();

  // The most buffers out at once so far.
  size_t MostOut() const { return m_mostOut.load(); }

 private:
  struct Buffer;
  static int GetCallback(void* self, size_t minSize, vpx_codec_frame_buffer_t* fb);
  static int ReleaseCallback(void* self, vpx_codec_frame_buffer_t* fb);
  enum class Fill { Zeroed, AsFound };  // what a new buffer holds
  Buffer* Take(size_t size, Fill fill);
  void GoHome(Buffer* buffer);

  const char* const m_tag;
  const size_t m_maxIdle;
  KivMutex m_mutex{"FrameBufferPool", "m_mutex", 0};
  std::vector<Buffer*, TrackableContainer<Buffer*>> m_idle;  // guarded by m_mutex; oldest first
  std::atomic<size_t> m_out{0};
  std::atomic<size_t> m_mostOut{0};
};
