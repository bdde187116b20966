// libFuzzer target: the VP8/VP9 decoder fed with the blocks of the input's
// first video track, alpha pictures (BlockAdditional) included, through to
// BGRA pictures. libvpx is fuzzed well elsewhere; the interest here is our
// own code around it: picture sizes that change between frames, alpha
// pictures of another size or missing, laces, layouts libvpx hands back.
//
// Seeds are small WebM files, so that most mutations land in frame data
// inside a container that still parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "FuzzSupport.h"
#include "queue/FrameQueue.h"
#include "container/TestMemoryStream.h"
#include "decode/VpxDecoder.h"
#include "container/WebMDemuxer.h"
#include "container/WebMFrame.h"

namespace {

constexpr int kMaxBlocks = 60;

bool FindVideoTrack(const WebMDemuxer& demuxer, uint32_t* track, VideoMetadata* metadata) {
  for (uint32_t t = 0; t < demuxer.GetTrackCount(); ++t) {
    const WebMDemuxer::Codec codec = demuxer.GetTrackCodec(t);
    if (codec != WebMDemuxer::Codec::VP8 && codec != WebMDemuxer::Codec::VP9) continue;
    WebMDemuxer::VideoParams params;
    if (!demuxer.GetVideoParams(t, &params)) continue;
    metadata->codec = codec == WebMDemuxer::Codec::VP8 ? VideoCodec::VP8 : VideoCodec::VP9;
    metadata->width = params.width;
    metadata->height = params.height;
    metadata->hasAlpha = params.alphaMode != 0;
    *track = t;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestMemoryStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  uint32_t track;
  VideoMetadata metadata;
  if (!demuxer.Open() || !FindVideoTrack(demuxer, &track, &metadata)) return 0;

  EncodedVideoQueue encoded(CountLimit{30});
  {
    VpxDecoder decoder(metadata, &encoded);
    std::thread consumer([&] {
      while (FrameHandle<VideoFrame> picture = decoder.GetFrameQueue()->Pop()) {
        if (picture->width == 0 || picture->height == 0) std::abort();
        if (!GetPictureSizeLimit().Admits(picture->width, picture->height)) std::abort();
      }
    });
    // Preroll on every third block, as after a seek.
    for (int n = 0; n < kMaxBlocks; ++n) {
      KivPtr<WebMBlock> block;
      if (demuxer.ReadBlock(&block) != WebMDemuxer::ReadResult::Block) break;
      if (block->track != track) continue;
      encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", std::move(block), 0, n % 3 == 2)));
    }
    encoded.Finish();
    consumer.join();
  }
  return 0;
}
