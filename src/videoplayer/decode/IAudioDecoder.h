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

// Where a decoder's input begins. A decoder made for a track switched to
// during playback shares the encoded queue with the old track's blocks until
// the reader takes the switch: it decodes from the switch's flush marker on,
// and what lies before it (the old track's blocks, the end of a queue the
// reader is about to reopen) is not its input.
enum class AudioInput { FromHead, FromFlushMarker };

// A decoder for Vorbis or Opus reading `encoded`, or nullptr for any other
// codec or when it cannot be allocated. `metadata` and `encoded` must
// outlive it.
IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded,
                                  AudioInput input = AudioInput::FromHead);
