#include "decode/IAudioDecoder.h"

#include "KIVMemory.h"
#include "decode/OpusDecoder.h"
#include "decode/VorbisDecoder.h"

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded) {
  switch (metadata.codec) {
    case AudioCodec::Vorbis: return KivNew(VorbisDecoder, "CreateAudioDecoder/VorbisDecoder", metadata, encoded);
    case AudioCodec::Opus: return KivNew(OpusDecoder, "CreateAudioDecoder/OpusDecoder", metadata, encoded);
    case AudioCodec::None: break;
  }
  return nullptr;
}
