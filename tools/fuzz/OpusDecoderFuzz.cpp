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

bool FindOpusTrack(const WebMDemuxer& demuxer, uint32_t* track, AudioMetadata* metadata) {
  for (uint32_t t = 0; t < demuxer.GetTrackCount(); ++t) {
    WebMDemuxer::AudioParams params;
    const unsigned char* head;
    size_t size;
    if (demuxer.GetTrackCodec(t) != WebMDemuxer::Codec::Opus || !demuxer.GetAudioParams(t, &params) ||
        !demuxer.GetCodecData(t, 0, &head, &size))
      continue;
    metadata->codec = AudioCodec::Opus;
    metadata->channels = params.channels;
    metadata->sampleRate = OpusDecoder::kSampleRate;
    metadata->codecDelayNs = params.codecDelayNs;
    metadata->seekPreRollNs = params.seekPreRollNs;
    metadata->codecData[0].Assign(head, static_cast<uint32_t>(size));
    *track = t;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestMemoryStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  uint32_t track;
  AudioMetadata metadata;
  if (!demuxer.Open() || !FindOpusTrack(demuxer, &track, &metadata)) return 0;

  EncodedAudioQueue encoded(SpanLimit{30000000000});
  {
    OpusDecoder decoder(metadata, &encoded);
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
        encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", WebMFrame::FlushMarker{block->timeNs})));
      encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", std::move(block), 0, n % 3 == 2)));
    }
    encoded.Finish();
    // A decoder that could not be set up never finishes its output: the
    // consumer is let go here. Otherwise the end of the input ends it.
    if (decoder.GetError() != 0) decoder.GetFrameQueue()->Finish();
    consumer.join();
  }
  return 0;
}
