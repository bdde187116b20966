// The body of the video decoder targets: the decoder fed with up to 60
// blocks of the input's first video track of the codecs it takes (every
// third one preroll, as after a seek), through to BGRA pictures on a
// consumer thread, which checks that every picture has a size within the
// picture size limit.
//
// Seeds are small WebM files, so that most mutations land in frame data
// inside a container that still parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "container/TestMemoryStream.h"
#include "container/WebMDemuxer.h"
#include "container/WebMFrame.h"
#include "decode/PictureSizeLimit.h"
#include "media/Metadata.h"
#include "queue/FrameQueue.h"

namespace fuzz {

inline VideoCodec VideoCodecOf(WebMDemuxer::Codec codec) {
  switch (codec) {
    case WebMDemuxer::Codec::VP8: return VideoCodec::VP8;
    case WebMDemuxer::Codec::VP9: return VideoCodec::VP9;
    case WebMDemuxer::Codec::AV1: return VideoCodec::AV1;
    default: return VideoCodec::None;
  }
}

// The metadata of the first video track of one of `codecs`, as the parser
// gives it (an AV1 track's CodecPrivate included).
inline bool FindVideoTrack(const WebMDemuxer& demuxer, std::initializer_list<WebMDemuxer::Codec> codecs,
                           uint32_t* track, VideoMetadata* metadata) {
  for (uint32_t t = 0; t < demuxer.GetTrackCount(); ++t) {
    const WebMDemuxer::Codec codec = demuxer.GetTrackCodec(t);
    bool wanted = false;
    for (WebMDemuxer::Codec c : codecs) wanted = wanted || c == codec;
    WebMDemuxer::VideoParams params;
    if (!wanted || !demuxer.GetVideoParams(t, &params)) continue;
    metadata->codec = VideoCodecOf(codec);
    metadata->width = params.width;
    metadata->height = params.height;
    metadata->hasAlpha = params.alphaMode != 0;
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (codec == WebMDemuxer::Codec::AV1 && demuxer.GetCodecData(t, 0, &data, &size) && size <= UINT32_MAX)
      metadata->codecPrivate.Assign(data, static_cast<uint32_t>(size));
    *track = t;
    return true;
  }
  return false;
}

template <class Decoder>
int RunVideoDecoder(const uint8_t* data, size_t size, std::initializer_list<WebMDemuxer::Codec> codecs) {
  constexpr int kMaxBlocks = 60;
  TestMemoryStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  uint32_t track;
  VideoMetadata metadata;
  if (!demuxer.Open() || !FindVideoTrack(demuxer, codecs, &track, &metadata)) return 0;

  EncodedVideoQueue encoded(CountLimit{30});
  {
    Decoder decoder(metadata, &encoded);
    std::thread consumer([&] {
      while (FrameHandle<VideoFrame> picture = decoder.GetFrameQueue()->Pop()) {
        if (picture->width == 0 || picture->height == 0) std::abort();
        if (!GetPictureSizeLimit().Admits(picture->width, picture->height)) std::abort();
      }
    });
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

}  // namespace fuzz
