#include "container/WebMParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "container/IVideoContainerParser.h"
#include "ShapedStreams.h"
#include "container/TestMemoryStream.h"
#include "TestUtil.h"
#include "playback/VideoController.h"
#include "container/WebMDemuxer.h"

namespace {

struct Seen {
  bool flush;
  int64_t timeNs;
  bool preroll;
  bool operator==(const Seen& o) const { return flush == o.flush && timeNs == o.timeNs && preroll == o.preroll; }
};

// A parser on a file held in memory.
struct Playback {
  Playback(const std::string& path, uint32_t streams = 3, int32_t audioIndex = 0, bool looped = false)
      : bytes(vptest::ReadFile(path)), stream(bytes.data(), bytes.data() + bytes.size()) {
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

template <class Queue>
std::vector<Seen> DrainFinished(Queue* queue) {
  std::vector<Seen> seen;
  while (KivPtr<IEncodedFrame> frame = queue->Pop())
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
  for (const char* file : {"vp8-vorbis.webm", "no-cues.webm", "live.webm"}) {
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

// Once the parser is stopped, or its reader has ended on a read error, a seek
// must not reopen the queues: their consumers would wait for ever for blocks
// no reader will push.
TEST(WebMParserSeek, AfterStopOrAReadErrorLeavesTheQueuesFinished) {
  struct Case {
    const char* name;
    const char* file;
    bool stop;  // else the file's corruption ends the reader
  };
  const Case cases[] = {{"stopped", "vp8-vorbis.webm", true}, {"read error", "corrupted.webm", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Playback p(vptest::FixturePath(c.file));
    ASSERT_TRUE(p.WaitParsed());
    if (c.stop) p.parser->Stop();
    ASSERT_TRUE(p.WaitFinished());
    EXPECT_EQ(p.parser->GetError(), c.stop ? 0 : static_cast<int32_t>(ParserError::StreamCorrupt));
    p.parser->Seek(0);
    EXPECT_TRUE(p.parser->GetVideoQueue()->IsFinished());
    EXPECT_TRUE(p.parser->GetAudioQueue()->IsFinished());
    DrainFinished(p.parser->GetVideoQueue());  // returns: nothing reopened them
    DrainFinished(p.parser->GetAudioQueue());
  }
}

// A file read to its end whose seek no cue or cluster can serve (here one with
// broken headers, no Cues and no block to seek to): the seek is dropped and
// the queues close, so the player ends rather than buffering for ever.
TEST(WebMParserSeek, ThatNoDataCanServeAfterTheEndClosesTheQueues) {
  Playback p(vptest::CorpusPath("nestegg/bug1480003.webm"));
  ASSERT_TRUE(p.WaitParsed());
  ASSERT_TRUE(p.WaitFinished());
  p.parser->Seek(1000000000);
  EXPECT_TRUE(p.WaitFinished());
  EXPECT_EQ(p.parser->GetError(), 0);
}

// Looped: every pass replays the first pass's blocks in reading order (the
// ones read before a seek too) with one more duration added; the downloaded
// media time stays at the first pass.
TEST(WebMParserLoop, ReplaysInReadingOrderWithDurationOffset) {
  std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("video-only.webm"));
  vptest::GatedStream stream(bytes.data(), bytes.data() + bytes.size(), static_cast<int32_t>(bytes.size() / 2));
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 2, 0, true));
  ASSERT_TRUE(vptest::WaitUntil([&] { return parser->IsMetadataParsed(); }));
  EncodedVideoQueue* queue = parser->GetVideoQueue();
  std::vector<Seen> seen;
  KivPtr<IEncodedFrame> frame = queue->Pop();  // the first block, read before the seek
  ASSERT_TRUE(frame);
  seen.push_back({false, frame->GetTimestamp(), false});
  parser->Seek(0);  // while the reader waits at the gate, in the first pass
  stream.Open();
  const int64_t d = parser->GetDuration();
  while (seen.size() < 120) {
    frame = queue->Pop();
    ASSERT_TRUE(frame);
    seen.push_back({frame->IsFlushMarker(), frame->GetTimestamp(), frame->IsPreroll()});
  }
  // The first replay starts at the first block + d; everything before it
  // from the first marker on is the reading after the seek.
  size_t replay = 0;
  while (replay < seen.size() && seen[replay].timeNs < d) ++replay;
  ASSERT_LT(replay, seen.size());
  size_t marker = 0;
  while (marker < replay && !seen[marker].flush) ++marker;
  ASSERT_LT(marker, replay);
  std::vector<int64_t> afterSeek;
  for (size_t i = marker + 1; i < replay; ++i) afterSeek.push_back(seen[i].timeNs);
  ASSERT_EQ(afterSeek.size(), 15u);
  // The kept blocks are those queued before the seek (some the seek's
  // flushes discarded unseen), then the 15 read after it: each replay pass
  // starts with the very first block and ends with the 15.
  const size_t n = afterSeek.size();
  std::vector<int64_t> pass1, pass2;
  for (size_t i = replay; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].flush);
    EXPECT_FALSE(seen[i].preroll);
    (seen[i].timeNs < 2 * d ? pass1 : pass2).push_back(seen[i].timeNs);
  }
  ASSERT_GE(pass1.size(), n + 1);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(pass1[pass1.size() - n + i], afterSeek[i] + d);
  EXPECT_EQ(pass1.front(), seen[0].timeNs + d);  // the block read before the seek leads the replay
  for (size_t i = 0; i < pass1.size() && i < pass2.size(); ++i) EXPECT_EQ(pass2[i], pass1[i] + d);
  EXPECT_EQ(parser->GetDownloadedMediaTime(), afterSeek.back());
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
      while (KivPtr<IEncodedFrame> frame = queue->Pop()) {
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
  }
}

// A seek to just after a cluster start in a file with Opus audio: reading
// starts early enough that at least 80 ms of audio before the target comes
// as preroll (the track declares only 6.5 ms), while the preroll marks still
// end at the target.
TEST(WebMParserSeek, OpusAudioGetsItsPrerollBeforeATargetJustAfterAClusterStart) {
  Playback p(vptest::CorpusPath("mediabunny/trim-buck-bunny.webm"));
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

// Decoded Opus audio paces the reader as Vorbis does: the video queue takes
// more than 30 pictures, so the reader reaches the end of a 5 s file
// without anyone popping.
TEST(WebMParserMetadata, OpusAudioLiftsTheVideoQueueLimit) {
  Playback p(vptest::CorpusPath("mediabunny/trim-buck-bunny.webm"));
  ASSERT_TRUE(p.WaitParsed());
  ASSERT_TRUE(p.WaitFinished());
  EXPECT_GT(p.parser->GetVideoQueue()->Size(), 30u);
}

}  // namespace
