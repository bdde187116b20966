// libFuzzer target: the audio path of a player, from the input's first Vorbis
// (else Opus) track to what the engine's mixer is handed. The track's headers,
// real or mutated, set up the decoder the controller's factory makes; its
// blocks go in as the parser sends them (laces, DiscardPadding and block
// times as the file holds them, up to the end of the time range), some marked
// preroll and with flush markers between them, as around seeks; the PCM
// frames, silence filling the gaps between block times included, go through
// the StereoResampler of the engine's sink as its feeding thread takes them.
// The input's last byte picks how often preroll and flush markers come.
//
// Checks beyond the sanitizers: every frame has a format a real file has,
// which the resampler takes and makes progress on; the resampler's output
// stays inside its buffer. Silence without end (a gap filled at an absurd
// rate) shows as a timeout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "FuzzSupport.h"
#include "audio/StereoResampler.h"
#include "container/TestMemoryStream.h"
#include "container/WebMDemuxer.h"
#include "container/WebMFrame.h"
#include "decode/IAudioDecoder.h"
#include "queue/FrameQueue.h"

namespace {

constexpr int kMaxBlocks = 200;

// The engine sink's feeding loop without the mixer: each frame converted in
// the pieces the resampler takes, start markers reset it, the end drains it.
void Consume(PcmFrameQueue* queue) {
  StereoResampler resampler;
  while (FrameHandle<PcmFrame> frame = queue->Pop()) {
    if (frame->sampleCount == 0) {
      if (frame->channels != 0) std::abort();
      resampler.Reset();
      continue;
    }
    if (!IsPlayablePcmFormat(frame->channels, frame->sampleRate) || !resampler.Configure(frame->sampleRate))
      std::abort();
    for (uint32_t done = 0; done < frame->sampleCount;) {
      const uint32_t taken = resampler.Convert(frame->samples + size_t(done) * frame->channels,
                                               frame->sampleCount - done, frame->channels);
      if (taken == 0) std::abort();
      done += taken;
      fuzz::Touch(reinterpret_cast<const unsigned char*>(resampler.Output()),
                  size_t(resampler.OutputCount()) * sizeof(float));
    }
  }
  resampler.Drain();
  fuzz::Touch(reinterpret_cast<const unsigned char*>(resampler.Output()),
              size_t(resampler.OutputCount()) * sizeof(float));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TestMemoryStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  uint32_t track;
  AudioMetadata metadata;
  if (!demuxer.Open() || (!fuzz::FindAudioTrack(demuxer, WebMDemuxer::Codec::Vorbis, &track, &metadata) &&
                          !fuzz::FindAudioTrack(demuxer, WebMDemuxer::Codec::Opus, &track, &metadata)))
    return 0;
  const uint8_t knobs = data[size - 1];
  const int prerollEvery = 2 + (knobs & 3);
  const int flushEvery = 8 + 8 * ((knobs >> 2) & 7);

  EncodedAudioQueue encoded(SpanLimit{30000000000});
  {
    KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(metadata, &encoded));
    // A decoder that was not set up runs no thread: nothing would drain
    // the blocks pushed to it.
    if (!decoder || decoder->GetError() != 0) return 0;
    std::thread consumer(Consume, decoder->GetFrameQueue());
    for (int n = 0; n < kMaxBlocks; ++n) {
      KivPtr<WebMBlock> block;
      if (demuxer.ReadBlock(&block) != WebMDemuxer::ReadResult::Block) break;
      if (block->track != track) continue;
      if (n % flushEvery == flushEvery - 1)
        encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", WebMFrame::FlushMarker{block->timeNs, 0})));
      encoded.Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "fuzz/frame", std::move(block), 0, n % prerollEvery == 0)));
    }
    encoded.Finish();  // the decoder finishes its output at the end of the input, which ends the consumer
    consumer.join();
  }
  return 0;
}
