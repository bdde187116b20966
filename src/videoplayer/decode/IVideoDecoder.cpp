#include "decode/IVideoDecoder.h"

#include <new>

#include "KIVMemory.h"
#include "decode/Dav1dDecoder.h"
#include "decode/VpxDecoder.h"

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded) {
  // The pools reserve their idle lists in construction and throw when they
  // cannot; KivNew has returned the block by then, and no thread runs yet.
  try {
    if (metadata.codec == VideoCodec::AV1) return KivNew(Dav1dDecoder, "CreateVideoDecoder/Dav1dDecoder", metadata, encoded);
    return KivNew(VpxDecoder, "CreateVideoDecoder/VpxDecoder", metadata, encoded);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
