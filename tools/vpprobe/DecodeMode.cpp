/*
 * Decodes one file and prints an MD5 line to stdout for each picture or block of PCM, so that two
 * runs can be compared as text. The file is read into memory and handed to a parser; once its
 * metadata is there, the parser's audio or video queue feeds a decoder, whose output queue is
 * popped until it ends. Messages go to stderr, and any failure reported there makes the result 1.
 * The parser is stopped while the decoder still exists, and its own error is looked at last.
 */
#include "DecodeMode.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "KIVMemory.h"
#include "KivHost.h"
#include "Md5.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/Dav1dDecoder.h"
#include "decode/IAudioDecoder.h"
#include "decode/VpxDecoder.h"
#include "PlaneDigest.h"

namespace {

void PrintPicture(int64_t timestamp, uint32_t width, uint32_t height, const std::string& md5) {
  std::printf("%lld %u %u %s\n", static_cast<long long>(timestamp), width, height, md5.c_str());
}

// Needs a parser that has a video queue, as the metadata and the queue are used unchecked;
// DecodeVideo tests for it.
template <class Decoder>
int DecodeVideoWith(IVideoContainerParser& parser, const ProbeOptions& options) {
  Decoder decoder(*parser.GetVideoMetadata(), parser.GetVideoQueue(),
                  options.bgra ? PictureOutput::Mode::Bgra : PictureOutput::Mode::Yuv);
  if (decoder.GetError() != 0) {
    std::fprintf(stderr, "vpprobe: the video decoder cannot be set up\n");
    return 1;
  }
  // The queue popped must be the one that belongs to the output mode given to the decoder above.
  if (options.bgra) {
    // Four bytes a pixel without row padding: 1920 x 1080 hashes 8294400 bytes. The size_t cast
    // comes first so that the product is not computed in 32 bits.
    while (FrameHandle<VideoFrame> frame = decoder.GetFrameQueue()->Pop())
      PrintPicture(frame->timestamp, frame->width, frame->height,
                   Md5::Of(frame->pixels, size_t(frame->width) * frame->height * 4));
  } else {
    while (FrameHandle<VpxYuvFrame> frame = decoder.GetYuvQueue()->Pop())
      if (!frame->IsFlushMarker())
        PrintPicture(frame->timestamp, frame->width, frame->height, PlaneMd5(*frame.get()));
  }
  // The output has ended: a stream stopped by a picture too large, or one
  // none of whose pictures decoded, says so.
  const int32_t error = decoder.GetError();
  if (error == static_cast<int32_t>(DecoderError::PictureTooLarge))
    std::fprintf(stderr, "vpprobe: video picture is too large\n");
  else if (error != 0)
    std::fprintf(stderr, "vpprobe: none of the stream's pictures could be decoded\n");
  // The decode thread may wait in the encoded queue's Pop.
  parser.Stop();
  return error != 0 ? 1 : 0;
}

int DecodeVideo(IVideoContainerParser& parser, const ProbeOptions& options) {
  if (!parser.GetVideoQueue()) {
    std::fprintf(stderr, "vpprobe: no video track\n");
    return 1;
  }
  return parser.GetVideoMetadata()->codec == VideoCodec::AV1 ? DecodeVideoWith<Dav1dDecoder>(parser, options)
                                                              : DecodeVideoWith<VpxDecoder>(parser, options);
}

int DecodeAudio(IVideoContainerParser& parser) {
  EncodedAudioQueue* encoded = parser.GetAudioQueue();
  if (!encoded) {
    std::fprintf(stderr, "vpprobe: no audio track\n");
    return 1;
  }
  KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(*parser.GetAudioMetadata(), encoded));
  if (!decoder || decoder->GetError() != 0) {
    std::fprintf(stderr, "vpprobe: the audio decoder cannot be set up\n");
    parser.Stop();
    return 1;
  }
  Md5 stream;
  uint64_t samples = 0;
  uint32_t channels = 0, rate = 0;
  while (FrameHandle<PcmFrame> frame = decoder->GetFrameQueue()->Pop()) {
    // A frame without samples marks a start: it gets a line of its own and stays out of the digest
    // and the totals.
    if (frame->sampleCount == 0) {
      std::printf("start %lld %u\n", static_cast<long long>(frame->timestamp), frame->sampleRate);
      continue;
    }
    // The module runs on little-endian machines only: the samples are the
    // bytes of -f s16le as they are.
    const size_t bytes = size_t(frame->sampleCount) * frame->channels * sizeof(int16_t);
    stream.Update(frame->samples, bytes);
    // Counted per channel: 960 stereo samples add 960 here but 3840 bytes to the digest.
    samples += frame->sampleCount;
    channels = frame->channels;
    rate = frame->sampleRate;
    std::printf("%lld %u %u %u %s\n", static_cast<long long>(frame->timestamp), frame->channels, frame->sampleRate,
                frame->sampleCount, Md5::Of(frame->samples, bytes).c_str());
  }
  // Channels and rate are those of the last frame with samples, or 0 when there was none.
  std::printf("pcm %u %u %llu %s\n", channels, rate, static_cast<unsigned long long>(samples),
              stream.HexDigest().c_str());
  parser.Stop();
  return 0;
}

}  // namespace

int RunDecodeMode(const ProbeOptions& options) {
  std::ifstream in(options.path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vpprobe: cannot open %s\n", options.path.c_str());
    return 1;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  // Just one kind of stream is requested, since just one queue is drained below.
  const uint32_t streams = options.decodeAudio ? ParserStreams_Audio : ParserStreams_Video;
  // Declared after the stream, so destroyed before it: the parser never outlives what it reads
  // from.
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, streams, options.audioIndex, false));
  if (!parser) return 1;
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  if (!parser->IsMetadataParsed()) {
    std::fprintf(stderr, "vpprobe: the parser failed (error %d)\n", parser->GetError());
    return 1;
  }
  int status = options.decodeAudio ? DecodeAudio(*parser) : DecodeVideo(*parser, options);
  // A read error can come after good output: the lines printed so far stay, but the status becomes
  // 1 even if decoding returned 0.
  if (parser->GetError() != 0) {
    std::fprintf(stderr, "vpprobe: the parser failed (error %d)\n", parser->GetError());
    status = 1;
  }
  return status;
}
