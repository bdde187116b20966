#include "decode/IVideoDecoder.h"

#include "KIVMemory.h"
#include "decode/VpxDecoder.h"

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded) {
  return KivNew(VpxDecoder, "CreateVideoDecoder/VpxDecoder", metadata, encoded);
}
