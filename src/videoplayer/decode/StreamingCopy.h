// StreamingCopyRows: rows of bytes copied with stores that go past the
// cache.
//
// The decode thread copies every VP8 picture out of libvpx's buffers before
// the next decode may reuse them, so the copy sits on the critical path.
// Plain stores first read each destination line into the cache (the pool's
// pictures are long out of it) and evict libvpx's reference pictures to make
// room; streaming stores do neither. The convert thread reads the copy from
// memory instead, off the critical path.
//
// Thread rule: any thread. The stores are fenced before the call returns,
// so a queue push after it publishes them like plain ones.
#pragma once

#include <cstddef>

void StreamingCopyRows(const unsigned char* in, ptrdiff_t inStride, unsigned char* out, size_t outPitch, size_t width,
                       size_t rows);
