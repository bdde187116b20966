#include "IVideoDecoder.h"

// VP8 and VP9 decoding comes with the libvpx decoder.
IVideoDecoder* CreateVideoDecoder(const VideoMetadata&, EncodedVideoQueue*) { return nullptr; }
