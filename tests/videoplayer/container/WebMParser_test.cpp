#include "container/WebMParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/IVideoContainerParser.h"
#include "HostScopes.h"
#include "Printers.h"
#include "ShapedStreams.h"
#include "container/TestMemoryStream.h"
#include "TestUtil.h"
#include "WebMBuilder.h"
#include "playback/VideoController.h"
#include "container/WebMDemuxer.h"

namespace {

struct Seen {
  bool flush;
  int64_t timeNs;
  bool preroll;
  bool operator==(const Seen& o) const { return flush == o.flush && timeNs == o.timeNs && preroll == o.preroll; }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << (s.flush ? "flush marker" : "frame") << " at " << s.timeNs << " ns" << (s.preroll ? ", preroll" : "")
      << "}";
}

// A parser on a file held in memory.
struct Playback {
  Playback(const std::string& path, uint32_t streams = 3, int32_t audioIndex = 0, bool looped = false)
      : Playback(vptest::ReadFile(path), streams, audioIndex, looped) {}
  Playback(std::vector<unsigned char> file, uint32_t streams = 3, int32_t audioIndex = 0, bool looped = false)
      : bytes(std::move(file)), stream(bytes.data(), bytes.data() + bytes.size()) {
    parser.reset(CreateVideoContainerParser(&stream, streams, audioIndex, looped));
  }
  bool WaitParsed() {
    return vptest::WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }) &&
           parser->IsMetadataParsed();
  }
  // Waits until the reader has finished both queues (the end of the data).
  bool WaitFinished() {
    return vptest::WaitUntil([&] {
      return (!parser->GetVideoQueue() || parser->GetVideoQueue()->IsFinished()) &&
             (!parser->GetAudioQueue() || parser->GetAudioQueue()->IsFinished());
    });
  }
  std::vector<unsigned char> bytes;
  TestMemoryStream stream;
  KivPtr<IVideoContainerParser> parser;
};

// The next frame the reader queues, or nullptr at the end of the data. The
// test is the queue's only consumer, so once a frame is queued Pop cannot
// block; a reader that stalls fails the test here instead of hanging it.
template <class Queue>
KivPtr<IEncodedFrame> PopWithin(Queue* queue) {
  if (!vptest::WaitUntil([&] { return queue->Size() > 0 || queue->IsFinished(); })) {
    ADD_FAILURE() << "the reader queued no frame and no end within 10 s (" << queue->PopCount() << " popped)";
    return nullptr;
  }
  return queue->Pop();
}

template <class Queue>
std::vector<Seen> DrainFinished(Queue* queue) {
  std::vector<Seen> seen;
  while (KivPtr<IEncodedFrame> frame = PopWithin(queue))
    seen.push_back({frame->IsFlushMarker(), frame->GetTimestamp(), frame->IsPreroll()});
  return seen;
}

// The demuxer's own reading order after a seek: what the reader must queue.
std::vector<WebMBlock> ReadAfterSeek(const std::string& path, uint32_t track, int64_t targetNs) {
  std::vector<unsigned char> bytes = vptest::ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  WebMDemuxer demuxer(&stream);
  std::vector<WebMBlock> blocks;
  if (!demuxer.Open() || !demuxer.SeekTrack(track, targetNs)) return blocks;
  KivPtr<WebMBlock> block;
  while (demuxer.ReadBlock(&block) == WebMDemuxer::ReadResult::Block) blocks.push_back(*block);
  return blocks;
}

TEST(WebMParserMetadata, TrackSelectionAndRecords) {
  const struct {
    const char* file;
    uint32_t streams;
    int32_t audioIndex;
    VideoCodec video;
    AudioCodec audio;
    uint32_t channels, rate;
    bool videoQueue, audioQueue;
  } cases[] = {
      {"vp8-vorbis.webm", 3, 0, VideoCodec::VP8, AudioCodec::Vorbis, 2, 44100, true, true},
      {"vp8-vorbis.webm", 2, 0, VideoCodec::VP8, AudioCodec::Vorbis, 2, 44100, true, false},  // no sink: no audio queue
      {"two-audio.webm", 3, 0, VideoCodec::VP8, AudioCodec::Vorbis, 2, 44100, true, true},
      {"two-audio.webm", 3, 1, VideoCodec::VP8, AudioCodec::Vorbis, 1, 22050, true, true},
      {"two-audio.webm", 3, -1, VideoCodec::VP8, AudioCodec::Vorbis, 2, 44100, true, true},
      {"two-audio.webm", 3, 2, VideoCodec::VP8, AudioCodec::Vorbis, 2, 44100, true, true},  // past the last: the first
      {"audio-only.webm", 3, 1, VideoCodec::None, AudioCodec::Vorbis, 1, 22050, false, true},
      {"video-only.webm", 3, 0, VideoCodec::VP8, AudioCodec::None, 0, 0, true, false},
      {"vp8-opus.webm", 3, 0, VideoCodec::VP8, AudioCodec::Opus, 2, 48000, true, true},
      {"vp9-alpha-vorbis.webm", 3, 0, VideoCodec::VP9, AudioCodec::Vorbis, 1, 48000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " streams " + std::to_string(c.streams) + " index " + std::to_string(c.audioIndex));
    Playback p(vptest::FixturePath(c.file), c.streams, c.audioIndex);
    ASSERT_TRUE(p.WaitParsed());
    const VideoMetadata& video = *p.parser->GetVideoMetadata();
    const AudioMetadata& audio = *p.parser->GetAudioMetadata();
    EXPECT_EQ(video.codec, c.video);
    EXPECT_EQ(video.width, c.video == VideoCodec::None ? 0u : 64u);
    EXPECT_EQ(video.hasAlpha, c.video == VideoCodec::VP9);
    EXPECT_EQ(audio.codec, c.audio);
    EXPECT_EQ(audio.channels, c.channels);
    EXPECT_EQ(audio.sampleRate, c.rate);
    EXPECT_EQ(audio.codecData[0].size, c.audio == AudioCodec::Vorbis ? 30u : c.channels ? 19u : 0u);
    EXPECT_EQ(audio.codecDelayNs, c.audio == AudioCodec::Opus ? 6500000 : 0);
    EXPECT_EQ(audio.seekPreRollNs, c.audio == AudioCodec::Opus ? 80000000 : 0);
    EXPECT_EQ(p.parser->GetVideoQueue() != nullptr, c.videoQueue);
    EXPECT_EQ(p.parser->GetAudioQueue() != nullptr, c.audioQueue);
    EXPECT_EQ(p.parser->GetError(), 0);
  }
}

TEST(WebMParserErrors, UnreadableAndCorrupt) {
  for (const char* file : {"not-webm.webm", "matroska.mkv"}) {
    SCOPED_TRACE(file);
    Playback p(vptest::FixturePath(file));
    EXPECT_TRUE(vptest::WaitUntil([&] { return p.parser->GetError() == 1; }));
    EXPECT_FALSE(p.parser->IsMetadataParsed());
    EXPECT_EQ(p.parser->GetVideoQueue(), nullptr);
  }
  Playback corrupt(vptest::FixturePath("corrupted.webm"));
  ASSERT_TRUE(corrupt.WaitParsed());
  ASSERT_TRUE(corrupt.WaitFinished());  // consumers play what was read
  EXPECT_EQ(corrupt.parser->GetError(), 2);
  EXPECT_FALSE(DrainFinished(corrupt.parser->GetVideoQueue()).empty());
}

// Empty frames (which ffprobe and mkvinfo read) are no damage: the frames
// around them are queued and the stream ends without an error.
TEST(WebMParserFrames, EmptyFramesAreLeftOutAndTheRestIsQueued) {
  namespace wb = vptest::webm_builder;
  const wb::Bytes frame(10, 0x11);
  Playback p(wb::File(wb::Cluster(0, wb::Concat({wb::SimpleBlock(0, frame), wb::SimpleBlock(33, {}),
                                                  wb::SimpleBlock(66, frame),
                                                  wb::BlockGroup(99, {}, wb::BlockMore({1, 2}, 2)),
                                                  wb::SimpleBlock(132, frame)}))),
             ParserStreams_Video);
  ASSERT_TRUE(p.WaitParsed());
  ASSERT_TRUE(p.WaitFinished());
  EXPECT_EQ(p.parser->GetError(), 0);
  EXPECT_EQ(DrainFinished(p.parser->GetVideoQueue()),
            (std::vector<Seen>{{false, 0, false}, {false, 66000000, false}, {false, 132000000, false}}));
}

// Laces, additional data and flush markers as the decoders see them.
TEST(WebMParserFrames, LacesAlphaAndMarkers) {
  Playback laced(vptest::FixturePath("vorbis-laced.webm"));
  ASSERT_TRUE(laced.WaitParsed());
  KivPtr<IEncodedFrame> frame = laced.parser->GetAudioQueue()->Pop();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->GetFrameCount(), 8);
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(frame->GetFrame(i, &data, &size));
    EXPECT_GT(size, 0u);
  }
  EXPECT_FALSE(frame->GetFrame(8, &data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(frame->GetAdditionalData(&data, &size));
  EXPECT_EQ(data, nullptr);

  Playback alpha(vptest::FixturePath("vp9-alpha-vorbis.webm"));
  ASSERT_TRUE(alpha.WaitParsed());
  frame = alpha.parser->GetVideoQueue()->Pop();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->GetAdditionalData(&data, &size));
  EXPECT_NE(data, nullptr);
  EXPECT_GT(size, 0u);
  alpha.parser->Seek(0);
  KivPtr<IEncodedFrame> marker;
  ASSERT_TRUE(vptest::WaitUntil([&] {
    marker = alpha.parser->GetVideoQueue()->Pop();
    return marker && marker->IsFlushMarker();
  }));
  EXPECT_EQ(marker->GetFrameCount(), 0);
  EXPECT_EQ(marker->GetTimestamp(), 0);
  EXPECT_FALSE(marker->IsPreroll());
  data = reinterpret_cast<const unsigned char*>(&size);
  EXPECT_FALSE(marker->GetFrame(0, &data, &size));
  EXPECT_EQ(data, reinterpret_cast<const unsigned char*>(&size));  // untouched
}

// A seek between cue points: each queue starts with a flush marker carrying
// the time of the first block read, blocks before the target are preroll,
// and after the first block at or past the target nothing is, not even a
// block of the other track with an earlier time.
TEST(WebMParserSeek, BetweenCuesAndWithoutCues) {
  for (const char* file : {"vp8-vorbis.webm", "no-cues.webm", "live.webm", "av1/av1-no-cues.webm"}) {
    SCOPED_TRACE(file);
    const int64_t target = 1000000000;
    const std::vector<WebMBlock> order = ReadAfterSeek(vptest::FixturePath(file), 0, target);
    ASSERT_FALSE(order.empty());
    ASSERT_LT(order.front().timeNs, target);
    std::vector<Seen> video{{true, order.front().timeNs, false}}, audio = video;
    bool prerolling = true;
    for (const WebMBlock& block : order) {
      if (block.timeNs >= target) prerolling = false;
      (block.track == 0 ? video : audio).push_back({false, block.timeNs, prerolling});
    }
    Playback p(vptest::FixturePath(file));
    ASSERT_TRUE(p.WaitParsed());
    ASSERT_TRUE(p.WaitFinished());
    p.parser->Seek(target);
    ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->GetVideoQueue()->Size() > 0; }));
    ASSERT_TRUE(p.WaitFinished());
    EXPECT_EQ(DrainFinished(p.parser->GetVideoQueue()), video);
    EXPECT_EQ(DrainFinished(p.parser->GetAudioQueue()), audio);
  }
}

// After the end of a non-looped file the reader idles; a seek brings it back
// and the downloaded media time goes back with it.
TEST(WebMParserSeek, AfterTheEndResumesReading) {
  Playback p(vptest::FixturePath("video-only.webm"));
  ASSERT_TRUE(p.WaitParsed());
  EXPECT_EQ(p.parser->GetDuration(), 1000000000);
  ASSERT_TRUE(p.WaitFinished());
  const std::vector<Seen> first = DrainFinished(p.parser->GetVideoQueue());
  ASSERT_EQ(first.size(), 15u);
  EXPECT_EQ(p.parser->GetDownloadedMediaTime(), first.back().timeNs);
  p.parser->Seek(0);
  ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->GetVideoQueue()->Size() > 0; }));
  ASSERT_TRUE(p.WaitFinished());
  std::vector<Seen> again = DrainFinished(p.parser->GetVideoQueue());
  ASSERT_EQ(again.size(), 16u);
  EXPECT_TRUE(again.front().flush);
  again.erase(again.begin());
  EXPECT_EQ(again, first);
}

// Once the parser is stopped a seek must not reopen the queues: their
// consumers would wait for ever for blocks no reader will push.
TEST(WebMParserSeek, AfterStopLeavesTheQueuesFinished) {
  Playback p(vptest::FixturePath("vp8-vorbis.webm"));
  ASSERT_TRUE(p.WaitParsed());
  p.parser->Stop();
  ASSERT_TRUE(p.WaitFinished());
  p.parser->Seek(0);
  EXPECT_TRUE(p.parser->GetVideoQueue()->IsFinished());
  EXPECT_TRUE(p.parser->GetAudioQueue()->IsFinished());
  DrainFinished(p.parser->GetVideoQueue());  // returns: nothing reopened them
  DrainFinished(p.parser->GetAudioQueue());
}

// Refuses every Seek once armed, and counts them.
class RefusingStream : public vptest::ShapedStream {
 public:
  using ShapedStream::ShapedStream;
  void Refuse() { m_refusing.store(true); }
  uint32_t Refused() const { return m_refused.load(); }
  int32_t Read(void* buffer, int32_t size) override { return m_inner.Read(buffer, size); }
  int32_t Seek(int32_t offset, int32_t origin) override {
    if (!m_refusing.load()) return m_inner.Seek(offset, origin);
    m_refused.fetch_add(1);
    return -1;
  }

 private:
  std::atomic<bool> m_refusing{false};
  std::atomic<uint32_t> m_refused{0};
};

// A seek nothing can serve still reaches every consumer as the seek's flush
// marker (carrying its number and target), and then as the end of the data:
// decoders that a seek has reopened must see an end again, or the player
// buffers for ever. A stream that keeps refusing to seek is tried a bounded
// number of times, with waits in between, never every millisecond for ever.
TEST(WebMParserSeek, ThatNothingServesEndsWithItsMarkers) {
  constexpr int64_t kTarget = 1000000000;
  struct Case {
    const char* name;
    std::string path;
    uint32_t streams;
    bool refuse;  // the stream refuses to seek; else the reader reads to its end first
  };
  const Case cases[] = {
      {"after a read error", vptest::FixturePath("corrupted.webm"), 3, false},
      {"no cue or cluster once all is read", vptest::CorpusPath("nestegg/bug1480003.webm"), 3, false},
      {"a stream that refuses to seek, mid-file", vptest::CorpusPath("bakape/start_black.webm"), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> bytes = vptest::ReadFile(c.path);
    RefusingStream stream(bytes.data(), bytes.data() + bytes.size());
    KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, c.streams, 0, false));
    ASSERT_TRUE(vptest::WaitUntil([&] { return parser->IsMetadataParsed(); }));
    EncodedVideoQueue* video = parser->GetVideoQueue();
    EncodedAudioQueue* audio = parser->GetAudioQueue();
    auto finished = [&] { return (!video || video->IsFinished()) && (!audio || audio->IsFinished()); };
    if (c.refuse) {
      ASSERT_TRUE(vptest::WaitUntil([&] { return video->Size() == WebMParser::kVideoQueueFrames; }));
      stream.Refuse();
    } else {
      ASSERT_TRUE(vptest::WaitUntil(finished));
    }
    const int32_t error = parser->GetError();
    parser->Seek(kTarget);
    // Finished alone is no sign: the queues were finished before the seek.
    // Its markers in them are.
    ASSERT_TRUE(vptest::WaitUntil(
        [&] { return finished() && (!video || video->Size() > 0) && (!audio || audio->Size() > 0); }));
    const std::vector<Seen> expected{{true, kTarget, false}};
    if (video) { EXPECT_EQ(DrainFinished(video), expected); }
    if (audio) { EXPECT_EQ(DrainFinished(audio), expected); }
    EXPECT_EQ(parser->GetError(), error);  // the seek adds no error of its own
    if (c.refuse) {
      const uint32_t refused = stream.Refused();
      EXPECT_LE(refused, 20 * WebMParser::kSeekTries);
      EXPECT_FALSE(vptest::WaitUntil([&] { return stream.Refused() > refused; }, std::chrono::milliseconds(100)));
    }
  }
}

// Seeks keep coming after the end: each is answered by markers of its own
// number, so a decoder can tell the latest seek's from an older one's.
TEST(WebMParserSeek, MarkersCarryTheNumberOfTheirSeek) {
  Playback p(vptest::FixturePath("video-only.webm"), 2);
  ASSERT_TRUE(p.WaitParsed());
  EncodedVideoQueue* queue = p.parser->GetVideoQueue();
  for (uint64_t seek = 1; seek <= 3; ++seek) {
    ASSERT_TRUE(p.WaitFinished());
    DrainFinished(queue);
    p.parser->Seek(0);
    KivPtr<IEncodedFrame> marker;
    ASSERT_TRUE(vptest::WaitUntil([&] { return queue->Size() > 0; }));
    marker = queue->Pop();
    ASSERT_TRUE(marker->IsFlushMarker());
    EXPECT_EQ(marker->GetSeekGeneration(), seek);
  }
}

// The blocks of a file in its own order, read front to back.
std::vector<WebMBlock> ReadAll(const std::vector<unsigned char>& bytes) {
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  WebMDemuxer demuxer(&stream);
  std::vector<WebMBlock> blocks;
  if (!demuxer.Open()) return blocks;
  KivPtr<WebMBlock> block;
  while (demuxer.ReadBlock(&block) == WebMDemuxer::ReadResult::Block) blocks.push_back(*block);
  return blocks;
}

// What a looped parser queues after the marker of its `seek`-th seek:
// `passes` runs, each the whole file in file order one duration later than
// the one before.
std::vector<Seen> LoopedRuns(const std::vector<WebMBlock>& file, int64_t duration, int passes) {
  std::vector<Seen> runs{{true, file.front().timeNs, false}};
  for (int pass = 0; pass < passes; ++pass)
    for (const WebMBlock& block : file) runs.push_back({false, block.timeNs + pass * duration, false});
  return runs;
}

// Pops until the marker of the `seek`-th seek (frames and markers queued
// before the reader took it on go), then `count` frames more.
std::vector<Seen> PopFromMarker(EncodedVideoQueue* queue, uint64_t seek, size_t count) {
  std::vector<Seen> seen;
  while (KivPtr<IEncodedFrame> frame = PopWithin(queue)) {
    if (seen.empty() && !(frame->IsFlushMarker() && frame->GetSeekGeneration() == seek)) continue;
    seen.push_back({frame->IsFlushMarker(), frame->GetTimestamp(), frame->IsPreroll()});
    if (seen.size() == count) break;
  }
  return seen;
}

// Looped: seeks in the first pass, here ten to the start while the reader
// waits for the rest of the file, keep every block once and in file order,
// so each run replays the file as it is, one duration later each time.
TEST(WebMParserLoop, SeeksInTheFirstPassKeepEachBlockOnceInFileOrder) {
  std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("video-only.webm"));
  const std::vector<WebMBlock> file = ReadAll(bytes);
  ASSERT_EQ(file.size(), 15u);
  vptest::GatedStream stream(bytes.data(), bytes.data() + bytes.size(), static_cast<int32_t>(bytes.size() / 2));
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 2, 0, true));
  ASSERT_TRUE(vptest::WaitUntil([&] { return parser->IsMetadataParsed(); }));
  EncodedVideoQueue* queue = parser->GetVideoQueue();
  ASSERT_TRUE(queue->Pop());  // the first block is in: the first pass has begun
  for (int i = 0; i < 10; ++i) parser->Seek(0);
  stream.Open();
  const int64_t d = parser->GetDuration();
  EXPECT_EQ(PopFromMarker(queue, 10, 1 + 3 * file.size()), LoopedRuns(file, d, 3));
  EXPECT_EQ(vptest::LiveBlocks("WebMDemuxer/block"), file.size());
  EXPECT_EQ(parser->GetDownloadedMediaTime(), file.back().timeNs);
}

// Looped: every block reports the end of its pass, and the first audio
// block of each pass after the first says that it begins one (no flush
// marker comes between passes); after a seek the flush marker opens the
// sound instead, and the next pass's first audio block is marked again.
TEST(WebMParserLoop, AudioBlocksTellWherePassesBeginAndEnd) {
  Playback p(vptest::FixturePath("vp8-vorbis.webm"), ParserStreams_Audio | ParserStreams_Video, 0, true);
  ASSERT_TRUE(p.WaitParsed());
  const int64_t d = p.parser->GetDuration();
  ASSERT_GT(d, 0);
  EncodedAudioQueue* audio = p.parser->GetAudioQueue();
  // Pops audio blocks up to pass `last`, checking each; the passes that
  // began with a marked block.
  auto passesUpTo = [&](int64_t last, bool afterSeek) {
    std::vector<int64_t> begun;
    int64_t pass = -1;
    while (KivPtr<IEncodedFrame> frame = PopWithin(audio)) {
      if (frame->IsFlushMarker()) continue;
      const int64_t at = frame->GetTimestamp() / d;
      if (at > last) break;
      EXPECT_EQ(frame->GetLoopPassEnd(), (at + 1) * d) << "at " << frame->GetTimestamp();
      const bool first = at != pass && (pass != -1 || !afterSeek) && at > 0;
      EXPECT_EQ(frame->StartsLoopPass(), first) << "at " << frame->GetTimestamp();
      if (frame->StartsLoopPass()) begun.push_back(at);
      pass = at;
    }
    return begun;
  };
  EXPECT_EQ(passesUpTo(2, false), (std::vector<int64_t>{1, 2}));
  p.parser->Seek(4 * d + d / 2);
  while (KivPtr<IEncodedFrame> frame = PopWithin(audio))
    if (frame->IsFlushMarker() && frame->GetSeekGeneration() == 1) break;
  EXPECT_EQ(passesUpTo(5, true), (std::vector<int64_t>{5}));
  // Pictures are never marked; they know their pass's end all the same.
  KivPtr<IEncodedFrame> picture;
  while ((picture = PopWithin(p.parser->GetVideoQueue())) && picture->IsFlushMarker()) {
  }
  ASSERT_TRUE(picture);
  EXPECT_FALSE(picture->StartsLoopPass());
  EXPECT_EQ(picture->GetLoopPassEnd(), (picture->GetTimestamp() / d + 1) * d);
}

// `bytes` with its Duration set to `ms` (the fixtures count in ms).
void SetDuration(std::vector<unsigned char>* bytes, double ms) {
  for (size_t i = 0; i + 3 < bytes->size(); ++i) {
    if ((*bytes)[i] != 0x44 || (*bytes)[i + 1] != 0x89) continue;
    const unsigned char size = (*bytes)[i + 2];
    unsigned char* value = bytes->data() + i + 3;
    if (size == 0x84) {
      const float f = static_cast<float>(ms);
      uint32_t raw;
      std::memcpy(&raw, &f, 4);
      for (int k = 0; k < 4; ++k) value[k] = static_cast<unsigned char>(raw >> (24 - 8 * k));
    } else if (size == 0x88) {
      uint64_t raw;
      std::memcpy(&raw, &ms, 8);
      for (int k = 0; k < 8; ++k) value[k] = static_cast<unsigned char>(raw >> (56 - 8 * k));
    } else {
      continue;
    }
    return;
  }
  ADD_FAILURE() << "no Duration element";
}

// Looped runs of a file whose duration is near the end of the time line:
// the loop stops at the last run whose times fit, and a seek beyond that
// run ends it too, defined either way (no time wraps round to the start).
TEST(WebMParserLoop, StopsWhereTheNextRunsTimesWouldNotFit) {
  std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("video-only.webm"));
  const std::vector<WebMBlock> file = ReadAll(bytes);
  SetDuration(&bytes, 4e12);  // 4e18 ns: three runs fit, a fourth does not
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 2, 0, true));
  ASSERT_TRUE(vptest::WaitUntil([&] { return parser->IsMetadataParsed(); }));
  const int64_t d = parser->GetDuration();
  ASSERT_GT(d, INT64_MAX / 3);
  ASSERT_LT(d, INT64_MAX / 2);
  EncodedVideoQueue* queue = parser->GetVideoQueue();
  std::vector<Seen> runs = LoopedRuns(file, d, 3);
  runs.erase(runs.begin());  // no seek: no marker
  EXPECT_EQ(DrainFinished(queue), runs);

  // The last run's blocks from its last key frame on, all before the target.
  parser->Seek(INT64_MAX);
  const std::vector<Seen> afterSeek = PopFromMarker(queue, 1, SIZE_MAX);
  ASSERT_GE(afterSeek.size(), 2u);
  EXPECT_TRUE(queue->IsFinished());
  EXPECT_EQ(afterSeek.back().timeNs, file.back().timeNs + 2 * d);
  for (size_t i = 1; i < afterSeek.size(); ++i) EXPECT_TRUE(afterSeek[i].preroll);
}

// AV1: the codec, its CodecPrivate (the av1C record, then the sequence
// header OBU) handed on whole, keyframes as the block flags say (one every
// ten pictures), and a looped seek that starts at the keyframe before its
// target, which only those flags tell.
TEST(WebMParserAv1, CodecPrivateKeyframesAndLoopedSeek) {
  const std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("av1/av1-vorbis.webm"));
  Playback p(bytes, 3, 0, true);
  ASSERT_TRUE(p.WaitParsed());
  const VideoMetadata& video = *p.parser->GetVideoMetadata();
  EXPECT_EQ(video.codec, VideoCodec::AV1);
  EXPECT_EQ(video.width, 64u);
  ASSERT_GT(video.codecPrivate.size, 4u);
  EXPECT_EQ(video.codecPrivate.data[0], 0x81);  // av1C marker and version 1
  EXPECT_EQ(video.codecPrivate.data[4] >> 3 & 15, 1);  // OBU_SEQUENCE_HEADER

  std::vector<int64_t> pictures;
  std::vector<size_t> keyframes;
  for (const WebMBlock& block : ReadAll(bytes)) {
    if (block.track != 0) continue;
    if (block.keyframe) keyframes.push_back(pictures.size());
    pictures.push_back(block.timeNs);
  }
  ASSERT_EQ(keyframes, (std::vector<size_t>{0, 10, 20}));

  // A seek beyond what the first pass has read can only start at the last
  // keyframe read so far, so the reader must have stored the one at 10.
  ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->GetDownloadedMediaTime() >= pictures[18]; }));
  p.parser->Seek(pictures[18]);
  const std::vector<Seen> after = PopFromMarker(p.parser->GetVideoQueue(), 1, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], (Seen{false, pictures[10], true}));
}

// The video queue is unlimited only while something really drains the
// audio queue (an audio decoder): then its span paces the reader. With an
// audio track nobody decodes (the controller keeps its queue finished) the
// reader must not pull the whole video track into memory.
TEST(WebMParserPacing, VideoQueueUnlimitedOnlyWhileTheAudioQueueIsDrained) {
  for (const bool drained : {false, true}) {
    SCOPED_TRACE(drained ? "audio drained" : "audio discarded");
    Playback p(vptest::CorpusPath("bakape/start_black.webm"));  // 63 s of VP8 and Vorbis
    ASSERT_TRUE(p.WaitParsed());
    EncodedVideoQueue* video = p.parser->GetVideoQueue();
    EncodedAudioQueue* audio = p.parser->GetAudioQueue();
    std::thread consumer;
    if (drained)
      consumer = std::thread([audio] { DrainFinished(audio); });
    else
      audio->Finish();
    if (drained) {
      // The video decoder's first Pop lets a reader waiting on the full
      // queue go on, now without a limit.
      ASSERT_TRUE(vptest::WaitUntil([&] { return audio->PopCount() > 0; }));
      ASSERT_TRUE(video->Pop());
      EXPECT_TRUE(vptest::WaitUntil([&] { return video->Size() > 10 * WebMParser::kVideoQueueFrames; }));
    } else {
      ASSERT_TRUE(vptest::WaitUntil([&] { return video->Size() == WebMParser::kVideoQueueFrames; }));
      EXPECT_FALSE(vptest::WaitUntil([&] { return video->Size() > WebMParser::kVideoQueueFrames; },
                                     std::chrono::milliseconds(200)));
    }
    p.parser->Stop();
    if (consumer.joinable()) consumer.join();
  }
}

// Voluntary context switches of every thread of the process but this one.
long OtherThreadsSwitches() {
  rusage process{}, self{};
  getrusage(RUSAGE_SELF, &process);
  getrusage(RUSAGE_THREAD, &self);
  return process.ru_nvcsw - self.ru_nvcsw;
}

// Idle readers sleep until a seek or the stop comes: at the end of a file,
// and in a looped replay with nothing to queue (every queue finished, as the
// controller keeps the queues nobody decodes; or no queue at all). Polling
// would wake each of them hundreds of times here.
TEST(WebMParserIdle, IdleReadersDoNotWake) {
  struct Case {
    const char* name;
    const char* file;
    uint32_t streams;
    bool looped;
    bool finishQueues;  // as the controller does without decoders
  };
  const Case cases[] = {
      {"at the end of a file", "video-only.webm", 2, false, false},
      {"looped, every queue finished", "video-only.webm", 2, true, true},
      {"looped, no queue", "audio-only.webm", 2, true, false},
  };
  constexpr int kEach = 4;
  std::vector<std::unique_ptr<Playback>> idle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kEach; ++i) {
      idle.push_back(std::make_unique<Playback>(vptest::FixturePath(c.file), c.streams, 0, c.looped));
      Playback& p = *idle.back();
      ASSERT_TRUE(p.WaitParsed());
      if (c.finishQueues) p.parser->GetVideoQueue()->Finish();
      if (!c.looped) {
        ASSERT_TRUE(p.WaitFinished());
        DrainFinished(p.parser->GetVideoQueue());
      }
    }
  }
  // Let them settle into their waits, then watch for a while.
  EXPECT_FALSE(vptest::WaitUntil([] { return false; }, std::chrono::milliseconds(50)));
  const long before = OtherThreadsSwitches();
  EXPECT_FALSE(vptest::WaitUntil([] { return false; }, std::chrono::milliseconds(200)));
  const long woken = OtherThreadsSwitches() - before;
  EXPECT_LT(woken, 50) << idle.size() << " idle readers woke " << woken << " times in 200 ms";
  // And a seek still wakes them.
  Playback& p = *idle.front();
  p.parser->Seek(0);
  EXPECT_TRUE(vptest::WaitUntil([&] { return p.parser->GetVideoQueue()->Size() > 0; }));
}

// Destruction returns while the reader is blocked: on a full queue at once,
// in a stalled stream read as soon as the read returns.
TEST(WebMParserLifetime, DestroyWhileReaderBlocks) {
  {
    Playback p(vptest::FixturePath("video-only.webm"), 2, 0, true);
    ASSERT_TRUE(p.WaitParsed());
    ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->GetVideoQueue()->Size() == 30; }));
    p.parser.reset();  // the reader sits in Push on the full queue
  }
  // Stalled before the reader starts, so that its first read is the one it
  // sits in (a small file might otherwise be read whole before the stall).
  const std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("vp8-vorbis.webm"));
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  stream.SetBusy();
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 3, 0, false));
  std::atomic<bool> done{false};
  std::thread destroyer([&] {
    parser.reset();
    done.store(true);
  });
  EXPECT_FALSE(vptest::WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(50)));
  stream.ClearBusy();
  EXPECT_TRUE(vptest::WaitUntil([&] { return done.load(); }));
  destroyer.join();
}

TEST(WebMParserController, RealControllerReachesInitialBuffering) {
  std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("video-only.webm"));
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  VideoController controller(nullptr, &stream, 0, false);
  EXPECT_TRUE(vptest::WaitUntil([&] {
    controller.Update();
    return controller.GetState() != State::PARSING_METADATA;
  }));
  EXPECT_GE(static_cast<int>(controller.GetState()), static_cast<int>(State::INITIAL_BUFFERING));
  EXPECT_EQ(controller.GetErrors().parser, 0);
}

// Every corpus file opens and plays its blocks, or fails with the right
// code; none crashes or reads out of bounds (the sanitizer builds run this).
TEST(WebMParserCorpus, EveryFilePlaysOrFailsCleanly) {
  std::vector<std::string> files;
  std::vector<std::string> dirs{vptest::CorpusPath("")};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      const std::string path = dir + "/" + n;
      if (e->d_type == DT_DIR) dirs.push_back(path);
      else if (n.size() > 5 && (n.compare(n.size() - 5, 5, ".webm") == 0 || n.compare(n.size() - 4, 4, ".mkv") == 0))
        files.push_back(path);
    }
    closedir(d);
  }
  ASSERT_GE(files.size(), 30u);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    Playback p(path);
    ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->IsMetadataParsed() || p.parser->GetError() != 0; }));
    if (!p.parser->IsMetadataParsed()) {
      EXPECT_EQ(p.parser->GetError(), 1);
      continue;
    }
    // Each queue on its own thread, as the decoders take them; every lace
    // is touched at both ends.
    auto drain = [](auto* queue) {
      size_t bytes = 0;
      if (!queue) return bytes;
      while (KivPtr<IEncodedFrame> frame = PopWithin(queue)) {
        const unsigned char* data;
        uint32_t size;
        for (int32_t i = 0; i < frame->GetFrameCount(); ++i)
          if (frame->GetFrame(i, &data, &size) && size) bytes += size + (data[0] ^ data[size - 1]) * 0;
      }
      return bytes;
    };
    size_t audioBytes = 0;
    std::thread audio([&] { audioBytes = drain(p.parser->GetAudioQueue()); });
    const size_t videoBytes = drain(p.parser->GetVideoQueue());
    audio.join();
    (void)audioBytes;
    (void)videoBytes;
    const int32_t error = p.parser->GetError();
    EXPECT_TRUE(error == 0 || error == 2) << error;
    // A reader that stalled on one file stalls on the rest: one is enough.
    auto unfinished = [](auto* queue) { return queue && !queue->IsFinished(); };
    if (unfinished(p.parser->GetVideoQueue()) || unfinished(p.parser->GetAudioQueue())) {
      ADD_FAILURE() << "the reader stalled; the remaining files are not tried";
      break;
    }
  }
}

// A seek to just after a cluster start in a file with Opus audio: reading
// starts early enough that at least 80 ms of audio before the target comes
// as preroll (the track declares only 6.5 ms), while the preroll marks still
// end at the target. (Audio only: nobody drains the video queue here.)
TEST(WebMParserSeek, OpusAudioGetsItsPrerollBeforeATargetJustAfterAClusterStart) {
  Playback p(vptest::CorpusPath("mediabunny/trim-buck-bunny.webm"), ParserStreams_Audio);
  ASSERT_TRUE(p.WaitParsed());
  ASSERT_EQ(p.parser->GetAudioMetadata()->codec, AudioCodec::Opus);
  ASSERT_TRUE(p.WaitFinished());
  const int64_t target = 2010000000;  // a cluster starts at 2 s
  p.parser->Seek(target);
  ASSERT_TRUE(vptest::WaitUntil([&] { return p.parser->GetAudioQueue()->Size() > 0; }));
  ASSERT_TRUE(p.WaitFinished());
  const std::vector<Seen> audio = DrainFinished(p.parser->GetAudioQueue());
  ASSERT_GE(audio.size(), 2u);
  EXPECT_TRUE(audio[0].flush);
  ASSERT_FALSE(audio[1].flush);
  EXPECT_TRUE(audio[1].preroll);
  EXPECT_LE(audio[1].timeNs, target - 80000000);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].preroll, audio[i].timeNs < target) << "block " << i;
}

}  // namespace

// An audio switch: the audio queue's next marker (carrying the seeks so far)
// is followed by the new track's blocks read again from before the switch
// time, those before it preroll; the video queue goes on as if nothing had
// happened, each block once and none missing, streaming and looped.
TEST(WebMParserAudioSwitch, NewTrackFollowsItsMarkerAndTheVideoGoesOn) {
  const std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("two-audio.webm"));
  const std::vector<WebMBlock> file = ReadAll(bytes);
  constexpr uint32_t kVideo = 0, kNewAudio = 2;  // demuxer tracks: VP8, Vorbis 44.1 kHz, Vorbis 22.05 kHz
  for (const bool looped : {false, true}) {
    SCOPED_TRACE(looped ? "looped" : "streaming");
    Playback p(bytes, ParserStreams_Audio | ParserStreams_Video, 0, looped);
    ASSERT_TRUE(p.WaitParsed());
    const int64_t d = p.parser->GetDuration();
    const int passes = looped ? 2 : 1;
    std::vector<int64_t> wantVideo, newAudio;
    for (int pass = 0; pass < passes; ++pass) {
      for (const WebMBlock& block : file) {
        if (block.track == kVideo) wantVideo.push_back(block.timeNs + pass * d);
        if (block.track == kNewAudio) newAudio.push_back(block.timeNs + pass * d);
      }
    }
    EncodedVideoQueue* video = p.parser->GetVideoQueue();
    EncodedAudioQueue* audio = p.parser->GetAudioQueue();
    std::vector<int64_t> gotVideo;
    for (int i = 0; i < 5; ++i) gotVideo.push_back(PopWithin(video)->GetTimestamp());
    ASSERT_TRUE(PopWithin(audio));  // the audio decoder has begun: the video queue is not the pace
    const int64_t from = d / 2;
    ASSERT_TRUE(p.parser->SelectAudioTrack(1, from));
    EXPECT_EQ(p.parser->GetAudioTrackIndex(), 1);
    EXPECT_EQ(p.parser->GetAudioMetadata()->sampleRate, 22050u);
    EXPECT_FALSE(p.parser->SelectAudioTrack(2, from));
    while (gotVideo.size() < wantVideo.size()) {
      KivPtr<IEncodedFrame> frame = PopWithin(video);
      ASSERT_TRUE(frame);
      ASSERT_FALSE(frame->IsFlushMarker());
      gotVideo.push_back(frame->GetTimestamp());
    }
    EXPECT_EQ(gotVideo, wantVideo);
    // Blocks the reader pushed before it took the switch go before the
    // marker; after it, a run of the new track's times (into the next pass
    // when looped).
    KivPtr<IEncodedFrame> frame;
    do frame = PopWithin(audio);
    while (frame && !frame->IsFlushMarker());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetSeekGeneration(), 0u);
    std::vector<Seen> after;
    while (after.size() < newAudio.size() / passes && (frame = PopWithin(audio)) && !frame->IsFlushMarker())
      after.push_back({false, frame->GetTimestamp(), frame->IsPreroll()});
    ASSERT_FALSE(after.empty());
    const auto first = std::find(newAudio.begin(), newAudio.end(), after.front().timeNs);
    ASSERT_NE(first, newAudio.end()) << after.front().timeNs << " is no block of the new track";
    EXPECT_LE(after.front().timeNs, from);
    std::vector<Seen> want;
    for (auto it = first; it != newAudio.end() && want.size() < newAudio.size() / passes; ++it)
      want.push_back({false, *it, *it < from});
    ASSERT_EQ(after.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(after[i], want[i]) << "audio frame " << i << " after the marker";
  }
}

namespace {

std::string ScriptFixture(const std::string& name) {
  return std::string(VP_SOURCE_DIR) + "/tests/python/module/fixtures/" + name;
}

struct SeenCue {
  bool marker;
  uint32_t track;
  int64_t startMs;
  int64_t endMs;
  int64_t passMs;
  std::string text;
  bool operator==(const SeenCue& o) const {
    return marker == o.marker && track == o.track && startMs == o.startMs && endMs == o.endMs && passMs == o.passMs &&
           text == o.text;
  }
};

void PrintTo(const SeenCue& c, std::ostream* os) {
  if (c.marker) {
    *os << "{marker}";
    return;
  }
  *os << "{track " << c.track << " " << c.startMs << "-" << c.endMs << " ms, pass " << c.passMs << ", \"" << c.text
      << "\"}";
}

SeenCue Describe(const TextCue& cue) {
  return SeenCue{cue.flushMarker, cue.track, cue.startNs / 1000000,
                 cue.endNs == INT64_MAX ? -1 : cue.endNs / 1000000, cue.passStartNs / 1000000,
                 std::string(cue.TextData() ? cue.TextData() : "", cue.TextSize())};
}

// Every cue queued so far (the reader never waits on the text queue).
std::vector<SeenCue> TakeCues(TextCueQueue* queue) {
  std::vector<SeenCue> seen;
  while (queue->Front()) seen.push_back(Describe(*queue->Pop()));
  return seen;
}

}  // namespace

// The cues of every text track, in file order, with the block's time and
// duration; the WebM form of WebVTT loses its identifier and settings lines.
TEST(WebMParserText, CuesOfEveryTextTrackWithTheirTimesAndText) {
  struct Case {
    const char* file;
    uint32_t tracks;
    std::vector<SeenCue> cues;
  };
  const Case cases[] = {
      {"captions.webm", 2,
       {{false, 0, 0, 800, 0, "Opening line"},
        {false, 1, 0, 1000, 0, "Premi\xc3\xa8re ligne"},
        {false, 0, 1000, 2000, 0, "<i>Second</i> cue"},
        {false, 0, 2500, 3500, 0, "Across the seek point"},
        {false, 1, 2500, 3500, 0, "\xc3\x80 travers le point"},
        {false, 0, 4000, 4500, 0, "Fourth\ntwo lines"},
        {false, 1, 5000, 6000, 0, "Derni\xc3\xa8re"},
        {false, 0, 5200, 6000, 0, "Last before the seam"}}},
      {"captions-webm-vtt.webm", 1,
       {{false, 0, 0, 800, 0, "Opening line"},
        {false, 0, 1000, 2000, 0, "<i>Second</i> cue"},
        {false, 0, 2500, 3500, 0, "Across the seek point"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Playback p(ScriptFixture(c.file));
    ASSERT_TRUE(p.WaitParsed());
    EXPECT_EQ(p.parser->GetTextTrackCount(), c.tracks);
    ASSERT_NE(p.parser->GetTextQueue(), nullptr);
    DrainFinished(p.parser->GetVideoQueue());
    if (p.parser->GetAudioQueue()) DrainFinished(p.parser->GetAudioQueue());
    EXPECT_EQ(TakeCues(p.parser->GetTextQueue()), c.cues);
  }
  // A file without text tracks has no text queue.
  Playback none(vptest::FixturePath("vp8-vorbis.webm"));
  ASSERT_TRUE(none.WaitParsed());
  EXPECT_EQ(none.parser->GetTextTrackCount(), 0u);
  EXPECT_EQ(none.parser->GetTextQueue(), nullptr);
}

// After a seek the text queue's marker comes first, then the cues from the
// key frame the reading starts at (2 s for 3 s); a looped replay queues each
// pass's cues a duration later, saying which pass they are of. The pictures
// and the sound keep their markers and preroll as without text tracks.
TEST(WebMParserText, SeeksAndLoopedPasses) {
  for (const bool looped : {false, true}) {
    SCOPED_TRACE(looped ? "looped" : "streaming");
    Playback p(ScriptFixture("captions.webm"), ParserStreams_Video, 0, looped);
    ASSERT_TRUE(p.WaitParsed());
    const int64_t d = p.parser->GetDuration() / 1000000;
    TextCueQueue* text = p.parser->GetTextQueue();
    EncodedVideoQueue* video = p.parser->GetVideoQueue();
    // Looped, a seek starts from the stored blocks: the key frame at 2 s
    // must be among them (the first pass reads no further ahead than the
    // queue lets it).
    while (looped && p.parser->GetDownloadedMediaTime() < 2100000000) ASSERT_TRUE(PopWithin(video));
    p.parser->Seek(3000000000);
    std::vector<Seen> pictures;
    // Through the seek's pictures, and for the looped replay into its
    // second pass.
    while (pictures.size() < (looped ? 100u : 200u)) {
      KivPtr<IEncodedFrame> frame = PopWithin(video);
      if (!frame) break;
      pictures.push_back({frame->IsFlushMarker(), frame->GetTimestamp(), frame->IsPreroll()});
    }
    std::vector<SeenCue> cues = TakeCues(text);
    const auto marker = std::find_if(cues.begin(), cues.end(), [](const SeenCue& c) { return c.marker; });
    ASSERT_NE(marker, cues.end());
    cues.erase(cues.begin(), marker + 1);
    ASSERT_GE(cues.size(), 5u);
    EXPECT_EQ(cues[0], (SeenCue{false, 0, 2500, 3500, 0, "Across the seek point"}));
    EXPECT_EQ(cues[4], (SeenCue{false, 0, 5200, 6000, 0, "Last before the seam"}));
    if (looped) {
      ASSERT_GE(cues.size(), 6u);
      EXPECT_EQ(cues[5], (SeenCue{false, 0, d, d + 800, d, "Opening line"}));
    }
    // The pictures' marker carries the time of the key frame that follows
    // it (the file's pictures lie 3 ms after the whole seconds), not a
    // cue's.
    const auto pictureMarker = std::find_if(pictures.begin(), pictures.end(), [](const Seen& s) { return s.flush; });
    ASSERT_NE(pictureMarker, pictures.end());
    ASSERT_NE(pictureMarker + 1, pictures.end());
    EXPECT_EQ(pictureMarker->timeNs, (pictureMarker + 1)->timeNs);
    EXPECT_EQ((pictureMarker + 1)->timeNs, 2003000000);
    EXPECT_TRUE((pictureMarker + 1)->preroll);
  }
}
