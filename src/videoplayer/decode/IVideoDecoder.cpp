#include "IVideoDecoder.h"

#include "KIVMemory.h"
#include "VpxDecoder.h"

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded) {
  return KivNew(VpxDecoder, "CreateVideoDecoder/VpxDecoder", metadata, encoded);
}
