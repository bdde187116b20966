#include "VpxDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FrameMd5List.h"
#include "HostScopes.h"
#include "IvfFrames.h"
#include "Md5.h"
#include "TestUtil.h"
#include "quill/HostTestFace.h"

namespace {

using namespace vptest;

constexpr int64_t kPictureNs = 33333333;

// What a test keeps of one delivered picture.
struct Picture {
  int64_t timestamp = 0;
  uint32_t width = 0, height = 0;
  uint32_t shiftX = 0, shiftY = 0;
  std::string md5;          // YUV: the packed planes; BGRA: the pixels
  std::string yuvMd5;       // YUV: the planes Y, U and V only
  std::string expectedBgra;  // YUV: the scalar conversion of the planes
  bool hasAlpha = false;
  std::string alphaMd5;
  bool opaque = false;  // every alpha sample (or A byte) is 255
  bool someTranslucent = false;
};

size_t PlaneBytes(const VpxYuvFrame& f) {
  const size_t luma = size_t(f.width) * f.height;
  return luma + 2 * size_t(f.ChromaWidth()) * f.ChromaHeight() + (f.a ? luma : 0);
}

Picture Keep(const VpxYuvFrame& f) {
  Picture p;
  p.timestamp = f.timestamp;
  p.width = f.width;
  p.height = f.height;
  p.shiftX = f.chromaShift;
  p.shiftY = f.chromaShiftY;
  p.md5 = Md5::Of(f.y, PlaneBytes(f));  // the planes follow each other in the record
  p.yuvMd5 = Md5::Of(f.y, PlaneBytes(f) - (f.a ? size_t(f.width) * f.height : 0));
  std::vector<unsigned char> bgra(size_t(f.width) * f.height * 4);
  float average[4];
  ConvertToBgraWith(BgraKernel::Scalar, VpxDecoder::PlanesOf(f), bgra.data(), average);
  p.expectedBgra = Md5::Of(bgra.data(), bgra.size());
  p.hasAlpha = f.a != nullptr;
  if (f.a) {
    const size_t n = size_t(f.width) * f.height;
    p.alphaMd5 = Md5::Of(f.a, n);
    p.opaque = std::all_of(f.a, f.a + n, [](unsigned char a) { return a == 255; });
    p.someTranslucent = !p.opaque;
  }
  return p;
}

Picture Keep(const VideoFrame& f) {
  Picture p;
  p.timestamp = f.timestamp;
  p.width = f.width;
  p.height = f.height;
  const size_t n = size_t(f.width) * f.height;
  p.md5 = Md5::Of(f.pixels, n * 4);
  p.opaque = true;
  for (size_t i = 0; i < n; ++i) p.opaque = p.opaque && f.pixels[4 * i + 3] == 255;
  p.someTranslucent = !p.opaque;
  return p;
}

// Pops pictures until the queue is finished and drained; false when nothing
// changed within the bounded wait.
template <class Queue, class Sink>
bool DrainToEnd(Queue& queue, Sink&& sink) {
  for (;;) {
    if (!WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); })) return false;
    auto handle = queue.Pop();  // an element waits, or the queue is finished
    if (!handle) return true;
    sink(*handle.get());
  }
}

VideoMetadata MetadataFor(VideoCodec codec) {
  VideoMetadata metadata;
  metadata.codec = codec;
  return metadata;
}

// A decoder over an encoded queue the test fills. The queue is finished
// before the decoder goes, as the controller does.
struct Harness {
  explicit Harness(VideoCodec codec) : metadata(MetadataFor(codec)) {}
  ~Harness() {
    encoded.Finish();
    decoder.reset();
  }
  VpxDecoder& Start(VpxDecoder::Output output = VpxDecoder::Output::Bgra) {
    decoder.emplace(metadata, &encoded, output);
    return *decoder;
  }
  void Feed(const std::vector<Bytes>& pictures, int64_t firstNs = 0, BlockOptions options = {}) {
    for (size_t i = 0; i < pictures.size(); ++i)
      encoded.Push(MakeBlock(pictures[i], firstNs + int64_t(i) * kPictureNs, options));
  }
  std::vector<Picture> YuvToEnd() {
    encoded.Finish();
    std::vector<Picture> out;
    EXPECT_TRUE(DrainToEnd(*decoder->GetYuvQueue(), [&](VpxYuvFrame& f) {
      if (!f.IsFlushMarker()) out.push_back(Keep(f));
    }));
    return out;
  }
  std::vector<Picture> BgraToEnd() {
    encoded.Finish();
    std::vector<Picture> out;
    EXPECT_TRUE(DrainToEnd(*decoder->GetFrameQueue(), [&](VideoFrame& f) { out.push_back(Keep(f)); }));
    return out;
  }

  VideoMetadata metadata;
  EncodedVideoQueue encoded{CountLimit{CountLimit::kUnlimited}};
  std::optional<VpxDecoder> decoder;
};

VideoCodec CodecOf(const std::string& fixture) { return fixture.rfind("vp8", 0) == 0 ? VideoCodec::VP8 : VideoCodec::VP9; }

std::vector<std::string> Md5s(const std::vector<Picture>& pictures) {
  std::vector<std::string> out;
  for (const Picture& p : pictures) out.push_back(p.md5);
  return out;
}
std::vector<std::string> Md5s(const std::vector<ReferencePicture>& pictures) {
  std::vector<std::string> out;
  for (const ReferencePicture& p : pictures) out.push_back(p.md5);
  return out;
}

TEST(VpxDecoder, ConstructionWithoutAUsableCodecIsErrorOneAndStartsNoThread) {
  const uint64_t decodeZones = quill::host::ZoneEntries("VpxDecoder::DecodeThread");
  for (VideoCodec codec : {VideoCodec::None, static_cast<VideoCodec>(3)}) {
    Harness h(codec);
    VpxDecoder& decoder = h.Start();
    EXPECT_EQ(decoder.GetError(), 1);
    h.encoded.Finish();
    // No thread: the end of the input is never passed on.
    EXPECT_EQ(decoder.GetFrameQueue()->Size(), 0u);
    EXPECT_FALSE(decoder.GetFrameQueue()->IsFinished());
  }
  EXPECT_EQ(quill::host::ZoneEntries("VpxDecoder::DecodeThread"), decodeZones);
  // A thread that cannot be started is a decoder that cannot be set up.
  {
    Harness h(VideoCodec::VP8);
    ScopedAllocationFailure noThreads("KivThread::params");
    EXPECT_EQ(h.Start().GetError(), 1);
  }
  Harness fine(VideoCodec::VP9);
  EXPECT_EQ(fine.Start().GetError(), 0);
}

// Every layout, each checked against ffmpeg's libvpx decode picture by
// picture; the BGRA pictures of the same stream are the scalar formula on
// those planes.
TEST(VpxDecoder, PlanesEqualFfmpegAndPixelsEqualTheFormulaForEveryLayout) {
  struct Case {
    const char* fixture;
    uint32_t shiftX, shiftY;
  } cases[] = {
      {"vp8-64x48", 1, 1}, {"vp9-64x48", 1, 1}, {"vp9-444", 0, 0}, {"vp9-422", 1, 0}, {"vp9-440", 0, 1},
      {"vp9-10bit", 1, 1}, {"vp9-33x17", 1, 1}, {"vp8-33x17", 1, 1}, {"vp8-96x80", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<Bytes> pictures = ReadDecoderFixture(c.fixture);
    const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath(std::string("decoder/") + c.fixture + ".framemd5"));
    ASSERT_EQ(pictures.size(), 12u);
    ASSERT_EQ(reference.size(), 12u);

    std::vector<Picture> yuv;
    {
      Harness h(CodecOf(c.fixture));
      h.Start(VpxDecoder::Output::Yuv);
      h.Feed(pictures);
      yuv = h.YuvToEnd();
      EXPECT_EQ(h.decoder->GetDecodedFrames(), 12u);
      EXPECT_EQ(h.decoder->GetFailedFrames(), 0u);
    }
    ASSERT_EQ(yuv.size(), 12u);
    EXPECT_EQ(Md5s(yuv), Md5s(reference));
    for (const Picture& p : yuv) {
      EXPECT_EQ(p.shiftX, c.shiftX);
      EXPECT_EQ(p.shiftY, c.shiftY);
      EXPECT_FALSE(p.hasAlpha);
    }

    Harness h(CodecOf(c.fixture));
    h.Start();
    h.Feed(pictures);
    const std::vector<Picture> bgra = h.BgraToEnd();
    ASSERT_EQ(bgra.size(), 12u);
    for (size_t i = 0; i < bgra.size(); ++i) {
      EXPECT_EQ(bgra[i].timestamp, int64_t(i) * kPictureNs);
      EXPECT_EQ(bgra[i].md5, yuv[i].expectedBgra) << "picture " << i;
      EXPECT_TRUE(bgra[i].opaque);
    }
  }
}

// Alpha data is decoded with the picture's own codec: its alpha planes are
// the luma of the alpha stream decoded on its own.
TEST(VpxDecoder, AlphaPlaneIsTheAlphaStreamOfEitherCodec) {
  for (const char* name : {"vp8-64x48", "vp9-64x48"}) {
    SCOPED_TRACE(name);
    const std::vector<Bytes> pictures = ReadDecoderFixture(name);
    const std::vector<Bytes> alpha = ReadDecoderFixture(std::string(name) + "-alpha");
    ASSERT_EQ(alpha.size(), pictures.size());

    Harness alone(CodecOf(name));
    alone.Start(VpxDecoder::Output::Yuv);
    alone.Feed(alpha);
    std::vector<std::string> alphaLuma;
    alone.encoded.Finish();
    ASSERT_TRUE(DrainToEnd(*alone.decoder->GetYuvQueue(),
                           [&](VpxYuvFrame& f) { alphaLuma.push_back(Md5::Of(f.y, size_t(f.width) * f.height)); }));

    Harness h(CodecOf(name));
    h.Start(VpxDecoder::Output::Yuv);
    for (size_t i = 0; i < pictures.size(); ++i)
      h.encoded.Push(MakeBlock(pictures[i], int64_t(i) * kPictureNs, {&alpha[i]}));
    const std::vector<Picture> out = h.YuvToEnd();
    ASSERT_EQ(out.size(), pictures.size());
    bool translucent = false;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].hasAlpha);
      EXPECT_EQ(out[i].alphaMd5, alphaLuma[i]) << "picture " << i;
      translucent = translucent || out[i].someTranslucent;
    }
    EXPECT_TRUE(translucent);
    EXPECT_EQ(h.decoder->GetFailedFrames(), 0u);
  }
}

// The first block decides whether pictures have an alpha plane; a picture
// whose alpha is missing, broken or out of step with it is opaque, and the
// alpha stays opaque until the alpha stream's next keyframe (picture 6).
TEST(VpxDecoder, AlphaDecisionAndMissingOrFailedAlpha) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  const std::vector<Bytes> alpha = ReadDecoderFixture("vp8-64x48-alpha");
  const Bytes truncated(alpha[2].begin(), alpha[2].begin() + 3);  // an inter frame's tag alone
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("decoder/vp8-64x48.framemd5"));

  struct Case {
    const char* name;
    std::vector<const Bytes*> alphaOf;  // per picture
    bool alphaPlane;
    std::set<size_t> opaque;  // pictures without alpha of their own
    uint32_t failed;
  };
  std::vector<const Bytes*> all;
  for (const Bytes& a : alpha) all.push_back(&a);
  auto with = [&](std::initializer_list<std::pair<size_t, const Bytes*>> changes) {
    std::vector<const Bytes*> v = all;
    for (auto& [i, a] : changes) v[i] = a;
    return v;
  };
  const Case cases[] = {
      {"first block without alpha", with({{0, nullptr}}), false, {}, 0},
      {"alpha missing at picture 2", with({{2, nullptr}}), true, {2, 3, 4, 5}, 0},
      {"alpha fails at picture 2", with({{2, &truncated}}), true, {2, 3, 4, 5}, 1},
      // A picture keyframe whose alpha is an inter picture (of another run).
      {"keyframe with inter alpha", with({{6, &alpha[7]}, {7, &alpha[8]}}), true,
       {6, 7, 8, 9, 10, 11}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(VideoCodec::VP8);
    h.Start(VpxDecoder::Output::Yuv);
    for (size_t i = 0; i < pictures.size(); ++i)
      h.encoded.Push(MakeBlock(pictures[i], int64_t(i) * kPictureNs, {c.alphaOf[i]}));
    const std::vector<Picture> out = h.YuvToEnd();
    ASSERT_EQ(out.size(), pictures.size());
    EXPECT_EQ(h.decoder->GetFailedFrames(), c.failed);
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(out[i].hasAlpha, c.alphaPlane);
      if (c.alphaPlane) EXPECT_EQ(out[i].opaque, c.opaque.count(i) == 1);
      // The picture itself is decoded whatever befalls its alpha.
      EXPECT_EQ(out[i].yuvMd5, reference[i].md5);
    }
  }
}

}  // namespace
