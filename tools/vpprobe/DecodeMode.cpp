#include "DecodeMode.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "container/IVideoContainerParser.h"
#include "KIVMemory.h"
#include "KivHost.h"
#include "Md5.h"
#include "container/TestMemoryStream.h"
#include "decode/VpxDecoder.h"

namespace {

void PrintPicture(int64_t timestamp, uint32_t width, uint32_t height, const std::string& md5) {
  std::printf("%lld %u %u %s\n", static_cast<long long>(timestamp), width, height, md5.c_str());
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
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Video, 0, false));
  if (!parser) return 1;
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  EncodedVideoQueue* encoded = parser->IsMetadataParsed() ? parser->GetVideoQueue() : nullptr;
  if (!encoded) {
    std::fprintf(stderr, "vpprobe: no video track\n");
    return 1;
  }
  int status = 0;
  {
    VpxDecoder decoder(*parser->GetVideoMetadata(), encoded,
                       options.bgra ? VpxDecoder::Output::Bgra : VpxDecoder::Output::Yuv);
    if (decoder.GetError() != 0) {
      std::fprintf(stderr, "vpprobe: the video decoder cannot be set up\n");
      status = 1;
    } else if (options.bgra) {
      while (FrameHandle<VideoFrame> frame = decoder.GetFrameQueue()->Pop())
        PrintPicture(frame->timestamp, frame->width, frame->height,
                     Md5::Of(frame->pixels, size_t(frame->width) * frame->height * 4));
    } else {
      while (FrameHandle<VpxYuvFrame> frame = decoder.GetYuvQueue()->Pop())
        if (!frame->IsFlushMarker())
          PrintPicture(frame->timestamp, frame->width, frame->height, Md5::Of(frame->y, frame->PlaneBytes()));
    }
    // The output has ended: a stream stopped by a picture too large says so.
    if (decoder.GetError() == static_cast<int32_t>(DecoderError::PictureTooLarge)) {
      std::fprintf(stderr, "vpprobe: video picture is too large\n");
      status = 1;
    }
    // The decode thread may wait in the encoded queue's Pop.
    parser->Stop();
  }
  if (parser->GetError() != 0) {
    std::fprintf(stderr, "vpprobe: the parser failed (error %d)\n", parser->GetError());
    status = 1;
  }
  return status;
}
