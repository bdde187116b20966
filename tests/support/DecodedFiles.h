// A media file decoded through the real WebM parser and a video decoder
// (VpxDecoder or Dav1dDecoder), as the decoder tests compare it with the
// reference lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "DecodedPictures.h"
#include "KIVMemory.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/PictureOutput.h"

namespace vptest {

struct DecodedFile {
  std::vector<Picture> pictures;
  size_t limit = SIZE_MAX;  // the most pictures taken, once the track is known
  int32_t parserError = 0;
};

// Up to `pictureLimit(metadata)` pictures of the file, as the decoder
// delivers them at `threads` (0: its own choice); `checksBgra(i)` tells
// which pictures keep the BGRA conversion's digest (Yuv: the scalar
// formula's; Bgra: the decoder's), the others only their time.
template <class Decoder, class Limit, class ChecksBgra>
DecodedFile DecodeFile(const std::string& path, PictureOutput::Mode output, uint32_t threads, Limit pictureLimit,
                       ChecksBgra checksBgra) {
  DecodedFile decoded;
  const std::vector<unsigned char> bytes = ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Video, 0, false));
  EXPECT_TRUE(parser);
  if (!parser) return decoded;
  EXPECT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }));
  if (parser->IsMetadataParsed() && parser->GetVideoQueue()) {
    decoded.limit = pictureLimit(*parser->GetVideoMetadata());
    const size_t limit = decoded.limit;
    Decoder decoder(*parser->GetVideoMetadata(), parser->GetVideoQueue(), output, GetPictureSizeLimit(), threads);
    EXPECT_EQ(decoder.GetError(), 0);
    auto keep = [&](auto& frame) {
      if (decoded.pictures.size() >= limit) return false;
      if constexpr (std::is_same_v<std::decay_t<decltype(frame)>, VpxYuvFrame>) {
        if (frame.IsFlushMarker()) return true;
        decoded.pictures.push_back(Keep(frame, checksBgra(decoded.pictures.size())));
      } else if (checksBgra(decoded.pictures.size())) {
        decoded.pictures.push_back(Keep(frame));
      } else {
        decoded.pictures.emplace_back().timestamp = frame.timestamp;
      }
      return true;
    };
    if (output == PictureOutput::Mode::Yuv)
      DrainWhile(*decoder.GetYuvQueue(), keep);
    else
      DrainWhile(*decoder.GetFrameQueue(), keep);
    parser->Stop();  // the decode thread may wait in the encoded queue
  }
  decoded.parserError = parser->GetError();
  return decoded;
}

}  // namespace vptest
