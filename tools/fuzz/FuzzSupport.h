// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ShapedStreams.h"
#include "container/WebMDemuxer.h"
#include "media/Metadata.h"

namespace fuzz {

// Reads both ends of a range a caller was handed, so that a range reaching
// past its buffer is an out-of-bounds read under AddressSanitizer. The ends
// suffice: every range handed out lies in one contiguous block.
inline volatile unsigned char g_touched;
inline void Touch(const unsigned char* bytes, size_t size) {
  if (size == 0) return;
  g_touched = bytes[0];
  g_touched = bytes[size - 1];
}

using vptest::TricklingStream;  // short reads, as of a stream still downloading

// libFuzzer's memory limits, added to the command line unless it sets them:
// an input that makes the module allocate gigabytes is an out-of-memory
// finding, never a run that merely passes on a machine with enough memory.
// Call from LLVMFuzzerInitialize, which runs before the flags are read.
inline void KeepMemoryLimits(int* argc, char*** argv) {
  static char rssLimit[] = "-rss_limit_mb=2048";
  static char mallocLimit[] = "-malloc_limit_mb=1024";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  auto given = [&](const char* flag) {
    for (int i = 1; i < *argc; ++i)
      if (std::strncmp((*argv)[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  if (!given("-rss_limit_mb=")) args.push_back(rssLimit);
  if (!given("-malloc_limit_mb=")) args.push_back(mallocLimit);
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
}

// The first track of the input in `codec` (Vorbis or Opus) with its headers
// that the demuxer can split, as the parser would describe it to the audio
// decoder: the container's channels and rate (Opus decodes at 48 kHz), the
// headers (copied), CodecDelay and SeekPreRoll.
inline bool FindAudioTrack(const WebMDemuxer& demuxer, WebMDemuxer::Codec codec, uint32_t* track,
                           AudioMetadata* metadata) {
  for (uint32_t t = 0; t < demuxer.GetTrackCount(); ++t) {
    WebMDemuxer::AudioParams params;
    uint32_t count = 0;
    if (demuxer.GetTrackCodec(t) != codec || !demuxer.GetAudioParams(t, &params) ||
        !demuxer.GetCodecDataCount(t, &count) || count > AudioMetadata::kCodecDataCount)
      continue;
    *metadata = AudioMetadata();
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* data;
      size_t size;
      if (!demuxer.GetCodecData(t, i, &data, &size)) return false;
      metadata->codecData[i].Assign(data, static_cast<uint32_t>(size));
    }
    metadata->codec = codec == WebMDemuxer::Codec::Opus ? AudioCodec::Opus : AudioCodec::Vorbis;
    metadata->channels = params.channels;
    metadata->sampleRate = codec == WebMDemuxer::Codec::Opus ? kOpusSampleRate
                           : params.rate >= 0 && params.rate <= 4294967295.0 ? static_cast<uint32_t>(params.rate)
                                                                               : 0;
    metadata->codecDelayNs = params.codecDelayNs;
    metadata->seekPreRollNs = params.seekPreRollNs;
    *track = t;
    return true;
  }
  return false;
}

}  // namespace fuzz
