// libFuzzer target: the demuxer on arbitrary bytes, through the operations
// the parser's reader uses (open, metadata, codec data, every block with its
// laces and BlockAdditional, cue and cluster seeks), once over a stream that
// hands out everything and once over one that trickles short reads after the
// open, so that the resume paths see cut elements too.
//
// A finding is any sanitizer report, crash, hang or oversized allocation; a
// broken promise of the demuxer's contract aborts, so it is reported as a
// crash as well: a lace outside its block, a block after an error, or short
// reads that change the blocks (resuming must lose and add nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "container/TestMemoryStream.h"
#include "container/WebMDemuxer.h"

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

// What identifies a block: the two reads of one input must agree on it.
uint64_t Digest(const WebMBlock& block) {
  uint64_t h = 14695981039346656037u;  // FNV-1a
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211u; };
  mix(block.track);
  mix(static_cast<uint64_t>(block.timeNs));
  for (const WebMBlock::Lace& lace : block.laces) mix(lace.size);
  for (const unsigned char b : block.data) mix(b);
  mix(block.hasAdditional);
  for (const unsigned char b : block.additional) mix(b);
  return h;
}

// One read through the blocks: their digests, and whether it ended in an error.
struct Reading {
  std::vector<uint64_t> blocks;
  bool failed = false;
};

void Take(const WebMDemuxer& demuxer, const WebMBlock& block, Reading* reading) {
  if (block.track >= demuxer.GetTrackCount()) std::abort();
  TouchBlock(block);
  if (reading) reading->blocks.push_back(Digest(block));
}

// Reads until the data ends or fails; an error must stay an error.
void ReadBlocks(WebMDemuxer& demuxer, int limit, Reading* reading = nullptr) {
  for (int n = 0; n < limit; ++n) {
    KivPtr<WebMBlock> block;
    const Result result = demuxer.ReadBlock(&block);
    if (result == Result::Error) {
      if (demuxer.ReadBlock(&block) != Result::Error || block) std::abort();
      if (reading) reading->failed = true;
      return;
    }
    if (result == Result::EndOfData) return;
    if (!block) std::abort();
    Take(demuxer, *block, reading);
  }
}

// Each short read ends one ReadBlock; the next resumes. Stops once a read
// makes no progress: the real end.
void ReadTrickling(WebMDemuxer& demuxer, fuzz::TricklingStream& stream, Reading* reading) {
  int32_t lastEnd = -1;
  for (int n = 0; n < kMaxBlocks; ++n) {
    KivPtr<WebMBlock> block;
    const Result result = demuxer.ReadBlock(&block);
    if (result == Result::Error) {
      reading->failed = true;
      return;
    }
    if (result == Result::Block) {
      if (!block) std::abort();
      Take(demuxer, *block, reading);
      continue;
    }
    if (stream.Tell() == lastEnd) return;
    lastEnd = stream.Tell();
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

// Opens the input, reads its metadata and blocks (trickling short reads
// after the open when `trickle` is set) and seeks. False when it does not open.
bool Run(const uint8_t* data, size_t size, int32_t trickle, Reading* reading) {
  fuzz::TricklingStream stream(data, data + size);
  WebMDemuxer demuxer(&stream);
  if (!demuxer.Open()) {
    KivPtr<WebMBlock> block;
    if (demuxer.ReadBlock(&block) != Result::Error || demuxer.GetTrackCount() != 0) std::abort();
    return false;
  }
  ReadMetadata(demuxer);
  stream.Limit(trickle);
  if (trickle)
    ReadTrickling(demuxer, stream, reading);
  else
    ReadBlocks(demuxer, kMaxBlocks, reading);
  Seek(demuxer);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reading whole;
  if (!Run(data, size, 0, &whole) || size > 256 * 1024) return 0;
  // Short reads of a size the input picks (its last byte), so that the
  // corpus keeps the ones that cut elements in new places. The trickling
  // read may stop early at its bound, so it must give a prefix of the whole
  // read's blocks, and the same error when it got as far.
  Reading trickled;
  if (!Run(data, size, 1 + data[size - 1] % 61, &trickled)) std::abort();
  if (trickled.blocks.size() > whole.blocks.size()) std::abort();
  for (size_t i = 0; i < trickled.blocks.size(); ++i)
    if (trickled.blocks[i] != whole.blocks[i]) std::abort();
  if (trickled.failed && (!whole.failed || trickled.blocks.size() != whole.blocks.size())) std::abort();
  return 0;
}
