// The audio track of a media file, demuxed by the real WebM parser and
// decoded by the audio decoder the player would make for it; and ffmpeg's
// decode of the same track, the reference the decoder tests compare with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "DecodedPictures.h"
#include "KIVMemory.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/IAudioDecoder.h"

namespace vptest {

struct DecodedAudio {
  bool parsed = false;          // the parser read the metadata
  bool decoder = false;         // a decoder was made for the track
  int32_t decoderError = 0;
  int32_t parserError = 0;
  bool ended = false;           // the output queue reached its end in time
  uint32_t channels = 0;        // of the last frame with samples
  uint32_t sampleRate = 0;
  size_t startMarkers = 0;
  std::vector<int16_t> samples;  // interleaved, every frame in order
};

// Decodes up to `sampleLimit` samples per channel (then stops early).
inline DecodedAudio DecodeAudioFile(const std::string& path, size_t sampleLimit = SIZE_MAX) {
  DecodedAudio out;
  const std::vector<unsigned char> bytes = ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  if (!parser) return out;
  WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; });
  out.parsed = parser->IsMetadataParsed();
  if (out.parsed && parser->GetAudioQueue()) {
    KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(*parser->GetAudioMetadata(), parser->GetAudioQueue()));
    out.decoder = decoder != nullptr;
    if (decoder) {
      out.decoderError = decoder->GetError();
      if (out.decoderError == 0) {
        size_t perChannel = 0;
        out.ended = DrainWhile(*decoder->GetFrameQueue(), [&](PcmFrame& f) {
          if (f.sampleCount == 0) {
            ++out.startMarkers;
            return true;
          }
          out.channels = f.channels;
          out.sampleRate = f.sampleRate;
          out.samples.insert(out.samples.end(), f.samples, f.samples + size_t(f.sampleCount) * f.channels);
          perChannel += f.sampleCount;
          return perChannel < sampleLimit;
        });
      }
      parser->Stop();  // the decode thread may wait in the encoded queue
    }
  }
  out.parserError = parser->GetError();
  return out;
}

// ffmpeg's decode of the file's first audio track as interleaved 16-bit
// samples; nothing when ffmpeg cannot be run or fails.
inline std::optional<std::vector<int16_t>> FfmpegPcm(const std::string& path, const std::string& decoder = "libvorbis") {
  const std::string command =
      "ffmpeg -v error -nostdin -c:a " + decoder + " -i '" + path + "' -map 0:a:0 -f s16le - 2>/dev/null";
  std::vector<int16_t> samples;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  int16_t chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, sizeof(int16_t), 8192, pipe)) > 0) samples.insert(samples.end(), chunk, chunk + got);
  if (pclose(pipe) != 0) return std::nullopt;
  return samples;
}

}  // namespace vptest
