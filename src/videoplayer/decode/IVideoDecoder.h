// The video decoder as the controller sees it.
#pragma once

#include <cstdint>

#include "queue/FrameQueue.h"
#include "media/Metadata.h"

enum class DecoderError : int32_t {
  None = 0,
  Unsupported = 1,      // codec not supported, or the decoder could not be set up
  PictureTooLarge = 2,  // a picture above the size limit stopped the stream
};

// What a video decoder has done since it was made. Each count is an atomic
// its threads bump; reading them takes no lock.
struct VideoDecoderCounts {
  uint64_t decoded = 0;      // pictures decoded for show
  uint64_t droppedLate = 0;  // pictures left unshown because they were already late
  uint64_t failed = 0;       // frames the codec refused, pictures no frame could be had for
  uint64_t failedAlpha = 0;  // alpha pictures libvpx refused (the picture shows opaque)
};

class IVideoDecoder {
 public:
  // Stops and joins the decoder's threads; frames still queued go back to
  // the decoder's pools before they are freed.
  virtual ~IVideoDecoder() = default;
  // Decoded BGRA pictures, owned by the decoder.
  virtual VideoFrameQueue* GetFrameQueue() = 0;
  // Pictures due before this media time (ns) may be dropped undecoded-for-show.
  virtual void SetLateFrameThreshold(int64_t thresholdNs) = 0;
  // A DecoderError: fixed at construction, or PictureTooLarge once the
  // pictures before such a picture have left the output queue. Per-frame
  // failures are only counted.
  virtual int32_t GetError() = 0;
  // Any thread.
  virtual VideoDecoderCounts GetCounts() const = 0;
};

// A decoder reading `encoded` (VP8 and VP9: VpxDecoder, AV1: Dav1dDecoder),
// or nullptr when it cannot be allocated. For a codec other than those, or a decoder that cannot be set up, GetError()
// is 1 and no picture ever comes. `metadata` and `encoded` must outlive the
// decoder. The caller owns the result.
IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded);
