// libFuzzer target: the AV1 decoder fed with the CodecPrivate and blocks of
// the input's first AV1 track through to BGRA pictures (VideoDecoderFuzz.h).
// dav1d is fuzzed well elsewhere; the interest here is our own code around
// it: the sequence header's size check, the picture allocator, pictures
// held back and drained, layouts and depths, sizes that change.
#include "FuzzSupport.h"
#include "VideoDecoderFuzz.h"
#include "decode/Dav1dDecoder.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RunVideoDecoder<Dav1dDecoder>(data, size, {WebMDemuxer::Codec::AV1});
}
