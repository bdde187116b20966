#include "decode/IAudioDecoder.h"

#include "KIVMemory.h"
#include "decode/OpusDecoder.h"

// Vorbis decoding comes with the libvorbis decoder.
IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded) {
  switch (metadata.codec) {
    case AudioCodec::Opus: return KivNew(OpusDecoder, "CreateAudioDecoder/OpusDecoder", metadata, encoded);
    case AudioCodec::Vorbis:
    case AudioCodec::None: break;
  }
  return nullptr;
}
