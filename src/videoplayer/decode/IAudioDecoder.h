// The audio decoder as the controller sees it.
#pragma once

#include <cstdint>

#include "queue/FrameQueue.h"
#include "decode/IVideoDecoder.h"
#include "media/Metadata.h"

class IAudioDecoder {
 public:
  // Stops and joins the decoder's thread.
  virtual ~IAudioDecoder() = default;
  // Decoded PCM frames, owned by the decoder. A frame with no samples is a
  // start marker.
  virtual PcmFrameQueue* GetFrameQueue() = 0;
  // Fixed at construction (DecoderError).
  virtual int32_t GetError() = 0;
};

// A decoder for Vorbis or Opus reading `encoded`, or nullptr for any other
// codec or when it cannot be allocated. `metadata` and `encoded` must
// outlive it.
IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded);
