#include "decode/VpxDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DecodedPictures.h"
#include "FrameMd5List.h"
#include "HostScopes.h"
#include "IvfFrames.h"
#include "Md5.h"
#include "ResidentMemory.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "quill/HostTestFace.h"

namespace {

using namespace vptest;

constexpr int64_t kPictureNs = 33333333;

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
  VpxDecoder& Start(VpxDecoder::Output output = VpxDecoder::Output::Bgra,
                    const PictureSizeLimit& limit = PictureSizeLimit{}, uint32_t threads = 0) {
    decoder.emplace(metadata, &encoded, output, limit, threads);
    return *decoder;
  }
  // Pictures [from, to) of `pictures`, which must outlive the decoder's use
  // of them, one picture time apart from `firstNs` on.
  void Feed(const std::vector<Bytes>& pictures, int64_t firstNs = 0, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, pictures.size());
    for (size_t i = from; i < to; ++i) encoded.Push(MakeBlock(pictures[i], firstNs + int64_t(i - from) * kPictureNs));
  }
  // All of `pictures` from time 0, the first `preroll` of them marked preroll
  // (the blocks a seek to the next one decodes but does not show).
  void FeedAfterSeek(const std::vector<Bytes>& pictures, size_t preroll) {
    for (size_t i = 0; i < pictures.size(); ++i) {
      BlockOptions options;
      options.preroll = i < preroll;
      encoded.Push(MakeBlock(pictures[i], int64_t(i) * kPictureNs, options));
    }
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
// picture at one libvpx thread and at two (these pictures are small enough
// for the automatic count to be one); the BGRA pictures of the same stream
// are the scalar formula on those planes.
TEST(VpxDecoder, PlanesEqualFfmpegAndPixelsEqualTheFormulaForEveryLayout) {
  struct Case {
    const char* fixture;
    uint32_t shiftX, shiftY;
  } cases[] = {
      {"vp8-64x48", 1, 1}, {"vp9-64x48", 1, 1}, {"vp9-444", 0, 0}, {"vp9-422", 1, 0}, {"vp9-440", 0, 1},
      {"vp9-10bit", 1, 1}, {"vp9-33x17", 1, 1}, {"vp8-33x17", 1, 1}, {"vp8-96x80", 1, 1},
  };
  for (const Case& c : cases)
  for (const uint32_t threads : {1u, 2u}) {
    SCOPED_TRACE(std::string(c.fixture) + ", threads " + std::to_string(threads));
    const std::vector<Bytes> pictures = ReadDecoderFixture(c.fixture);
    const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath(std::string("decoder/") + c.fixture + ".framemd5"));
    ASSERT_EQ(pictures.size(), 12u);
    ASSERT_EQ(reference.size(), 12u);

    std::vector<Picture> yuv;
    {
      Harness h(CodecOf(c.fixture));
      h.Start(VpxDecoder::Output::Yuv, PictureSizeLimit{}, threads);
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
    h.Start(VpxDecoder::Output::Bgra, PictureSizeLimit{}, threads);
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

// VP9 pictures are decoded into the decoder's own buffers and reach the
// consumer without a copy. A buffer libvpx still references (the alt-ref
// pictures here are decoded ahead, never shown as such, and read for many
// pictures after) or a frame still holds is never lent out again: with the
// consumer keeping the last three frames and handing each back at once
// after that, so that buffers come home as early as they may and are
// reused at once, every picture equals ffmpeg's, and a kept frame's planes
// are unchanged when it is read again, three pictures later.
TEST(VpxDecoder, NoBufferLibvpxOrAFrameStillReadsIsLentAgain) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp9-altref");
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("decoder/vp9-altref.framemd5"));
  ASSERT_EQ(pictures.size(), 48u);
  ASSERT_EQ(reference.size(), 48u);
  for (const uint32_t threads : {1u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Harness h(VideoCodec::VP9);
    VpxDecoder& decoder = h.Start(VpxDecoder::Output::Yuv, PictureSizeLimit{}, threads);
    h.Feed(pictures);
    h.encoded.Finish();
    YuvFrameQueue& queue = *decoder.GetYuvQueue();
    struct Kept {
      FrameHandle<VpxYuvFrame> frame;
      std::string md5;
    };
    std::deque<Kept> kept;
    std::vector<std::string> whenTaken, whenHandedBack;
    for (;;) {
      ASSERT_TRUE(WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); }));
      FrameHandle<VpxYuvFrame> frame = queue.Pop();
      if (frame && frame->IsFlushMarker()) continue;
      const bool ended = !frame;
      if (!ended) {
        EXPECT_FALSE(frame->ownsYuv);  // borrowed from libvpx's output
        whenTaken.push_back(PlaneMd5(*frame.get()));
        kept.push_back({std::move(frame), whenTaken.back()});
      }
      if (kept.size() > 3 || (ended && !kept.empty())) {
        EXPECT_EQ(PlaneMd5(*kept.front().frame.get()), kept.front().md5) << "picture " << whenHandedBack.size();
        whenHandedBack.push_back(kept.front().md5);
        kept.pop_front();  // handed back
      }
      if (ended && kept.empty()) break;
    }
    EXPECT_EQ(whenTaken, Md5s(reference));
    EXPECT_EQ(whenHandedBack.size(), 48u);
    // The buffers were reused, far fewer of them made than pictures decoded.
    EXPECT_LT(decoder.GetFrameBuffers().MostOut(), 24u);
    EXPECT_EQ(decoder.GetFailedFrames(), 0u);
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
                           [&](VpxYuvFrame& f) { Md5 luma;
                             AddPlane(&luma, f.y, f.yPitch, f.width, f.height);
                             alphaLuma.push_back(luma.HexDigest());; }));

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
    uint32_t failedAlpha;     // the picture itself never fails here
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
    EXPECT_EQ(h.decoder->GetFailedFrames(), 0u);
    EXPECT_EQ(h.decoder->GetFailedAlphaFrames(), c.failedAlpha);
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(out[i].hasAlpha, c.alphaPlane);
      if (c.alphaPlane) { EXPECT_EQ(out[i].opaque, c.opaque.count(i) == 1); }
      // The picture itself is decoded whatever befalls its alpha.
      EXPECT_EQ(out[i].yuvMd5, reference[i].md5);
    }
  }
}

// A block's one alpha picture belongs to its first lace: the later laces of
// the block are opaque, and the alpha stream goes on with the next block as
// if the block had had one lace (decoding that alpha picture again would put
// every later alpha picture on the wrong reference).
TEST(VpxDecoder, LacedBlockGivesItsAlphaToTheFirstLaceOnly) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  const std::vector<Bytes> alpha = ReadDecoderFixture("vp8-64x48-alpha");
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("decoder/vp8-64x48.framemd5"));
  ASSERT_GE(alpha.size(), 6u);
  // The alpha stream decoded on its own: what alpha picture k looks like.
  std::vector<std::string> alphaLuma;
  {
    Harness alone(VideoCodec::VP8);
    alone.Start(VpxDecoder::Output::Yuv);
    alone.Feed(alpha, 0, 0, 6);
    alone.encoded.Finish();
    ASSERT_TRUE(DrainToEnd(*alone.decoder->GetYuvQueue(),
                           [&](VpxYuvFrame& f) { Md5 luma;
                             AddPlane(&luma, f.y, f.yPitch, f.width, f.height);
                             alphaLuma.push_back(luma.HexDigest());; }));
  }
  ASSERT_EQ(alphaLuma.size(), 6u);
  constexpr int kOpaque = -1;
  struct Case {
    const char* name;
    size_t lacedAt;                 // pictures lacedAt and lacedAt + 1 share one block
    std::vector<int> alphaPicture;  // per picture: the alpha picture it shows, or kOpaque
  } cases[] = {
      {"two laces in the first block (alpha keyframe)", 0, {0, kOpaque, 1, 2, 3, 4}},
      {"two laces later on (inter alpha)", 2, {0, 1, 2, kOpaque, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(VideoCodec::VP8);
    h.Start(VpxDecoder::Output::Yuv);
    // Pictures 0-5 (before the next keyframe); alpha pictures one per block.
    size_t nextAlpha = 0;
    for (size_t i = 0; i < 6; ++i) {
      const int64_t t = int64_t(i) * kPictureNs;
      if (i == c.lacedAt) {
        h.encoded.Push(MakeLacedBlock({&pictures[i], &pictures[i + 1]}, t, &alpha[nextAlpha++]));
        ++i;
      } else {
        h.encoded.Push(MakeBlock(pictures[i], t, {&alpha[nextAlpha++]}));
      }
    }
    const std::vector<Picture> out = h.YuvToEnd();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(h.decoder->GetFailedFrames(), 0u);
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(out[i].yuvMd5, reference[i].md5) << "the picture itself";
      ASSERT_TRUE(out[i].hasAlpha);
      const int want = c.alphaPicture[i];
      if (want == kOpaque)
        EXPECT_TRUE(out[i].opaque) << "a later lace of a block got alpha: the block's alpha was decoded again";
      else
        EXPECT_EQ(out[i].alphaMd5, alphaLuma[size_t(want)])
            << "not alpha picture " << want << ": the alpha stream is out of step";
    }
  }
}

std::vector<int64_t> Timestamps(const std::vector<Picture>& pictures) {
  std::vector<int64_t> out;
  for (const Picture& p : pictures) out.push_back(p.timestamp);
  return out;
}

// The decode thread's late test (pictures 0 and 6 are keyframes): late
// pictures are decoded all the same, so the ones shown stay intact.
TEST(VpxDecoder, LatePicturesAreDecodedButNotShown) {
  constexpr int64_t T = 1000000000;
  constexpr int64_t kAllowance = VpxDecoder::kKeyframeAllowanceNs;
  struct Case {
    const char* name;
    int64_t threshold;
    std::vector<int64_t> timestamps;  // per picture; the rest at T + index
    std::vector<size_t> shown;
  } cases[] = {
      {"threshold 0 shows everything, negative times too", 0, {-5, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // Media time below the controller's margin: a huge unsigned threshold
      // that no keyframe allowance reaches.
      {"negative threshold", -50000000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}},
      {"keyframe within the allowance, inter picture 1 ns late, keyframe 1 ns beyond",
       T,
       {T - kAllowance, T - 1, T + 2, T + 3, T + 4, T + 5, T - kAllowance - 1},
       {0, 2, 3, 4, 5, 7, 8, 9, 10, 11}},
  };
  for (const char* fixture : {"vp8-64x48", "vp9-64x48"}) {
    const std::vector<Bytes> pictures = ReadDecoderFixture(fixture);
    const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath(std::string("decoder/") + fixture + ".framemd5"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fixture) + ": " + c.name);
      Harness h(CodecOf(fixture));
      VpxDecoder& decoder = h.Start(VpxDecoder::Output::Yuv);
      decoder.SetLateFrameThreshold(c.threshold);
      std::vector<int64_t> times;
      for (size_t i = 0; i < pictures.size(); ++i) {
        const int64_t t = i < c.timestamps.size() ? c.timestamps[i] : T + int64_t(i);
        times.push_back(t);
        h.encoded.Push(MakeBlock(pictures[i], t));
      }
      const std::vector<Picture> out = h.YuvToEnd();
      std::vector<int64_t> expectedTimes;
      std::vector<std::string> expectedMd5s;
      for (size_t i : c.shown) {
        expectedTimes.push_back(times[i]);
        expectedMd5s.push_back(reference[i].md5);
      }
      EXPECT_EQ(Timestamps(out), expectedTimes);
      EXPECT_EQ(Md5s(out), expectedMd5s);
      EXPECT_EQ(decoder.GetDroppedFrames(), pictures.size() - c.shown.size());
      EXPECT_EQ(decoder.GetDecodedFrames(), c.shown.size());
    }
  }
}

// The converter drops a late picture only while a newer one waits behind it.
TEST(VpxDecoder, ConverterDropsALatePictureOnlyWithANewerOneWaiting) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  Harness h(VideoCodec::VP8);
  VpxDecoder& decoder = h.Start();
  // 11 pictures: 5 in the output queue, one held by the converter in its
  // Push, 5 waiting in the YUV queue.
  h.Feed(pictures, 0, 0, 11);
  ASSERT_TRUE(WaitUntil([&] { return decoder.GetDecodedFrames() == 11 && decoder.GetYuvQueue()->Size() == 5; }));
  decoder.SetLateFrameThreshold(int64_t(100) * kPictureNs);  // every picture is late now
  const std::vector<Picture> out = h.BgraToEnd();
  // 0-5 were converted before; 6-9 had a newer picture behind them; 10 was
  // the last and is shown although late.
  EXPECT_EQ(Timestamps(out), (std::vector<int64_t>{0, kPictureNs, 2 * kPictureNs, 3 * kPictureNs, 4 * kPictureNs,
                                                    5 * kPictureNs, 10 * kPictureNs}));
  EXPECT_EQ(decoder.GetDroppedFrames(), 4u);
}

// Preroll pictures advance the decoder but are never shown, and each clears
// the late threshold.
TEST(VpxDecoder, PrerollPicturesAreDecodedNeverShownAndClearTheThreshold) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp9-64x48");
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("decoder/vp9-64x48.framemd5"));
  Harness h(VideoCodec::VP9);
  VpxDecoder& decoder = h.Start(VpxDecoder::Output::Yuv);
  decoder.SetLateFrameThreshold(int64_t(100) * kPictureNs);
  h.FeedAfterSeek(pictures, 4);
  const std::vector<Picture> out = h.YuvToEnd();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.front().timestamp, 4 * kPictureNs);
  EXPECT_EQ(Md5s(out), Md5s(std::vector<ReferencePicture>(reference.begin() + 4, reference.end())));
  EXPECT_EQ(decoder.GetDroppedFrames(), 4u);  // the four before the target, skipped by the seek
  EXPECT_EQ(decoder.GetDecodedFrames(), 8u);
}

TEST(VpxDecoder, FlushMarkerEmptiesTheYuvQueueSendsOneMarkerAndClearsTheThreshold) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  // At the YUV queue: the pictures before the marker are gone, the marker
  // is alone, and a picture far behind the old threshold is shown.
  Harness h(VideoCodec::VP8);
  VpxDecoder& decoder = h.Start(VpxDecoder::Output::Yuv);
  h.Feed(pictures, 0, 0, 3);
  YuvFrameQueue& yuv = *decoder.GetYuvQueue();
  ASSERT_TRUE(WaitUntil([&] { return yuv.Size() == 3; }));
  decoder.SetLateFrameThreshold(int64_t(100) * kPictureNs);
  h.encoded.Push(MakeFlushMarker());
  ASSERT_TRUE(WaitUntil([&] { return yuv.Size() == 1 && yuv.Peek(0)->IsFlushMarker(); }));
  h.encoded.Push(MakeBlock(pictures[3], 5));
  ASSERT_TRUE(WaitUntil([&] { return yuv.Size() == 2; }));
  EXPECT_TRUE(yuv.Pop()->IsFlushMarker());
  EXPECT_EQ(yuv.Pop()->timestamp, 5);
  EXPECT_EQ(decoder.GetDroppedFrames(), 0u);
}

// Two seeks before the first one's marker arrives: the consumer has flushed
// twice, and only the second seek's pictures, and the end of its input, may
// reach it. The first seek's pictures would be shown as the second's, and
// the end of its input would end playback before the second seek's pictures
// came.
TEST(VpxDecoder, PicturesAndTheEndOfAnOvertakenSeekNeverReachTheConsumer) {
  constexpr int64_t kSecondSeek = 100000000000;  // 100 s
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  Harness h(VideoCodec::VP8);
  VpxDecoder& decoder = h.Start();
  VideoFrameQueue& out = *decoder.GetFrameQueue();
  out.Flush();
  out.Flush();
  h.encoded.Push(MakeFlushMarker(1));
  h.Feed(pictures);
  h.encoded.Finish();  // the first seek's data ends
  ASSERT_TRUE(WaitUntil([&] { return decoder.GetDecodedFrames() == 12 && decoder.GetYuvQueue()->IsFinished(); }));
  EXPECT_FALSE(WaitUntil([&] { return out.Size() > 0 || out.IsFinished(); }, std::chrono::milliseconds(100)));
  h.encoded.Flush();
  h.encoded.Push(MakeFlushMarker(2));
  h.Feed(pictures, kSecondSeek);
  const std::vector<Picture> after = h.BgraToEnd();
  ASSERT_EQ(after.size(), 12u);
  for (const Picture& p : after) EXPECT_GE(p.timestamp, kSecondSeek);
}

// A marker that cannot be allocated is not sent: an empty handle would read
// as the end of the input.
TEST(VpxDecoder, FlushMarkerThatCannotBeAllocatedIsNotTakenForTheEnd) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  Harness h(VideoCodec::VP8);
  VpxDecoder& decoder = h.Start();
  VideoFrameQueue& out = *decoder.GetFrameQueue();
  {
    ScopedAllocationFailure noMarkers([](const char* tag, size_t size) {
      return std::string(tag) == "VpxDecoder::YuvFrame" && size == sizeof(VpxYuvFrame);
    });
    h.encoded.Push(MakeFlushMarker());
    h.Feed(pictures, 0, 0, 2);
    ASSERT_TRUE(WaitUntil([&] { return out.Size() == 2; }));
  }
  EXPECT_EQ(decoder.GetFailedFrames(), 1u);
  EXPECT_FALSE(out.IsFinished());
  h.Feed(pictures, 2 * kPictureNs, 2, 4);
  EXPECT_EQ(h.BgraToEnd().size(), 4u);
}

// A picture no frame can be had for is counted and skipped; decoding goes on.
TEST(VpxDecoder, PictureWithoutStorageIsCountedAndSkipped) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp9-64x48");
  struct Case {
    const char* name;
    std::function<bool(const char*, size_t)> fails;
  } cases[] = {
      // VP9 frames borrow their planes: the record alone is refused (no
      // seek here, so no flush marker is among them).
      {"no YUV frame", [](const char* tag, size_t) { return std::string(tag) == "VpxDecoder::YuvFrame"; }},
      {"no BGRA frame", [](const char* tag, size_t) { return std::string(tag) == "VideoFrame"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(VideoCodec::VP9);
    VpxDecoder& decoder = h.Start();
    {
      ScopedAllocationFailure failing(c.fails);
      h.Feed(pictures, 0, 0, 3);
      ASSERT_TRUE(WaitUntil([&] { return decoder.GetFailedFrames() == 3; }));
    }
    h.Feed(pictures, 3 * kPictureNs, 3, pictures.size());
    const std::vector<Picture> out = h.BgraToEnd();
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out.front().timestamp, 3 * kPictureNs);
    EXPECT_EQ(decoder.GetFailedFrames(), 3u);
  }
}

// 64x48, then another size, then 64x48 again: each picture gets a frame of
// its own size from the pools (AddressSanitizer sees any fill beyond a
// frame). The sizes that keep one dimension find pooled frames alike in it.
TEST(VpxDecoder, SizeChangeMidStreamGivesFramesOfEachSize) {
  const struct {
    const char* name;
    const char* small;
    const char* other;
    uint32_t width, height;  // of `other`
  } cases[] = {
      {"vp8, both dimensions", "vp8-64x48", "vp8-96x80", 96, 80},
      {"vp9, both dimensions", "vp9-64x48", "vp9-96x80", 96, 80},
      {"only the height differs", "vp8-64x48", "vp8-64x80", 64, 80},
      {"only the width differs", "vp8-64x48", "vp8-96x48", 96, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> a = ReadDecoderFixture(c.small), b = ReadDecoderFixture(c.other);
    const std::vector<std::string> first = Md5s(ReadFrameMd5(ReferencePath(std::string("decoder/") + c.small + ".framemd5")));
    const std::vector<std::string> second = Md5s(ReadFrameMd5(ReferencePath(std::string("decoder/") + c.other + ".framemd5")));
    ASSERT_EQ(b.size(), 12u);
    std::vector<std::string> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), first.begin(), first.end());
    for (VpxDecoder::Output output : {VpxDecoder::Output::Yuv, VpxDecoder::Output::Bgra}) {
      SCOPED_TRACE(output == VpxDecoder::Output::Yuv ? "YUV pictures" : "BGRA pictures");
      Harness h(CodecOf(c.small));
      h.Start(output);
      h.Feed(a);
      h.Feed(b, 12 * kPictureNs);
      h.Feed(a, 24 * kPictureNs);
      const std::vector<Picture> out = output == VpxDecoder::Output::Yuv ? h.YuvToEnd() : h.BgraToEnd();
      ASSERT_EQ(out.size(), 36u);
      for (size_t i = 0; i < out.size(); ++i) {
        const bool isOther = i >= 12 && i < 24;
        EXPECT_EQ(out[i].width, isOther ? c.width : 64u) << "picture " << i << ": a pooled frame of another size";
        EXPECT_EQ(out[i].height, isOther ? c.height : 48u) << "picture " << i << ": a pooled frame of another size";
      }
      if (output == VpxDecoder::Output::Yuv) { EXPECT_EQ(Md5s(out), expected); }
    }
  }
}

// The pictures of a finished output queue, each popped only after GetError()
// was read with it still waiting: the error must not come before them.
std::vector<Picture> DrainCheckingNoErrorBefore(VpxDecoder& decoder) {
  std::vector<Picture> out;
  VideoFrameQueue& queue = *decoder.GetFrameQueue();
  for (;;) {
    EXPECT_TRUE(WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); }));
    if (!queue.Peek(0)) return out;
    EXPECT_EQ(decoder.GetError(), 0) << "with picture " << out.size() << " still waiting";
    out.push_back(Keep(*queue.Pop().get()));
  }
}

// The largest tracked allocation asked for under each tag while it lives.
class AllocationSizes {
 public:
  AllocationSizes()
      : m_recording([this](const char* tag, size_t size) {
          std::atomic<size_t>& largest = std::string(tag) == "VideoFrame" ? m_videoFrame : m_yuvFrame;
          if (std::string(tag) == "VideoFrame" || std::string(tag) == "VpxDecoder::YuvFrame")
            for (size_t seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
            }
          return false;
        }) {}
  size_t LargestVideoFrame() const { return m_videoFrame.load(); }
  size_t LargestYuvFrame() const { return m_yuvFrame.load(); }

 private:
  std::atomic<size_t> m_videoFrame{0};
  std::atomic<size_t> m_yuvFrame{0};
  ScopedAllocationFailure m_recording;  // last: stops recording first
};

// 12 pictures of 64x48, then a block whose picture (or alpha picture) is
// above a lowered limit: those 12 play, the output ends by itself (the
// input is not finished), the error comes once they are taken, and no pool
// ever grows for the larger size. The stream stays stopped after a seek.
TEST(VpxDecoder, PictureAboveTheLimitStopsTheStreamAfterThePicturesBeforeIt) {
  const uint64_t pixels = PictureSizeLimit::kDefaultMaxPixels;
  const struct {
    const char* name;
    VideoCodec codec;
    PictureSizeLimit limit;
    const char* before;
    const char* beforeAlpha;
    const char* above;
    const char* aboveAlpha;
  } cases[] = {
      {"vp8, above the side", VideoCodec::VP8, {64, pixels}, "vp8-64x48", nullptr, "vp8-96x80", nullptr},
      {"vp9, above the pixels", VideoCodec::VP9, {16384, 64 * 48}, "vp9-64x48", nullptr, "vp9-96x80", nullptr},
      {"vp8, alpha above the side", VideoCodec::VP8, {64, pixels}, "vp8-64x48", "vp8-64x48-alpha", "vp8-64x48",
       "vp8-96x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> before = ReadDecoderFixture(c.before), above = ReadDecoderFixture(c.above);
    const std::vector<Bytes> beforeAlpha = c.beforeAlpha ? ReadDecoderFixture(c.beforeAlpha) : std::vector<Bytes>{};
    const std::vector<Bytes> aboveAlpha = c.aboveAlpha ? ReadDecoderFixture(c.aboveAlpha) : std::vector<Bytes>{};
    AllocationSizes allocations;
    Harness h(c.codec);
    VpxDecoder& decoder = h.Start(VpxDecoder::Output::Bgra, c.limit);
    for (size_t i = 0; i < before.size(); ++i) {
      BlockOptions options;
      options.alpha = beforeAlpha.empty() ? nullptr : &beforeAlpha[i];
      h.encoded.Push(MakeBlock(before[i], int64_t(i) * kPictureNs, options));
    }
    for (size_t i = 0; i < above.size(); ++i) {
      BlockOptions options;
      options.alpha = aboveAlpha.empty() ? nullptr : &aboveAlpha[i];
      h.encoded.Push(MakeBlock(above[i], int64_t(12 + i) * kPictureNs, options));
    }

    const std::vector<Picture> shown = DrainCheckingNoErrorBefore(decoder);
    ASSERT_EQ(shown.size(), 12u);
    for (const Picture& p : shown) EXPECT_EQ(p.width * p.height, 64u * 48u);
    EXPECT_EQ(decoder.GetError(), static_cast<int32_t>(DecoderError::PictureTooLarge));
    EXPECT_EQ(decoder.GetDecodedFrames(), 12u);
    // A pool frame of 96x80 would need 96 * 80 * 4 BGRA bytes, and its
    // planes at least 96 * 80 * 3 / 2.
    EXPECT_LT(allocations.LargestVideoFrame(), 96u * 80 * 4);
    EXPECT_LT(allocations.LargestYuvFrame(), 96u * 80 * 3 / 2);

    // A seek: the marker passes, the output ends again, nothing is decoded.
    h.encoded.Push(MakeBlock(before[0], 0, BlockOptions{}));  // before the marker: discarded
    h.encoded.Push(MakeFlushMarker());
    h.Feed(before);
    ASSERT_TRUE(WaitUntil([&] { return h.encoded.Size() == 0; }));
    EXPECT_TRUE(h.BgraToEnd().empty());
    EXPECT_EQ(decoder.GetDecodedFrames(), 12u);
    EXPECT_EQ(decoder.GetError(), static_cast<int32_t>(DecoderError::PictureTooLarge));
  }
}

// Files (found by fuzzing) of a few KB whose later frames declare pictures
// of about 16,300 on a side: decoded, each took over 1.2 GB. The pictures
// before play, the error comes after them, and memory stays small.
TEST(VpxDecoder, FilesDeclaringHugePicturesPlayUpToThemInBoundedMemory) {
  constexpr uint64_t kBound = 150u << 20;
  const struct {
    const char* file;
    size_t pictures;
    uint32_t width, height;
  } cases[] = {{"fuzz/huge-frame-9k.webm", 5, 64, 48}, {"fuzz/huge-frame-29k.webm", 1, 150, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<unsigned char> bytes = ReadFile(FixturePath(c.file));
    ASSERT_FALSE(bytes.empty());
    quill::host::ResetTrackedPeak();
    const uint64_t trackedBefore = quill::host::TrackedTotal().bytes;
    const std::optional<uint64_t> residentBefore = PeakResidentBytes();
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Video, 0, false));
    ASSERT_TRUE(parser);
    ASSERT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed(); }));
    std::vector<Picture> shown;
    {
      VpxDecoder decoder(*parser->GetVideoMetadata(), parser->GetVideoQueue());
      shown = DrainCheckingNoErrorBefore(decoder);
      EXPECT_EQ(decoder.GetError(), static_cast<int32_t>(DecoderError::PictureTooLarge));
      parser->Stop();
    }
    ASSERT_EQ(shown.size(), c.pictures);
    for (const Picture& p : shown) EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(c.width, c.height));
    const uint64_t trackedPeak = quill::host::TrackedPeakBytes() - trackedBefore;
    EXPECT_LT(trackedPeak, kBound);
    std::printf("%s: tracked peak %.2f MB", c.file, trackedPeak / 1048576.0);
    if (residentBefore) {
      const uint64_t resident = *PeakResidentBytes();
      EXPECT_LT(resident - *residentBefore, kBound);
      std::printf(", peak resident %.2f MB (grown by %.2f MB)", resident / 1048576.0,
                  (resident - *residentBefore) / 1048576.0);
    }
    std::printf("\n");
  }
}

// The largest common picture size is well within the limit: one 8K VP9
// picture decodes to ffmpeg's planes and converts.
TEST(VpxDecoder, EightKPictureDecodesAndConverts) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp9-7680x4320");
  ASSERT_EQ(pictures.size(), 1u);
  const std::vector<ReferencePicture> reference = ReadFrameMd5(ReferencePath("decoder/vp9-7680x4320.framemd5"));
  ASSERT_EQ(reference.size(), 1u);

  Harness yuv(VideoCodec::VP9);
  yuv.Start(VpxDecoder::Output::Yuv);
  yuv.Feed(pictures);
  const std::vector<Picture> planes = yuv.YuvToEnd();
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(std::make_pair(planes[0].width, planes[0].height), std::make_pair(7680u, 4320u));
  EXPECT_EQ(planes[0].md5, reference[0].md5);

  Harness bgra(VideoCodec::VP9);
  bgra.Start();
  bgra.Feed(pictures);
  const std::vector<Picture> converted = bgra.BgraToEnd();
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(std::make_pair(converted[0].width, converted[0].height), std::make_pair(7680u, 4320u));
  EXPECT_EQ(converted[0].md5, planes[0].expectedBgra);
  EXPECT_EQ(bgra.decoder->GetError(), 0);
}

// At the end both threads pass the end on and wait; a seek (the parser
// flushes the input and sends a marker) plays again, to a second end.
// A seek: the consumer flushes the picture queue while pictures from before
// the seek are still on their way (in the YUV queue and in the threads'
// hands). None of them may reach the consumer after its flush: it would show
// a stale picture, and the marker's own flush would take it back while the
// consumer may be reading it.
TEST(VpxDecoder, PicturesFromBeforeTheConsumersFlushNeverArriveAfterIt) {
  constexpr int64_t kAfterSeek = 100000000000;  // 100 s
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  Harness h(VideoCodec::VP8);
  h.Feed(pictures);
  VpxDecoder& decoder = h.Start();
  VideoFrameQueue& out = *decoder.GetFrameQueue();
  // The pipeline is full of pictures from before the seek.
  ASSERT_TRUE(WaitUntil([&] { return out.Size() == 5 && h.encoded.Size() == 0; }));
  out.Flush();  // the consumer's side of a seek
  h.encoded.Flush();
  // Before the seek's marker reaches the decoder, the old pictures still on
  // their way stay out of the consumer's queue.
  EXPECT_FALSE(WaitUntil([&] { return out.Size() > 0; }, std::chrono::milliseconds(100)));
  h.encoded.Push(MakeFlushMarker(1));
  h.Feed(pictures, kAfterSeek);
  const std::vector<Picture> after = h.BgraToEnd();
  ASSERT_FALSE(after.empty());
  for (const Picture& p : after) EXPECT_GE(p.timestamp, kAfterSeek);
}

TEST(VpxDecoder, SeekAfterTheEndPlaysAgain) {
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp8-64x48");
  Harness h(VideoCodec::VP8);
  VpxDecoder& decoder = h.Start();
  h.Feed(pictures);
  ASSERT_EQ(h.BgraToEnd().size(), 12u);
  EXPECT_TRUE(decoder.GetFrameQueue()->IsFinished());

  decoder.GetFrameQueue()->Flush();  // the controller's side of a seek
  h.encoded.Flush();
  h.encoded.Push(MakeFlushMarker(1));
  h.FeedAfterSeek(pictures, 2);
  const std::vector<Picture> again = h.BgraToEnd();
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again.front().timestamp, 2 * kPictureNs);
  EXPECT_TRUE(decoder.GetFrameQueue()->IsFinished());
}

// Once the first pictures are through, playing allocates only to bring the
// pools up to the most frames that can be in flight at once, never one per
// picture. (How many were in flight during the first pictures depends on
// scheduling, so the test bounds the growth instead of asking for none.)
TEST(VpxDecoder, PlayingDecoderMakesNoTrackedAllocationPerPicture) {
  // In flight at most: a full queue, one frame in the hands of its producer
  // and one in the hands of its consumer.
  constexpr uint64_t kMostInFlight = 5 + 1 + 1;
  const std::vector<Bytes> pictures = ReadDecoderFixture("vp9-64x48");
  Harness h(VideoCodec::VP9);
  for (int round = 0; round < 4; ++round) h.Feed(pictures, round * 12 * kPictureNs);
  h.encoded.Finish();
  std::mutex mutex;
  std::map<std::string, uint64_t> made;  // guarded by mutex
  std::map<std::string, uint64_t> liveAtStart;
  VpxDecoder& decoder = h.Start();
  VideoFrameQueue& out = *decoder.GetFrameQueue();
  size_t shown = 0;
  std::optional<ScopedAllocationFailure> spy;
  ASSERT_TRUE(DrainToEnd(out, [&](VideoFrame&) {
    if (++shown != 12) return;
    for (const char* tag : {"VideoFrame", "VpxDecoder::YuvFrame", "VpxDecoder::FrameBuffer"})
      liveAtStart[tag] = LiveBlocks(tag);
    spy.emplace([&](const char* tag, size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      made[tag] += 1;
      return false;
    });
  }));
  spy.reset();
  EXPECT_EQ(shown, 48u);
  // libvpx's buffers besides: the eight reference slots and the picture
  // being decoded.
  const std::map<std::string, uint64_t> most{{"VideoFrame", kMostInFlight},
                                             {"VpxDecoder::YuvFrame", kMostInFlight},
                                             {"VpxDecoder::FrameBuffer", kMostInFlight + 8 + 1}};
  for (const auto& [tag, count] : made) {
    ASSERT_TRUE(liveAtStart.count(tag)) << "unexpected allocation tagged " << tag;
    EXPECT_LE(liveAtStart[tag] + count, most.at(tag)) << tag;
  }
}

}  // namespace
