#include "decode/IAudioDecoder.h"

#include <new>

#include "KIVMemory.h"
#include "decode/OpusDecoder.h"
#include "decode/VorbisDecoder.h"

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input) {
  // The PCM pool reserves its idle list in construction and throws when it
  // cannot; KivNew has returned the block by then, and no thread runs yet.
  try {
    switch (metadata.codec) {
      case AudioCodec::Vorbis: return KivNew(VorbisDecoder, "CreateAudioDecoder/VorbisDecoder", metadata, encoded, input);
      case AudioCodec::Opus: return KivNew(OpusDecoder, "CreateAudioDecoder/OpusDecoder", metadata, encoded, input);
      case AudioCodec::None: break;
    }
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}
