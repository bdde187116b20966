#include "decode/Dav1dDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DecodedFiles.h"
#include "FrameMd5List.h"
#include "IvfFrames.h"
#include "TestUtil.h"
#include "container/TestMemoryStream.h"
#include "container/WebMDemuxer.h"

namespace {

using namespace vptest;

// As the VP8 and VP9 files: every picture in normal builds, the start of
// each file under the sanitizers.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kPictureLimit = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kPictureLimit = 50;
#else
constexpr size_t kPictureLimit = SIZE_MAX;
#endif
bool ChecksBgra(size_t index) { return index % 8 == 0; }
size_t AllPictures(const VideoMetadata&) { return kPictureLimit; }

// dav1d's threads; 0 lets the decoder choose from the picture size.
constexpr uint32_t kThreadCounts[] = {1, 2, 0};

std::vector<std::string> Av1Files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ReferencePath("av1")))
    if (entry.path().extension() == ".framemd5") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Av1Path(const std::string& name) { return FixturePath("av1/" + name + ".webm"); }

class Dav1dDecoderFiles : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

// Through the real parser: the planes equal ffmpeg's libdav1d decode
// (high bit depth rounded as the decoder presents it), picture for picture
// in step, and the BGRA pictures are the conversion formula on them.
TEST_P(Dav1dDecoderFiles, PlanesEqualFfmpegAndPixelsEqualTheFormula) {
  const std::string& name = std::get<0>(GetParam());
  const uint32_t threads = std::get<1>(GetParam());
  std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("av1/" + name + ".framemd5"));
  ASSERT_FALSE(reference.empty());
  if (reference.size() > kPictureLimit) reference.resize(kPictureLimit);

  const DecodedFile yuv = DecodeFile<Dav1dDecoder>(Av1Path(name), Dav1dDecoder::Output::Yuv, threads, AllPictures,
                                                   ChecksBgra);
  EXPECT_EQ(yuv.parserError, 0);
  ASSERT_EQ(yuv.pictures.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(yuv.pictures[i].timestamp - yuv.pictures[0].timestamp, reference[i].ptsNs - reference[0].ptsNs);
    EXPECT_EQ(yuv.pictures[i].md5, reference[i].md5);
  }
  const DecodedFile bgra = DecodeFile<Dav1dDecoder>(Av1Path(name), Dav1dDecoder::Output::Bgra, threads, AllPictures,
                                                    ChecksBgra);
  ASSERT_EQ(bgra.pictures.size(), yuv.pictures.size());
  for (size_t i = 0; i < bgra.pictures.size(); i += 8)
    EXPECT_EQ(bgra.pictures[i].md5, yuv.pictures[i].expectedBgra) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Av1, Dav1dDecoderFiles,
                         testing::Combine(testing::ValuesIn(Av1Files()), testing::ValuesIn(kThreadCounts)),
                         [](const testing::TestParamInfo<std::tuple<std::string, uint32_t>>& info) {
                           std::string name = std::get<0>(info.param);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           const uint32_t threads = std::get<1>(info.param);
                           return name + (threads ? "_" + std::to_string(threads) + "_threads" : "_automatic_threads");
                         });

// The video blocks of an AV1 fixture (track 0), with their times.
struct Av1Stream {
  explicit Av1Stream(const std::string& name) {
    const Bytes file = ReadFile(Av1Path(name));
    TestMemoryStream stream(file.data(), file.data() + file.size());
    WebMDemuxer demuxer(&stream);
    EXPECT_TRUE(demuxer.Open());
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (demuxer.GetCodecData(0, 0, &data, &size)) metadata.codecPrivate.Assign(data, static_cast<uint32_t>(size));
    WebMDemuxer::VideoParams params{};
    demuxer.GetVideoParams(0, &params);
    metadata.codec = VideoCodec::AV1;
    metadata.width = params.width;
    metadata.height = params.height;
    KivPtr<WebMBlock> block;
    while (demuxer.ReadBlock(&block) == WebMDemuxer::ReadResult::Block) {
      if (block->track != 0) continue;
      units.emplace_back(block->data.begin(), block->data.end());
      times.push_back(block->timeNs);
      keyframes.push_back(block->keyframe);
    }
  }
  VideoMetadata metadata;
  std::vector<Bytes> units;
  std::vector<int64_t> times;
  std::vector<bool> keyframes;
};

// A decoder over an encoded queue the test fills, finished before the
// decoder goes, as the controller does.
struct Harness {
  explicit Harness(const Av1Stream& s) : stream(s) {}
  ~Harness() {
    encoded.Finish();
    decoder.reset();
  }
  Dav1dDecoder& Start(const PictureSizeLimit& limit = PictureSizeLimit{}, uint32_t threads = 1,
                      Dav1dDecoder::Output output = Dav1dDecoder::Output::Yuv) {
    decoder = std::make_unique<Dav1dDecoder>(stream.metadata, &encoded, output, limit, threads);
    return *decoder;
  }
  void Feed(size_t from, size_t to, size_t prerollUntil = 0, const std::vector<Bytes>* units = nullptr) {
    for (size_t i = from; i < to; ++i) {
      BlockOptions options;
      options.preroll = i < prerollUntil;
      encoded.Push(MakeBlock((units ? *units : stream.units)[i], stream.times[i], options));
    }
  }
  // The pictures up to the end; with `sinceMarker`, those after the last
  // flush marker only.
  std::vector<Picture> YuvToEnd(bool sinceMarker = false) {
    encoded.Finish();
    std::vector<Picture> out;
    EXPECT_TRUE(DrainToEnd(*decoder->GetYuvQueue(), [&](VpxYuvFrame& f) {
      if (!f.IsFlushMarker())
        out.push_back(Keep(f, false));
      else if (sinceMarker)
        out.clear();
    }));
    return out;
  }
  const Av1Stream& stream;
  EncodedVideoQueue encoded{CountLimit{CountLimit::kUnlimited}};
  std::unique_ptr<Dav1dDecoder> decoder;
};

std::vector<std::string> Md5s(const std::vector<Picture>& pictures) {
  std::vector<std::string> out;
  for (const Picture& p : pictures) out.push_back(p.md5);
  return out;
}
std::vector<std::string> Md5s(const std::vector<ReferencePicture>& pictures, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < pictures.size(); ++i) out.push_back(pictures[i].md5);
  return out;
}

TEST(Dav1dDecoder, ConstructionForAnotherCodecIsErrorOne) {
  VideoMetadata vp9;
  vp9.codec = VideoCodec::VP9;
  EncodedVideoQueue encoded{CountLimit{4}};
  Dav1dDecoder decoder(vp9, &encoded);
  EXPECT_EQ(decoder.GetError(), 1);
  encoded.Finish();
  EXPECT_FALSE(decoder.GetFrameQueue()->IsFinished());  // no thread passes the end on
}

// 8-bit pictures lie in the pool's buffers and travel without a copy;
// 10-bit ones are rounded into planes of their own. Every buffer comes home.
TEST(Dav1dDecoder, EightBitPicturesBorrowThePoolsBuffers) {
  for (const char* name : {"av1-vorbis", "av1-10bit"}) {
    SCOPED_TRACE(name);
    const Av1Stream s(name);
    Harness h(s);
    Dav1dDecoder& decoder = h.Start();
    h.Feed(0, 3);
    ASSERT_TRUE(WaitUntil([&] { return decoder.GetYuvQueue()->Size() >= 3; }));
    const bool tenBit = std::string(name) == "av1-10bit";
    for (size_t i = 0; i < 3; ++i) {
      const VpxYuvFrame* frame = decoder.GetYuvQueue()->Peek(i);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->ownsYuv, tenBit);
      EXPECT_EQ(frame->held[0] != nullptr, !tenBit);
    }
    EXPECT_GT(decoder.GetFrameBuffers().OutCount(), 0u);
    h.YuvToEnd();
    EXPECT_EQ(decoder.GetFailedFrames(), 0u);
  }
  // The pool's destructor has checked that no buffer was still out.
}

// A seek: the marker drops what dav1d holds back and starts it afresh; the
// blocks from the keyframe before the target are decoded as preroll, and
// the pictures from the target on equal the reference, on one thread and
// with dav1d's workers.
TEST(Dav1dDecoder, FlushMarkerRestartsAtTheKeyframeBeforeTheTarget) {
  const Av1Stream s("av1-vorbis");
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("av1/av1-vorbis.framemd5"));
  ASSERT_EQ(s.units.size(), reference.size());
  ASSERT_TRUE(s.keyframes[10]);
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Harness h(s);
    h.Start(PictureSizeLimit{}, threads);
    h.Feed(0, 25);
    h.encoded.Push(MakeFlushMarker(1, s.times[10]));
    h.Feed(10, s.units.size(), 14);
    const std::vector<Picture> after = h.YuvToEnd(true);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().timestamp, s.times[14]);
    EXPECT_EQ(Md5s(after), Md5s(reference, 14));
  }
}

// A temporal unit dav1d refuses is counted; the pictures from the next
// keyframe on are the undamaged stream's.
TEST(Dav1dDecoder, DamagedUnitIsCountedAndPlaybackResumesAtTheNextKeyframe) {
  const Av1Stream s("av1-vorbis");
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("av1/av1-vorbis.framemd5"));
  std::vector<Bytes> damaged = s.units;
  // The unit's OBU sizes claim more than it holds.
  for (size_t i = 0; i < damaged[3].size(); ++i) damaged[3][i] = 0xff;
  Harness h(s);
  Dav1dDecoder& decoder = h.Start();
  h.Feed(0, s.units.size(), 0, &damaged);
  const std::vector<Picture> out = h.YuvToEnd();
  EXPECT_GE(decoder.GetFailedFrames(), 1u);
  ASSERT_GE(out.size(), 20u);
  const auto resumed = std::find_if(out.begin(), out.end(), [&](const Picture& p) { return p.timestamp == s.times[10]; });
  ASSERT_NE(resumed, out.end());
  EXPECT_EQ(Md5s(std::vector<Picture>(resumed, out.end())), Md5s(reference, 10));
  EXPECT_EQ(Md5s(std::vector<Picture>(out.begin(), out.begin() + 3)), Md5s(std::vector<ReferencePicture>(reference.begin(), reference.begin() + 3)));
}

// A sequence header whose frames may be larger than the limit stops the
// stream before dav1d sees it: the track's own (nothing decodes), or the
// one at a size change (the pictures before it play); then error 2 once
// they are taken.
TEST(Dav1dDecoder, SequenceHeaderAboveTheLimitStopsTheStream) {
  const struct {
    const char* file;
    PictureSizeLimit limit;
    size_t pictures;
  } cases[] = {
      {"av1-vorbis", PictureSizeLimit{32, PictureSizeLimit::kDefaultMaxPixels}, 0},
      {"av1-size-change", PictureSizeLimit{90, PictureSizeLimit::kDefaultMaxPixels}, 15},
      {"av1-size-change", PictureSizeLimit{PictureSizeLimit::kDefaultMaxSide, 64 * 48}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.limit.maxSide) + " / " +
                 std::to_string(c.limit.maxPixels));
    const Av1Stream s(c.file);
    Harness h(s);
    Dav1dDecoder& decoder = h.Start(c.limit);
    h.Feed(0, s.units.size());
    const std::vector<Picture> out = h.YuvToEnd();
    EXPECT_EQ(out.size(), c.pictures);
    for (const Picture& p : out) EXPECT_EQ(p.width, 64u);
    EXPECT_EQ(decoder.GetError(), 2);
    EXPECT_EQ(decoder.GetFrameBuffers().MostOut() > 0, c.pictures > 0);
  }
}

}  // namespace
