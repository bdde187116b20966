// libFuzzer target: the Opus decoder set up from the input's first Opus
// track (its OpusHead, CodecDelay and SeekPreRoll) and fed with its blocks,
// DiscardPadding included, as after seeks: every third block preroll, a
// flush marker every 50. libopus is fuzzed well elsewhere; the interest
// here is our own code around it: the header's counts and mapping table,
// trims larger than their blocks, laces that do not parse, concealment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "FuzzSupport.h"
#include "container/TestMemoryStream.h"
#include "container/WebMDemuxer.h"
#include "container/WebMFrame.h"
#include "decode/OpusDecoder.h"
#include "queue/FrameQueue.h"

namespace {

constexpr int kMaxBlocks = 200;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestMemoryStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  uint32_t track;
  AudioMetadata metadata;
  if (!demuxer.Open() || !fuzz::FindAudioTrack(demuxer, WebMDemuxer::Codec::Opus, &track, &metadata)) return 0;

  EncodedAudioQueue encoded(SpanLimit{30000000000});
  {
    OpusDecoder decoder(metadata, &encoded);
    // A decoder that was not set up runs no thread: nothing would drain
    // the blocks pushed to it.
    if (decoder.GetError() != 0) return 0;
    std::thread consumer([&] {
      while (FrameHandle<PcmFrame> frame = decoder.GetFrameQueue()->Pop()) {
        if (frame->channels == 0 && frame->sampleCount == 0) continue;  // a start marker
        if (frame->channels != metadata.channels || frame->sampleCount == 0 ||
            frame->sampleCount > OpusDecoder::kMaxPacketSamples)
          std::abort();
        fuzz::Touch(reinterpret_cast<const unsigned char*>(frame->samples),
                    size_t(frame->sampleCount) * frame->channels * sizeof(int16_t));
      }
    });
    for (int n = 0; n < kMaxBlocks; ++n) {
      KivPtr<WebMBlock> block;
      if (demuxer.ReadBlock(&block) != WebMDemuxer::ReadResult::Block) break;
      if (block->track != track) continue;
      if (n % 50 == 49)
        encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", WebMFrame::FlushMarker{block->timeNs, 0})));
      encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", std::move(block), 0, n % 3 == 2)));
    }
    encoded.Finish();  // the decoder finishes its output at the end of the input, which ends the consumer
    consumer.join();
  }
  return 0;
}
