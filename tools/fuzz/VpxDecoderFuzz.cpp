// libFuzzer target: the VP8/VP9 decoder fed with the blocks of the input's
// first video track, alpha pictures (BlockAdditional) included, through to
// BGRA pictures (VideoDecoderFuzz.h). libvpx is fuzzed well elsewhere; the
// interest here is our own code around it: picture sizes that change
// between frames, alpha pictures of another size or missing, laces, layouts
// libvpx hands back.
#include "FuzzSupport.h"
#include "VideoDecoderFuzz.h"
#include "decode/VpxDecoder.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVideoDecoder<VpxDecoder>(data, size, {WebMDemuxer::Codec::VP8, WebMDemuxer::Codec::VP9});
}
