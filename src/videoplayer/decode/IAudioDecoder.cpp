#include "decode/IAudioDecoder.h"

// Vorbis decoding comes with the libvorbis decoder.
IAudioDecoder* CreateAudioDecoder(const AudioMetadata&, EncodedAudioQueue*) { return nullptr; }
