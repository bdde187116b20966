#include "container/WebMDemuxer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Printers.h"
#include "ResidentMemory.h"
#include "ShapedStreams.h"
#include "container/TestMemoryStream.h"
#include "TestUtil.h"
#include "WebMBuilder.h"
#include "quill/HostTestFace.h"

namespace {

using Type = WebMDemuxer::TrackType;
using Codec = WebMDemuxer::Codec;
using Result = WebMDemuxer::ReadResult;

// A file held in memory with its stream and an opened demuxer.
struct OpenFile {
  explicit OpenFile(const std::string& path)
      : bytes(vptest::ReadFile(path)), stream(bytes.data(), bytes.data() + bytes.size()), demuxer(&stream) {}
  std::vector<unsigned char> bytes;
  TestMemoryStream stream;
  WebMDemuxer demuxer;
};

struct BlockSummary {
  uint32_t track;
  int64_t timeNs;
  std::vector<uint32_t> laces;
  size_t additional;
  bool hasAdditional;
  bool operator==(const BlockSummary& o) const {
    return track == o.track && timeNs == o.timeNs && laces == o.laces && additional == o.additional &&
           hasAdditional == o.hasAdditional;
  }
};

void PrintTo(const BlockSummary& b, std::ostream* os) {
  *os << "{track " << b.track << " at " << b.timeNs << " ns, laces";
  for (uint32_t size : b.laces) *os << " " << size;
  *os << " bytes";
  if (b.hasAdditional) *os << ", " << b.additional << " bytes additional";
  *os << "}";
}

BlockSummary Summarise(const WebMBlock& block) {
  BlockSummary s{block.track, block.timeNs, {}, block.additional.size(), block.hasAdditional};
  for (const auto& lace : block.laces) s.laces.push_back(lace.size);
  return s;
}

// Reads blocks until the data ends; `result` is how it ended.
std::vector<BlockSummary> ReadAll(WebMDemuxer& demuxer, Result* result = nullptr) {
  std::vector<BlockSummary> blocks;
  for (;;) {
    KivPtr<WebMBlock> block;
    const Result r = demuxer.ReadBlock(&block);
    if (r != Result::Block) {
      if (result) *result = r;
      return blocks;
    }
    blocks.push_back(Summarise(*block));
  }
}

// ffprobe's packets of a fixture, per stream: (time ns, size).
std::map<uint32_t, std::vector<std::pair<int64_t, uint32_t>>> ReadPackets(const std::string& name) {
  std::ifstream in(vptest::FixturePath(name + ".packets"));
  std::map<uint32_t, std::pair<int64_t, int64_t>> timeBase;
  std::vector<std::tuple<unsigned, long long, unsigned>> raw;  // the time bases come last
  std::string line;
  while (std::getline(in, line)) {
    unsigned index;
    long long num, den, pts;
    unsigned size;
    if (std::sscanf(line.c_str(), "stream,%u,%lld/%lld", &index, &num, &den) == 3)
      timeBase[index] = {num, den};
    else if (std::sscanf(line.c_str(), "packet,%u,%lld,%u", &index, &pts, &size) == 3)
      raw.emplace_back(index, pts, size);
  }
  std::map<uint32_t, std::vector<std::pair<int64_t, uint32_t>>> packets;
  for (const auto& [index, pts, size] : raw) {
    {
      const auto& tb = timeBase.at(index);
      // Exact for the bases in use (1/1000, and mkvmerge's 907/20000000 with
      // timestamps that are whole multiples of it).
      packets[index].push_back({static_cast<int64_t>(pts * tb.first * (1000000000 / tb.second) +
                                                     pts * tb.first * (1000000000 % tb.second) / tb.second),
                                size});
    }
  }
  return packets;
}

TEST(WebMDemuxerOpen, FixturesGiveTheirTracksAndParameters) {
  struct Case {
    const char* file;
    std::vector<std::pair<Type, Codec>> tracks;
    uint32_t width, height, alpha;  // of track 0 when video
    double rate;
    uint32_t channels;  // of the first audio track
    int64_t durationNs;
  };
  const Case cases[] = {
      {"vp8-vorbis.webm", {{Type::Video, Codec::VP8}, {Type::Audio, Codec::Vorbis}}, 64, 48, 0, 44100, 2, 2003000000},
      {"vp9-alpha-vorbis.webm", {{Type::Video, Codec::VP9}, {Type::Audio, Codec::Vorbis}}, 64, 48, 1, 48000, 1, 1003000000},
      {"video-only.webm", {{Type::Video, Codec::VP8}}, 64, 48, 0, 0, 0, 1000000000},
      {"audio-only.webm", {{Type::Audio, Codec::Vorbis}}, 0, 0, 0, 22050, 1, 2000000000},
      {"two-audio.webm", {{Type::Video, Codec::VP8}, {Type::Audio, Codec::Vorbis}, {Type::Audio, Codec::Vorbis}},
       64, 48, 0, 44100, 2, 1000000000},
      {"vp8-opus.webm", {{Type::Video, Codec::VP8}, {Type::Audio, Codec::Opus}}, 64, 48, 0, 48000, 2, 1008000000},
      {"live.webm", {{Type::Video, Codec::VP8}, {Type::Audio, Codec::Vorbis}}, 64, 48, 0, 44100, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    OpenFile f(vptest::FixturePath(c.file));
    ASSERT_TRUE(f.demuxer.Open());
    ASSERT_EQ(f.demuxer.GetTrackCount(), c.tracks.size());
    for (uint32_t t = 0; t < c.tracks.size(); ++t) {
      EXPECT_EQ(f.demuxer.GetTrackType(t), c.tracks[t].first);
      EXPECT_EQ(f.demuxer.GetTrackCodec(t), c.tracks[t].second);
    }
    WebMDemuxer::VideoParams video;
    if (c.tracks[0].first == Type::Video) {
      ASSERT_TRUE(f.demuxer.GetVideoParams(0, &video));
      EXPECT_EQ(video.width, c.width);
      EXPECT_EQ(video.height, c.height);
      EXPECT_EQ(video.alphaMode, c.alpha);
    }
    for (uint32_t t = 0; t < c.tracks.size(); ++t) {
      WebMDemuxer::AudioParams audio;
      if (c.tracks[t].first != Type::Audio) {
        EXPECT_FALSE(f.demuxer.GetAudioParams(t, &audio));
        continue;
      }
      ASSERT_TRUE(f.demuxer.GetAudioParams(t, &audio));
      EXPECT_EQ(audio.rate, c.rate);
      EXPECT_EQ(audio.channels, c.channels);
      break;
    }
    int64_t duration = -1;
    EXPECT_EQ(f.demuxer.GetDuration(&duration), c.durationNs >= 0);
    if (c.durationNs >= 0) { EXPECT_NEAR(duration, c.durationNs, 40000000); }
  }
}

// The three Vorbis headers, split from CodecPrivate, are the encoder's:
// identification (with the channels and rate the fixture was made with),
// comment and setup, and their sizes add up to CodecPrivate.
// Subtitle tracks of a text codec are text tracks; their BlockGroups carry
// the cue's duration, a SimpleBlock none.
TEST(WebMDemuxerOpen, TextTracksAndTheirBlocksDurations) {
  using Type = WebMDemuxer::TrackType;
  using Codec = WebMDemuxer::Codec;
  struct Case {
    const char* file;
    std::vector<Type> types;
    std::vector<Codec> codecs;
  };
  const Case cases[] = {
      {"captions.webm", {Type::Video, Type::Audio, Type::Text, Type::Text},
       {Codec::VP8, Codec::Vorbis, Codec::WebVTT, Codec::PlainText}},
      {"captions-webm-vtt.webm", {Type::Video, Type::Text}, {Codec::VP8, Codec::WebMWebVTT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    OpenFile f(std::string(VP_SOURCE_DIR) + "/tests/python/module/fixtures/" + c.file);
    ASSERT_TRUE(f.demuxer.Open());
    std::vector<Type> types;
    std::vector<Codec> codecs;
    for (uint32_t t = 0; t < f.demuxer.GetTrackCount(); ++t) {
      types.push_back(f.demuxer.GetTrackType(t));
      codecs.push_back(f.demuxer.GetTrackCodec(t));
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(codecs, c.codecs);
    std::vector<int64_t> textDurations;
    bool otherDurations = false;
    KivPtr<WebMBlock> block;
    while (f.demuxer.ReadBlock(&block) == WebMDemuxer::ReadResult::Block) {
      if (f.demuxer.GetTrackType(block->track) == Type::Text)
        textDurations.push_back(block->durationNs);
      else
        otherDurations |= block->durationNs != -1;
    }
    ASSERT_GE(textDurations.size(), 3u);
    EXPECT_EQ(textDurations[0], 800000000);  // 0 to 0.8 s
    EXPECT_EQ(textDurations[1], 1000000000);  // the second cue of the first file's other track, or 1 to 2 s
    EXPECT_FALSE(otherDurations);
  }
}

TEST(WebMDemuxerOpen, VorbisCodecDataIsTheThreeHeaders) {
  OpenFile f(vptest::FixturePath("two-audio.webm"));
  ASSERT_TRUE(f.demuxer.Open());
  const struct {
    uint32_t track, channels, rate;
  } expected[] = {{1, 2, 44100}, {2, 1, 22050}};
  for (const auto& e : expected) {
    uint32_t count = 0;
    ASSERT_TRUE(f.demuxer.GetCodecDataCount(e.track, &count));
    ASSERT_EQ(count, 3u);
    const unsigned char* header[3];
    size_t size[3];
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(f.demuxer.GetCodecData(e.track, i, &header[i], &size[i]));
    EXPECT_FALSE(f.demuxer.GetCodecData(e.track, 3, &header[0], &size[0]));
    const unsigned char types[3] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
      ASSERT_GE(size[i], 7u);
      EXPECT_EQ(header[i][0], types[i]);
      EXPECT_EQ(std::memcmp(header[i] + 1, "vorbis", 6), 0);
    }
    ASSERT_EQ(size[0], 30u);
    EXPECT_EQ(header[0][11], e.channels);
    uint32_t rate;
    std::memcpy(&rate, header[0] + 12, 4);  // little-endian on every machine we run on
    EXPECT_EQ(rate, e.rate);
    EXPECT_EQ(header[2] + size[2], header[0] + size[0] + size[1] + size[2] + (header[1] - header[0] - size[0]));
  }
  uint32_t count;
  EXPECT_FALSE(f.demuxer.GetCodecDataCount(0, &count));  // VP8 has none
}

// A header of 255 bytes or more has a run of lace bytes for its size
// (255, 255, 186 for the fixture's 696-byte comment header): the run adds up.
TEST(WebMDemuxerOpen, VorbisHeaderSizeLacedAsARunOf255Bytes) {
  OpenFile f(vptest::FixturePath("vorbis-long-comment.webm"));
  ASSERT_TRUE(f.demuxer.Open());
  uint32_t count = 0;
  ASSERT_TRUE(f.demuxer.GetCodecDataCount(0, &count));
  ASSERT_EQ(count, 3u);
  const unsigned char* header[3];
  size_t size[3];
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(f.demuxer.GetCodecData(0, i, &header[i], &size[i]));
  EXPECT_EQ(size[0], 30u);
  EXPECT_EQ(size[1], 696u) << "the comment header's laced size (255 + 255 + 186) was not summed";
  EXPECT_EQ(size[2], 3214u);
  const unsigned char types[3] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(size[i], 7u);
    EXPECT_EQ(header[i][0], types[i]) << "header " << i << " does not start where its size says";
    EXPECT_EQ(std::memcmp(header[i] + 1, "vorbis", 6), 0) << "header " << i;
  }
  // The comment header holds exactly its vendor string and its one comment,
  // then the framing bit.
  auto le32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, header[1] + at, 4);
    return size_t(v);
  };
  const size_t vendor = le32(7);
  ASSERT_LT(11 + vendor + 8, size[1]);
  EXPECT_EQ(le32(11 + vendor), 1u);
  const size_t text = le32(15 + vendor);
  EXPECT_EQ(19 + vendor + text + 1, size[1]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header[1]) + 19 + vendor, 8), "comment=");
}

TEST(WebMDemuxerOpen, FailsOnWhatIsNotWebM) {
  const std::vector<unsigned char> webm = vptest::ReadFile(vptest::FixturePath("vp8-vorbis.webm"));
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"text", vptest::ReadFile(vptest::FixturePath("not-webm.webm"))},
      {"matroska doctype", vptest::ReadFile(vptest::FixturePath("matroska.mkv"))},
      {"empty", {}},
      {"cut inside the header", std::vector<unsigned char>(webm.begin(), webm.begin() + 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMemoryStream stream(c.bytes.data(), c.bytes.data() + c.bytes.size());
    WebMDemuxer demuxer(&stream);
    EXPECT_FALSE(demuxer.Open());
    KivPtr<WebMBlock> block;
    EXPECT_EQ(demuxer.ReadBlock(&block), Result::Error);
  }
}

// Block order, times and sizes against ffprobe's packets of the same file;
// laces are ffprobe packets of their own.
TEST(WebMDemuxerRead, BlocksMatchFfprobePackets) {
  for (const char* name : {"vp8-vorbis", "vp9-alpha-vorbis", "video-only", "audio-only", "two-audio",
                           "vorbis-laced", "no-cues", "live", "vp8-opus"}) {
    SCOPED_TRACE(name);
    OpenFile f(vptest::FixturePath(std::string(name) + ".webm"));
    ASSERT_TRUE(f.demuxer.Open());
    Result end;
    const std::vector<BlockSummary> blocks = ReadAll(f.demuxer, &end);
    EXPECT_EQ(end, Result::EndOfData);
    std::map<uint32_t, std::vector<std::pair<int64_t, uint32_t>>> ours;
    for (const BlockSummary& b : blocks) {
      for (size_t i = 0; i < b.laces.size(); ++i) ours[b.track].push_back({i == 0 ? b.timeNs : -1, b.laces[i]});
    }
    auto reference = ReadPackets(name);
    // ffprobe moves Opus packets earlier by the track's CodecDelay (7 ms for
    // libopus); the container's own times are what we give.
    if (std::string(name) == "vp8-opus")
      for (auto& packet : reference[1]) packet.first += 7000000;
    ASSERT_EQ(ours.size(), reference.size());
    for (const auto& [track, packets] : reference) {
      ASSERT_EQ(ours[track].size(), packets.size()) << "track " << track;
      for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(ours[track][i].second, packets[i].second) << "track " << track << " packet " << i;
        // ffprobe interpolates the times of laces after the first.
        if (ours[track][i].first != -1) {
          EXPECT_EQ(ours[track][i].first, packets[i].first) << "track " << track << " packet " << i;
        }
      }
    }
  }
}

TEST(WebMDemuxerRead, LacedBlocksCarryEveryLace) {
  OpenFile f(vptest::FixturePath("vorbis-laced.webm"));
  ASSERT_TRUE(f.demuxer.Open());
  KivPtr<WebMBlock> block;
  ASSERT_EQ(f.demuxer.ReadBlock(&block), Result::Block);
  ASSERT_GT(block->LaceCount(), 1);
  size_t total = 0;
  const unsigned char* expected = block->data.data();
  for (int32_t i = 0; i < block->LaceCount(); ++i) {
    const unsigned char* bytes;
    uint32_t size;
    ASSERT_TRUE(block->GetLace(i, &bytes, &size));
    EXPECT_EQ(bytes, expected);  // back to back
    expected += size;
    total += size;
  }
  EXPECT_EQ(total, block->data.size());
  const unsigned char* bytes = nullptr;
  uint32_t size = 7;
  EXPECT_FALSE(block->GetLace(block->LaceCount(), &bytes, &size));
  EXPECT_EQ(size, 7u);
}

// Every video block of the alpha fixture carries an alpha picture, itself a
// VP9 frame (frame marker 0b10), and the first one is a key frame.
TEST(WebMDemuxerRead, AlphaPicturesRideInBlockAdditional) {
  OpenFile f(vptest::FixturePath("vp9-alpha-vorbis.webm"));
  ASSERT_TRUE(f.demuxer.Open());
  const std::vector<BlockSummary> blocks = ReadAll(f.demuxer);
  int video = 0;
  for (const BlockSummary& b : blocks) {
    if (b.track != 0) {
      EXPECT_FALSE(b.hasAdditional);
      continue;
    }
    ++video;
    EXPECT_TRUE(b.hasAdditional);
    EXPECT_GT(b.additional, 0u);
  }
  EXPECT_EQ(video, 15);
  OpenFile again(vptest::FixturePath("vp9-alpha-vorbis.webm"));
  ASSERT_TRUE(again.demuxer.Open());
  KivPtr<WebMBlock> block;
  do {
    ASSERT_EQ(again.demuxer.ReadBlock(&block), Result::Block);
  } while (block->track != 0);
  ASSERT_TRUE(block->hasAdditional);
  EXPECT_EQ(block->additional[0] >> 6, 2);       // frame marker
  EXPECT_EQ((block->additional[0] >> 2) & 1, 0);  // show_existing_frame = 0 ... key frame bit follows
}

TEST(WebMDemuxerRead, TruncatedEndsAndCorruptFails) {
  OpenFile truncated(vptest::FixturePath("truncated.webm"));
  ASSERT_TRUE(truncated.demuxer.Open());
  Result end;
  EXPECT_FALSE(ReadAll(truncated.demuxer, &end).empty());
  EXPECT_EQ(end, Result::EndOfData);

  OpenFile corrupted(vptest::FixturePath("corrupted.webm"));
  ASSERT_TRUE(corrupted.demuxer.Open());
  EXPECT_FALSE(ReadAll(corrupted.demuxer, &end).empty());
  EXPECT_EQ(end, Result::Error);
  KivPtr<WebMBlock> block;
  EXPECT_EQ(corrupted.demuxer.ReadBlock(&block), Result::Error);  // and stays so
}

// A short read ends the data for that ReadBlock, but nothing is lost: calling
// again resumes where it stopped, and a stream that trickles one byte at a
// time yields exactly the blocks of a normal read.
// Files made in memory (WebMBuilder.h) and read whole.
struct BuiltFile {
  explicit BuiltFile(std::vector<unsigned char> file)
      : bytes(std::move(file)), stream(bytes.data(), bytes.data() + bytes.size()), demuxer(&stream) {}
  std::vector<unsigned char> bytes;
  TestMemoryStream stream;
  WebMDemuxer demuxer;
};

// An empty frame (ffprobe and mkvinfo read such files) is no damage: it is
// left out and counted, and the rest of the file reads on.
TEST(WebMDemuxerRead, EmptyFramesAreSkippedAndCounted) {
  namespace wb = vptest::webm_builder;
  const wb::Bytes frame(10, 0x11);
  // Xiph lacing of three laces: 10 bytes, none, 10 bytes.
  wb::Bytes laced = {0x81, 0x00, 0x21, 0x82, 0x02, 10, 0};
  laced.insert(laced.end(), 20, 0x22);
  const struct {
    const char* name;
    wb::Bytes cluster;
    std::vector<BlockSummary> blocks;
    uint32_t skipped;
  } cases[] = {
      {"empty SimpleBlock",
       wb::Concat({wb::SimpleBlock(0, frame), wb::SimpleBlock(33, {}), wb::SimpleBlock(66, frame)}),
       {{0, 0, {10}, 0, false}, {0, 66000000, {10}, 0, false}},
       1},
      {"empty Block in a group with additions",
       wb::Concat({wb::SimpleBlock(0, frame), wb::BlockGroup(33, {}, wb::BlockMore({1, 2, 3}, 3)),
                   wb::SimpleBlock(66, frame)}),
       {{0, 0, {10}, 0, false}, {0, 66000000, {10}, 0, false}},
       1},
      {"two empty blocks in a row", wb::Concat({wb::SimpleBlock(0, {}), wb::SimpleBlock(33, {}), wb::SimpleBlock(66, frame)}),
       {{0, 66000000, {10}, 0, false}},
       2},
      {"an empty lace", wb::Concat({wb::SimpleBlock(0, frame), wb::Element(0xA3, laced)}),
       {{0, 0, {10}, 0, false}, {0, 33000000, {10, 10}, 0, false}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltFile f(wb::File(wb::Cluster(0, c.cluster)));
    ASSERT_TRUE(f.demuxer.Open());
    Result end;
    EXPECT_EQ(ReadAll(f.demuxer, &end), c.blocks);
    EXPECT_EQ(end, Result::EndOfData);
    EXPECT_EQ(f.demuxer.GetSkippedEmptyFrames(), c.skipped);
  }
}

// A BlockAdditional that declares 63 MiB in a file of 1.4 KB, with every
// element around it declaring room for it: the memory for its data grows
// only with the bytes read (the block ends with the data, unfinished), and
// none is taken outside the tracker.
TEST(WebMDemuxerRead, ElementDataGrowsOnlyWithTheBytesRead) {
  namespace wb = vptest::webm_builder;
  const uint64_t claimed = 63u << 20;
  const wb::Bytes frame(10, 0x11), alpha(1000, 0x07);
  const uint64_t extra = claimed - alpha.size();
  // Every enclosing size includes the bytes the data claims beyond the file.
  const wb::Bytes data = wb::Element(0xA5, alpha, claimed);
  const wb::Bytes moreBody = wb::Concat({wb::Uint(0xEE, 1), data});
  const wb::Bytes more = wb::Element(0xA6, moreBody, moreBody.size() + extra);
  const wb::Bytes additions = wb::Element(0x75A1, more, more.size() + extra);
  const wb::Bytes block = wb::Element(0xA1, wb::BlockBody(33, 0x00, frame));
  const wb::Bytes group = wb::Element(0xA0, wb::Concat({block, additions}), block.size() + additions.size() + extra);
  const wb::Bytes children = wb::Concat({wb::SimpleBlock(0, frame), group});
  for (const bool clusterSizeKnown : {false, true}) {
    SCOPED_TRACE(clusterSizeKnown ? "cluster of known size" : "cluster of unknown size");
    const uint64_t clusterBody = wb::Uint(0xE7, 0).size() + children.size();
    const wb::Bytes cluster = wb::Cluster(0, children, clusterSizeKnown ? clusterBody + extra : wb::kUnknownSize);
    BuiltFile f(wb::File(cluster));
    ASSERT_LT(f.bytes.size(), 2000u);
    quill::host::ResetTrackedPeak();
    const uint64_t trackedBefore = quill::host::TrackedTotal().bytes;
    const std::optional<uint64_t> residentBefore = vptest::PeakResidentBytes();
    ASSERT_TRUE(f.demuxer.Open());
    Result end;
    EXPECT_EQ(ReadAll(f.demuxer, &end), (std::vector<BlockSummary>{{0, 0, {10}, 0, false}}));
    EXPECT_EQ(end, Result::EndOfData);
    EXPECT_LT(quill::host::TrackedPeakBytes() - trackedBefore, 64u << 10);
    // 63 MiB were reserved for the data outside the tracker before.
    if (residentBefore) { EXPECT_LT(*vptest::PeakResidentBytes() - *residentBefore, 16u << 20); }
  }
  // The same data within the file: all of it arrives.
  const wb::Bytes whole = wb::Concat(
      {wb::SimpleBlock(0, frame), wb::BlockGroup(33, frame, wb::BlockMore(alpha, alpha.size()))});
  BuiltFile f(wb::File(wb::Cluster(0, whole)));
  ASSERT_TRUE(f.demuxer.Open());
  EXPECT_EQ(ReadAll(f.demuxer), (std::vector<BlockSummary>{{0, 0, {10}, 0, false}, {0, 33000000, {10}, 1000, true}}));
}

// Elements libwebm keeps whole (here a CodecPrivate) may not claim more than
// the stream holds, nor more than their parent.
TEST(WebMDemuxerOpen, HeaderElementsClaimingMoreThanTheFileAreRefused) {
  namespace wb = vptest::webm_builder;
  const uint64_t claimed = 15u << 20;
  for (const bool withinParent : {true, false}) {
    SCOPED_TRACE(withinParent ? "the parents declare room for it" : "the parents are smaller");
    // 16 bytes of a CodecPrivate claiming 15 MiB.
    const wb::Bytes priv = wb::Element(0x63A2, wb::Bytes(16, 0x33), claimed);
    const wb::Bytes out = wb::File(wb::Cluster(0, wb::SimpleBlock(0, wb::Bytes(10, 0x11))),
                                   wb::Tracks(priv, withinParent ? claimed - 16 : 0));
    BuiltFile f(out);
    const std::optional<uint64_t> residentBefore = vptest::PeakResidentBytes();
    EXPECT_FALSE(f.demuxer.Open());
    if (residentBefore) { EXPECT_LT(*vptest::PeakResidentBytes() - *residentBefore, 8u << 20); }
  }
}

// A file with empty frames (left out) and alpha data (read as it arrives),
// made in memory.
std::vector<unsigned char> EmptyFramesAndAlpha() {
  namespace wb = vptest::webm_builder;
  const wb::Bytes frame(10, 0x11), alpha(300, 0x07);
  return wb::File(wb::Cluster(0, wb::Concat({wb::SimpleBlock(0, frame), wb::SimpleBlock(33, {}),
                                             wb::BlockGroup(66, frame, wb::BlockMore(alpha, alpha.size())),
                                             wb::BlockGroup(99, {}, wb::BlockMore(alpha, alpha.size())),
                                             wb::SimpleBlock(132, frame)})));
}

TEST(WebMDemuxerRead, ShortReadsEndTheDataAndReadingResumes) {
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    int minimumEnds;
  } cases[] = {
      {"vp9-alpha-vorbis.webm", vptest::ReadFile(vptest::FixturePath("vp9-alpha-vorbis.webm")), 100},
      {"empty frames and alpha data", EmptyFramesAndAlpha(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMemoryStream whole(c.bytes.data(), c.bytes.data() + c.bytes.size());
    WebMDemuxer reference(&whole);
    ASSERT_TRUE(reference.Open());
    const std::vector<BlockSummary> expected = ReadAll(reference);

    vptest::TricklingStream stream(c.bytes.data(), c.bytes.data() + c.bytes.size());
    WebMDemuxer demuxer(&stream);
    ASSERT_TRUE(demuxer.Open());
    stream.Limit(1);
    std::vector<BlockSummary> blocks;
    int ends = 0;
    int32_t lastEnd = -1;
    for (;;) {
      KivPtr<WebMBlock> block;
      const Result r = demuxer.ReadBlock(&block);
      ASSERT_NE(r, Result::Error);
      if (r == Result::Block) {
        blocks.push_back(Summarise(*block));
        continue;
      }
      ++ends;
      if (stream.Tell() == lastEnd) break;  // no progress: the real end
      lastEnd = stream.Tell();
    }
    EXPECT_GT(ends, c.minimumEnds);
    EXPECT_EQ(blocks, expected);
    EXPECT_EQ(demuxer.GetSkippedEmptyFrames(), reference.GetSkippedEmptyFrames());
  }
}

// Inputs whose last element header reaches past the element it lies in, cut
// off by the end of the file: libwebm may not be fed there again (it asserts,
// taking the host down), so the read ends in an error and stays there,
// whether the stream hands out everything or a few bytes a read.
TEST(WebMDemuxerRead, AHeaderPastItsParentIsAReadErrorAtAnyReadSize) {
  for (const char* name : {"fuzz/demuxer-libwebm-assert-cuepoint-eof.webm",
                           "fuzz/demuxer-libwebm-assert-blockgroup-trickle.webm"}) {
    const std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath(name));
    for (const int32_t chunk : {0, 1, 2, 3, 7, 25}) {
      SCOPED_TRACE(std::string(name) + ", reads of at most " + std::to_string(chunk));
      vptest::TricklingStream stream(bytes.data(), bytes.data() + bytes.size());
      WebMDemuxer demuxer(&stream);
      ASSERT_TRUE(demuxer.Open());
      stream.Limit(chunk);
      Result r = Result::Block;
      for (int calls = 0; r != Result::Error && calls < 1000; ++calls) {
        KivPtr<WebMBlock> block;
        r = demuxer.ReadBlock(&block);
      }
      EXPECT_EQ(r, Result::Error);
      KivPtr<WebMBlock> block;
      EXPECT_EQ(demuxer.ReadBlock(&block), Result::Error);
    }
  }
}

// At the end of a stream cut inside a cluster the data ends; calls after that
// read nothing more (there is nothing to feed the parser) until a seek.
TEST(WebMDemuxerRead, AtTheStreamsEndReadingWaitsForASeek) {
  OpenFile truncated(vptest::FixturePath("truncated.webm"));
  ASSERT_TRUE(truncated.demuxer.Open());
  const std::vector<BlockSummary> first = ReadAll(truncated.demuxer);
  KivPtr<WebMBlock> block;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(truncated.demuxer.ReadBlock(&block), Result::EndOfData);
  ASSERT_TRUE(truncated.demuxer.SeekTrack(0, 0));
  Result end;
  EXPECT_EQ(ReadAll(truncated.demuxer, &end), first);
  EXPECT_EQ(end, Result::EndOfData);
}

// Positions at the cluster of the cue point (or, without Cues, the last
// cluster) at or before the target.
TEST(WebMDemuxerSeek, LandsAtOrBeforeTheTarget) {
  const struct {
    const char* file;
    uint32_t track;
    int64_t targetNs;
    int64_t firstBlockNs;
  } cases[] = {
      {"vp8-vorbis.webm", 0, 1000000000, 666000000},  // Cues after the clusters, found through the SeekHead
      {"vp8-vorbis.webm", 0, 1500000000, 1316000000},
      {"vp8-vorbis.webm", 0, 0, 0},
      {"vp8-vorbis.webm", 0, 50000000000, 1316000000},  // past the end: the last cue point
      {"audio-only.webm", 0, 1000000000, 0},            // audio cues
      {"no-cues.webm", 0, 1000000000, 990000000},       // no Cues: by cluster
      {"no-cues.webm", 0, 1650000000, 1640000000},
      {"no-cues.webm", 0, 300000000, 0},
      {"live.webm", 0, 1000000000, 666000000},          // no Cues, no sizes, no duration
      {"live.webm", 0, 99000000000, 1316000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.targetNs));
    OpenFile f(vptest::FixturePath(c.file));
    ASSERT_TRUE(f.demuxer.Open());
    KivPtr<WebMBlock> block;
    ASSERT_EQ(f.demuxer.ReadBlock(&block), Result::Block);
    ASSERT_TRUE(f.demuxer.SeekTrack(c.track, c.targetNs));
    ASSERT_EQ(f.demuxer.ReadBlock(&block), Result::Block);
    EXPECT_EQ(block->timeNs, c.firstBlockNs);
  }
}

// After reading to the end, seeking back works (the stream position at the
// very end cannot be seeked to, nor is it needed), and seeking a file without
// Cues far ahead scans the clusters it has not met yet.
TEST(WebMDemuxerSeek, AfterTheEndAndAheadOfReading) {
  OpenFile f(vptest::FixturePath("no-cues.webm"));
  ASSERT_TRUE(f.demuxer.Open());
  ASSERT_TRUE(f.demuxer.SeekTrack(0, 1900000000));  // only the first cluster is known
  KivPtr<WebMBlock> block;
  ASSERT_EQ(f.demuxer.ReadBlock(&block), Result::Block);
  EXPECT_EQ(block->timeNs, 1640000000);
  ReadAll(f.demuxer);
  ASSERT_TRUE(f.demuxer.SeekTrack(0, 0));
  const std::vector<BlockSummary> again = ReadAll(f.demuxer);
  OpenFile fresh(vptest::FixturePath("no-cues.webm"));
  ASSERT_TRUE(fresh.demuxer.Open());
  EXPECT_EQ(again, ReadAll(fresh.demuxer));
}

// --- nestegg's own listings of its test files ---

std::string Sha1Hex(const unsigned char* data, size_t size) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<unsigned char> m(data, data + size);
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<unsigned char>(bits >> (i * 8)));
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(m[off + 4 * i]) << 24) | (uint32_t(m[off + 4 * i + 1]) << 16) | (uint32_t(m[off + 4 * i + 2]) << 8) |
             m[off + 4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  char out[41];
  for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return out;
}

std::vector<std::string> Tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  std::string t;
  while (in >> t) tokens.push_back(t);
  return tokens;
}

bool IsSha1(const std::string& t) { return t.size() == 40 && t.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(WebMDemuxerCorpus, AgreesWithNesteggListings) {
  const std::string dir = vptest::CorpusPath("nestegg");
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".webm.ok") == 0) names.push_back(n.substr(0, n.size() - 3));
  }
  closedir(d);
  ASSERT_GE(names.size(), 14u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    OpenFile f(dir + "/" + name);
    std::ifstream listing(dir + "/" + name + ".ok");
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(listing, line);) lines.push_back(Tokens(line));
    // Where we differ: bug1592193 has the document type "matroska", which
    // is not WebM; bug1200148 ends inside its audio track entry, which nestegg
    // lists as a half-read track. Both are unreadable headers here.
    if (name == "bug1592193.webm" || name == "bug1200148.webm") {
      EXPECT_FALSE(f.demuxer.Open());
      continue;
    }
    ASSERT_TRUE(f.demuxer.Open());
    size_t at = 0;
    const auto& head = lines[at++];
    ASSERT_EQ(head.size(), 4u);
    const uint32_t trackCount = static_cast<uint32_t>(std::stoul(head[0]));
    ASSERT_EQ(f.demuxer.GetTrackCount(), trackCount);
    int64_t duration = 0;
    f.demuxer.GetDuration(&duration);
    EXPECT_EQ(duration, std::stoll(head[1]));
    for (uint32_t t = 0; t < trackCount; ++t) {
      const auto& track = lines[at++];
      // Text tracks are ours alone: nestegg lists them as of unknown type
      // and codec.
      const bool text = f.demuxer.GetTrackType(t) == WebMDemuxer::TrackType::Text;
      const int64_t unknown = static_cast<int64_t>(WebMDemuxer::TrackType::Unknown);
      EXPECT_EQ(text ? unknown : static_cast<int64_t>(f.demuxer.GetTrackType(t)), std::stoll(track[0])) << "track " << t;
      EXPECT_EQ(text ? unknown : static_cast<int64_t>(f.demuxer.GetTrackCodec(t)), std::stoll(track[1])) << "track " << t;
      const uint32_t dataCount = static_cast<uint32_t>(std::stoul(track[2]));
      uint32_t count = 0;
      if (!f.demuxer.GetCodecDataCount(t, &count)) count = 0;
      EXPECT_EQ(count, dataCount) << "track " << t;
      for (uint32_t i = 0; i < dataCount; ++i) {
        const auto& item = lines[at++];
        const unsigned char* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(f.demuxer.GetCodecData(t, i, &data, &size));
        EXPECT_EQ(Sha1Hex(data, size), item[0]);
        EXPECT_EQ(size, std::stoul(item[1]));
      }
      const auto& params = lines[at++];
      if (f.demuxer.GetTrackType(t) == Type::Video) {
        WebMDemuxer::VideoParams v;
        ASSERT_TRUE(f.demuxer.GetVideoParams(t, &v));
        EXPECT_EQ(v.width, std::stoul(params[1]));
        EXPECT_EQ(v.height, std::stoul(params[2]));
        EXPECT_EQ(v.alphaMode, std::stoul(params[9]));
      } else if (f.demuxer.GetTrackType(t) == Type::Audio) {
        WebMDemuxer::AudioParams a;
        ASSERT_TRUE(f.demuxer.GetAudioParams(t, &a));
        EXPECT_EQ(a.rate, std::stod(params[0]));
        EXPECT_EQ(a.channels, std::stoul(params[1]));
        EXPECT_EQ(a.depth, std::stoul(params[2]));
      }
    }
    // Blocks: every line with at least 7 tokens, up to the cue points.
    std::vector<std::vector<std::string>> blockLines;
    for (; at < lines.size(); ++at)
      if (lines[at].size() >= 7) blockLines.push_back(lines[at]);
    size_t index = 0;
    for (;; ++index) {
      KivPtr<WebMBlock> block;
      const Result r = f.demuxer.ReadBlock(&block);
      if (r != Result::Block) break;
      ASSERT_LT(index, blockLines.size()) << "more blocks than nestegg read";
      const auto& line = blockLines[index];
      SCOPED_TRACE("block " + std::to_string(index));
      EXPECT_EQ(block->track, std::stoul(line[0]));
      EXPECT_EQ(block->timeNs, std::stoll(line[2]));
      const size_t laces = std::stoul(line[3]);
      ASSERT_EQ(static_cast<size_t>(block->LaceCount()), laces);
      ASSERT_GE(line.size(), 5 + 2 * laces);
      const size_t lacesAt = line.size() - 2 * laces;
      for (size_t i = 0; i < laces; ++i) {
        const unsigned char* bytes;
        uint32_t size;
        ASSERT_TRUE(block->GetLace(static_cast<int32_t>(i), &bytes, &size));
        EXPECT_EQ(size, std::stoul(line[lacesAt + 2 * i + 1]));
        EXPECT_EQ(Sha1Hex(bytes, size), line[lacesAt + 2 * i]);
      }
      // Between the fixed fields and the laces: optional numbers, the
      // BlockAdditional's sha1 and size, and for encrypted blocks the IV's.
      std::vector<size_t> hashes;
      for (size_t i = 5; i + 1 < lacesAt; ++i)
        if (IsSha1(line[i])) hashes.push_back(i);
      const bool encrypted = line[4] == "2" || line[4] == "4";
      const size_t additions = hashes.size() - (encrypted && !hashes.empty() ? 1 : 0);
      ASSERT_LE(additions, 1u);
      EXPECT_EQ(block->hasAdditional, additions == 1);
      if (additions == 1) {
        EXPECT_EQ(Sha1Hex(block->additional.data(), block->additional.size()), line[hashes[0]]);
        EXPECT_EQ(block->additional.size(), std::stoul(line[hashes[0] + 1]));
      }
    }
    EXPECT_EQ(index, blockLines.size()) << "nestegg read more blocks";
  }
}

}  // namespace

// An Opus track's timing as the container states it: CodecDelay and
// SeekPreRoll of the track, DiscardPadding of the blocks that have one
// (0 everywhere else, and for tracks that declare none).
TEST(WebMDemuxerOpen, OpusTrackTimingAndDiscardPadding) {
  struct Case {
    std::string path;
    int64_t codecDelayNs, seekPreRollNs;
    std::map<int64_t, int64_t> padding;  // block time -> DiscardPadding
  };
  const Case cases[] = {
      {vptest::FixturePath("vp8-opus.webm"), 6500000, 80000000, {{1001000000, 13500000}}},
      {vptest::CorpusPath("bakape/with_sound_vp9.webm"), 6500000, 80000000, {{2021000000, 16166667}}},
      {vptest::CorpusPath("rust-av/bbb-vp9-opus.webm"), 6500000, 0, {}},
      {vptest::CorpusPath("ts-ebml/chrome57.webm"), 0, 0, {}},
      {vptest::FixturePath("vp8-vorbis.webm"), 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OpenFile f(c.path);
    ASSERT_TRUE(f.demuxer.Open());
    uint32_t audioTrack = 0;
    while (f.demuxer.GetTrackType(audioTrack) != Type::Audio) ASSERT_LT(++audioTrack, f.demuxer.GetTrackCount());
    WebMDemuxer::AudioParams audio;
    ASSERT_TRUE(f.demuxer.GetAudioParams(audioTrack, &audio));
    EXPECT_EQ(audio.codecDelayNs, c.codecDelayNs);
    EXPECT_EQ(audio.seekPreRollNs, c.seekPreRollNs);
    std::map<int64_t, int64_t> padding;
    KivPtr<WebMBlock> block;
    while (f.demuxer.ReadBlock(&block) == Result::Block)
      if (block->discardPaddingNs != 0) padding[block->timeNs] = block->discardPaddingNs;
    EXPECT_EQ(padding, c.padding);
  }
}
