// libFuzzer target: the demuxer on arbitrary bytes, through the operations
// the parser's reader uses (open, metadata, codec data, every block with its
// laces and BlockAdditional, cue and cluster seeks), once over a stream that
// hands out everything and once over one that trickles short reads after the
// open, so that the resume paths see cut elements too.
//
// A finding is any sanitizer report, crash, hang or oversized allocation; a
// broken promise of the demuxer's contract (a lace outside its block, a block
// after an error) traps, so it is reported as a crash as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "TestMemoryStream.h"
#include "WebMDemuxer.h"

namespace {

using Result = WebMDemuxer::ReadResult;

// Enough to reach every block of the small inputs that fuzzing runs on,
// and a bound on the time one input can take.
constexpr int kMaxBlocks = 4000;

// Reads every byte the caller may read: a lace or alpha picture that the
// block does not really hold shows up as an out-of-bounds read under ASan.
void TouchBlock(const WebMBlock& block) {
  for (int32_t i = 0; i < block.LaceCount(); ++i) {
    const unsigned char* bytes = nullptr;
    uint32_t size = 0;
    if (!block.GetLace(i, &bytes, &size)) std::abort();
    const WebMBlock::Lace& lace = block.laces[static_cast<size_t>(i)];
    if (static_cast<uint64_t>(lace.offset) + lace.size > block.data.size()) std::abort();
    fuzz::Touch(bytes, size);
  }
  if (block.hasAdditional) fuzz::Touch(block.additional.data(), block.additional.size());
}

// Reads until the data ends or fails; an error must stay an error.
void ReadBlocks(WebMDemuxer& demuxer, int limit) {
  for (int n = 0; n < limit; ++n) {
    KivPtr<WebMBlock> block;
    const Result result = demuxer.ReadBlock(&block);
    if (result == Result::Error) {
      if (demuxer.ReadBlock(&block) != Result::Error || block) std::abort();
      return;
    }
    if (result == Result::EndOfData) return;
    if (!block || block->track >= demuxer.GetTrackCount()) std::abort();
    TouchBlock(*block);
  }
}

void ReadMetadata(const WebMDemuxer& demuxer) {
  int64_t duration = 0;
  demuxer.GetDuration(&duration);
  for (uint32_t t = 0; t < demuxer.GetTrackCount(); ++t) {
    demuxer.GetTrackType(t);
    demuxer.GetTrackCodec(t);
    WebMDemuxer::VideoParams video;
    demuxer.GetVideoParams(t, &video);
    WebMDemuxer::AudioParams audio;
    demuxer.GetAudioParams(t, &audio);
    uint32_t count = 0;
    if (!demuxer.GetCodecDataCount(t, &count)) continue;
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* data = nullptr;
      size_t size = 0;
      if (!demuxer.GetCodecData(t, i, &data, &size)) std::abort();  // the count promised it
      fuzz::Touch(data, size);
    }
  }
}

// The seeks a player makes: back to the start, into the middle, past the
// end, on the track the parser would pick and on the last one.
void Seek(WebMDemuxer& demuxer) {
  const uint32_t tracks = demuxer.GetTrackCount();
  int64_t duration = 0;
  if (!demuxer.GetDuration(&duration)) duration = 1000000000;
  const int64_t targets[] = {duration / 2, 0, INT64_MAX};
  for (const int64_t target : targets) {
    for (const uint32_t track : {0u, tracks - 1}) {
      if (demuxer.SeekTrack(track, target)) ReadBlocks(demuxer, kMaxBlocks / 8);
    }
  }
}

void Run(const uint8_t* data, size_t size, int32_t trickle) {
  fuzz::TricklingStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  if (!demuxer.Open()) {
    KivPtr<WebMBlock> block;
    if (demuxer.ReadBlock(&block) != Result::Error || demuxer.GetTrackCount() != 0) std::abort();
    return;
  }
  ReadMetadata(demuxer);
  stream.Limit(trickle);
  if (trickle) {
    // Each short read ends one ReadBlock; the next resumes. Stop once a read
    // makes no progress: the real end.
    int32_t lastEnd = -1;
    for (int n = 0; n < kMaxBlocks; ++n) {
      KivPtr<WebMBlock> block;
      const Result result = demuxer.ReadBlock(&block);
      if (result == Result::Error) return;
      if (result == Result::Block) {
        TouchBlock(*block);
        continue;
      }
      if (stream.Tell() == lastEnd) break;
      lastEnd = stream.Tell();
    }
  } else {
    ReadBlocks(demuxer, kMaxBlocks);
  }
  Seek(demuxer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, 0);
  // Short reads of a size the input picks (its last byte), so that the
  // corpus keeps the ones that cut elements in new places.
  if (size > 0 && size <= 256 * 1024) Run(data, size, 1 + data[size - 1] % 61);
  return 0;
}
