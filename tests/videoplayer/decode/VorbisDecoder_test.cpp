#include "decode/VorbisDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "DecodedAudio.h"
#include "DecodedPictures.h"
#include "FakeAudioSink.h"
#include "HostScopes.h"
#include "IvfFrames.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/IAudioDecoder.h"
#include "playback/VideoController.h"
#include "player/ErrorReport.h"

namespace {

using namespace vptest;

// The Vorbis track of a file as the real parser hands it over: the header
// blocks in the metadata, and each lace of each block with its block time.
struct VorbisTrack {
  AudioMetadata metadata;
  struct Packet {
    Bytes data;
    int64_t timestamp;
  };
  std::vector<Packet> packets;
};

VorbisTrack ReadTrack(const std::string& path) {
  VorbisTrack track;
  const std::vector<unsigned char> bytes = ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  EXPECT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }));
  EncodedAudioQueue* queue = parser->IsMetadataParsed() ? parser->GetAudioQueue() : nullptr;
  EXPECT_TRUE(queue);
  if (!queue) return track;
  track.metadata = *parser->GetAudioMetadata();
  while (KivPtr<IEncodedFrame> block = queue->Pop()) {
    for (int32_t lace = 0; lace < block->GetFrameCount(); ++lace) {
      const unsigned char* data = nullptr;
      uint32_t size = 0;
      if (block->GetFrame(lace, &data, &size)) track.packets.push_back({Bytes(data, data + size), block->GetTimestamp()});
    }
  }
  return track;
}

// vp8-vorbis.webm: stereo 44.1 kHz, one packet per block.
const VorbisTrack& Stereo() {
  static const VorbisTrack track = ReadTrack(FixturePath("vp8-vorbis.webm"));
  return track;
}

// What a test keeps of one PcmFrame.
struct Pcm {
  int64_t timestamp;
  uint32_t sampleCount, channels, sampleRate;
  std::vector<int16_t> samples;
  bool IsStartMarker() const { return sampleCount == 0 && channels == 0; }
};

// A decoder over an encoded queue the test fills with the packets of a
// track, one block per packet. The queue is finished before the decoder
// goes, as the controller does.
struct Harness {
  explicit Harness(const AudioMetadata& m) : metadata(m) {}
  ~Harness() {
    encoded.Finish();
    decoder.reset();
  }
  VorbisDecoder& Start() {
    decoder.emplace(metadata, &encoded);
    return *decoder;
  }
  // Packets [from, to) of `track`, which must outlive the decoder's use.
  void Feed(const VorbisTrack& track, size_t from, size_t to, bool preroll = false) {
    for (size_t i = from; i < to && i < track.packets.size(); ++i) {
      BlockOptions options;
      options.preroll = preroll;
      encoded.Push(MakeBlock(track.packets[i].data, track.packets[i].timestamp, options));
    }
  }
  // Packets counted by the decoder, accepted or not.
  uint32_t Handled() const { return decoder->GetDecodedPackets() + decoder->GetFailedPackets(); }
  bool WaitHandled(uint32_t count) {
    return WaitUntil([&] { return Handled() == count; });
  }
  // Pops up to `count` frames (fewer at the end of the queue).
  std::vector<Pcm> Take(size_t count = SIZE_MAX) {
    std::vector<Pcm> out;
    if (count == 0) return out;
    EXPECT_TRUE(DrainWhile(*decoder->GetFrameQueue(), [&](PcmFrame& f) {
      out.push_back({f.timestamp, f.sampleCount, f.channels, f.sampleRate,
                     std::vector<int16_t>(f.samples, f.samples + size_t(f.sampleCount) * f.channels)});
      return out.size() < count;
    }));
    return out;
  }
  std::vector<Pcm> TakeToEnd() {
    encoded.Finish();
    return Take();
  }

  AudioMetadata metadata;
  EncodedAudioQueue encoded{SpanLimit{std::numeric_limits<int64_t>::max()}};
  std::optional<VorbisDecoder> decoder;
};

std::vector<int16_t> SamplesOf(const std::vector<Pcm>& frames) {
  std::vector<int16_t> out;
  for (const Pcm& f : frames) out.insert(out.end(), f.samples.begin(), f.samples.end());
  return out;
}

TEST(VorbisDecoderSamples, FloatToInt16FollowsTheRoundingTable) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},   {0.5f, 16384},    {0.0f, 0},         {-0.5f, -16383},  {-1.0f, -32766},
      {1.5f, 32767},   {-1.5f, -32768},  {-0.0f, 0},        {1e30f, 32767},   {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},         {1.0f / 32767.0f, 1},  {-1.0f / 32767.0f, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VorbisDecoder::ToInt16(c.in), c.out) << "for " << c.in;
}

TEST(VorbisDecoderStream, StartMarkerAtTheFirstBlockThenItsSamples) {
  const VorbisTrack& track = Stereo();
  ASSERT_GE(track.packets.size(), 4u);
  Harness h(track.metadata);
  ASSERT_EQ(h.Start().GetError(), 0);
  EXPECT_EQ(h.decoder->GetChannels(), 2u);
  EXPECT_EQ(h.decoder->GetSampleRate(), 44100u);
  h.Feed(track, 0, 3);
  const std::vector<Pcm> frames = h.Take(3);
  ASSERT_EQ(frames.size(), 3u);
  // The first packet primes the synthesis and yields no samples: the
  // marker comes with the first samples and carries their block's time and
  // the stream's rate.
  EXPECT_TRUE(frames[0].IsStartMarker());
  EXPECT_EQ(frames[0].timestamp, track.packets[1].timestamp);
  EXPECT_EQ(frames[0].sampleRate, 44100u);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].timestamp, track.packets[i].timestamp);
    EXPECT_EQ(frames[i].channels, 2u);
    EXPECT_EQ(frames[i].sampleRate, 44100u);
    EXPECT_GT(frames[i].sampleCount, 0u);
    EXPECT_EQ(frames[i].samples.size(), size_t(frames[i].sampleCount) * 2);
  }
  EXPECT_EQ(h.decoder->GetDecodedPackets(), 3u);
  EXPECT_EQ(h.decoder->GetFailedPackets(), 0u);
}

TEST(VorbisDecoderStream, StereoSamplesAlternateLeftAndRight) {
  const DecodedAudio decoded = DecodeAudioFile(FixturePath("vorbis-left-tone.webm"));
  ASSERT_EQ(decoded.decoderError, 0);
  ASSERT_EQ(decoded.channels, 2u);
  ASSERT_GT(decoded.samples.size(), 10000u);
  // Left carries a tone of amplitude 0.5, right silence (with coding noise).
  int left = 0, right = 0;
  for (size_t i = 0; i + 1 < decoded.samples.size(); i += 2) {
    left = std::max(left, std::abs(int(decoded.samples[i])));
    right = std::max(right, std::abs(int(decoded.samples[i + 1])));
  }
  EXPECT_GT(left, 14000);
  EXPECT_LT(right, 1000);
}

TEST(VorbisDecoderStream, PrerollBlocksAreSkippedUndecoded) {
  const VorbisTrack& track = Stereo();
  Harness h(track.metadata);
  h.Start();
  h.Feed(track, 0, 10, /*preroll=*/true);
  h.Feed(track, 10, 13);
  const std::vector<Pcm> frames = h.TakeToEnd();
  // Never handed to the synthesis: only the three blocks after them count;
  // the first of those primes it, and the marker comes with the second.
  EXPECT_EQ(h.Handled(), 3u);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].IsStartMarker());
  EXPECT_EQ(frames[0].timestamp, track.packets[11].timestamp);
  EXPECT_EQ(frames[1].timestamp, track.packets[11].timestamp);
}

// A fresh decoder's samples for packets [from, to) of the track.
std::vector<int16_t> FreshDecode(const VorbisTrack& track, size_t from, size_t to) {
  Harness h(track.metadata);
  h.Start();
  h.Feed(track, from, to);
  return SamplesOf(h.TakeToEnd());
}

TEST(VorbisDecoderStream, FlushMarkerEmptiesTheOutputAndRestartsTheSynthesis) {
  const VorbisTrack& track = Stereo();
  ASSERT_GE(track.packets.size(), 30u);
  Harness h(track.metadata);
  h.Start();
  h.Feed(track, 0, 6);
  ASSERT_TRUE(h.WaitHandled(6));
  ASSERT_GT(h.decoder->GetFrameQueue()->Size(), 0u);
  // A seek to packet 20: marker, then the blocks from there.
  h.encoded.Push(MakeFlushMarker(track.packets[20].timestamp));
  h.Feed(track, 20, 26);
  ASSERT_TRUE(h.WaitHandled(12));  // the marker came before packet 20
  const std::vector<Pcm> frames = h.TakeToEnd();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].IsStartMarker());
  EXPECT_EQ(frames[0].timestamp, track.packets[21].timestamp);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].timestamp, track.packets[21].timestamp);
  // Restarted: the samples are those of a decoder that began at packet 20,
  // not overlapped with the tail of packet 5.
  EXPECT_EQ(SamplesOf(frames), FreshDecode(track, 20, 26));
}

TEST(VorbisDecoderStream, BlocksBeforeTheMarkerAreNotQueuedOnceTheConsumerFlushed) {
  const VorbisTrack& track = Stereo();
  Harness h(track.metadata);
  h.Start();
  h.Feed(track, 0, 6);
  ASSERT_TRUE(h.WaitHandled(6));
  // The controller's seek flushes the output first; blocks from before the
  // seek still reach the decoder ahead of the parser's marker.
  h.decoder->GetFrameQueue()->Flush();
  h.Feed(track, 6, 9);
  ASSERT_TRUE(h.WaitHandled(9));
  EXPECT_EQ(h.decoder->GetFrameQueue()->Size(), 0u);
  h.encoded.Push(MakeFlushMarker(track.packets[20].timestamp));
  h.Feed(track, 20, 23);
  const std::vector<Pcm> frames = h.TakeToEnd();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].IsStartMarker());
  EXPECT_EQ(frames[0].timestamp, track.packets[21].timestamp);
}

TEST(VorbisDecoderStream, EndOfInputFinishesAfterTheLastFrameAndASeekPlaysAgain) {
  const VorbisTrack& track = Stereo();
  Harness h(track.metadata);
  h.Start();
  h.Feed(track, 0, track.packets.size());
  const std::vector<Pcm> frames = h.TakeToEnd();
  ASSERT_GT(frames.size(), 1u);
  EXPECT_EQ(frames.back().timestamp, track.packets.back().timestamp);
  EXPECT_TRUE(h.decoder->GetFrameQueue()->IsFinished());

  // A seek after the end, as the parser does it: the encoded queue flushed
  // (reopened), a marker, the blocks from the target on.
  h.decoder->GetFrameQueue()->Flush();
  h.encoded.Flush();
  h.encoded.Push(MakeFlushMarker(track.packets[5].timestamp));
  h.Feed(track, 5, 10);
  const std::vector<Pcm> again = h.TakeToEnd();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_TRUE(again[0].IsStartMarker());
  // The first block after the restart only primes the overlap: the samples,
  // and so the marker, begin with the second one's time.
  EXPECT_EQ(again[0].timestamp, track.packets[6].timestamp);
  EXPECT_EQ(again[1].timestamp, track.packets[6].timestamp);
  EXPECT_EQ(SamplesOf(again), FreshDecode(track, 5, 10));
}

TEST(VorbisDecoderFormat, TheIdentificationHeaderGovernsChannelsAndRate) {
  const VorbisTrack& track = Stereo();
  const std::vector<int16_t> expected = FreshDecode(track, 0, 20);
  ASSERT_FALSE(expected.empty());
  struct Case {
    uint32_t channels, sampleRate;
  };
  // The container declaring fewer channels, more, none, and another rate.
  for (const Case c : {Case{1, 44100}, Case{6, 44100}, Case{0, 0}, Case{2, 8000}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.sampleRate);
    AudioMetadata lying = track.metadata;
    lying.channels = c.channels;
    lying.sampleRate = c.sampleRate;
    Harness h(lying);
    ASSERT_EQ(h.Start().GetError(), 0);
    h.Feed(track, 0, 20);
    const std::vector<Pcm> frames = h.TakeToEnd();
    ASSERT_FALSE(frames.empty());
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].channels, 2u);
      EXPECT_EQ(frames[i].sampleRate, 44100u);
    }
    EXPECT_EQ(frames[0].sampleRate, 44100u);
    EXPECT_EQ(SamplesOf(frames), expected);
  }
}

TEST(VorbisDecoderFormat, WithoutFramesTheSamplesAreConsumedAndCounted) {
  const VorbisTrack& track = Stereo();
  const size_t expectedPerChannel = FreshDecode(track, 0, 20).size() / 2;
  struct Case {
    const char* name;
    bool markersToo;  // start markers cannot be had either
  };
  for (const Case c : {Case{"no frame at all", true}, Case{"markers only", false}}) {
    SCOPED_TRACE(c.name);
    Harness h(track.metadata);
    h.Start();
    std::vector<Pcm> frames;
    {
      ScopedAllocationFailure failure([&](const char* tag, size_t bytes) {
        return std::string(tag) == "PcmFrame" && (c.markersToo || bytes > sizeof(PcmFrame));
      });
      h.Feed(track, 0, 20);
      ASSERT_TRUE(h.WaitHandled(20));
      frames = h.TakeToEnd();  // the loop ended: the queue finishes
    }
    EXPECT_EQ(h.decoder->GetDroppedSamples(), expectedPerChannel);
    // Samples never run ahead of a marker. With none of them delivered the
    // run is silent, and where a marker can be had the end says so.
    if (c.markersToo) {
      EXPECT_TRUE(frames.empty()) << frames.size() << " frames";
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].IsStartMarker());
      EXPECT_EQ(frames[0].timestamp, kSilentRunStartNs);
    }
  }
}

TEST(VorbisDecoderFormat, AMarkerThatCouldNotBeHadOpensTheNextDeliveredBlock) {
  const VorbisTrack& track = Stereo();
  Harness h(track.metadata);
  h.Start();
  {
    ScopedAllocationFailure failure("PcmFrame");
    h.Feed(track, 0, 3);
    ASSERT_TRUE(h.WaitHandled(3));
  }
  h.Feed(track, 3, 6);
  const std::vector<Pcm> frames = h.TakeToEnd();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].IsStartMarker());
  EXPECT_EQ(frames[0].timestamp, track.packets[3].timestamp);
  EXPECT_EQ(frames[1].timestamp, track.packets[3].timestamp);
}

// The identification header's rate: 32 bits, little-endian, at byte 12.
void SetRate(AudioMetadata& metadata, uint32_t rate) {
  for (int i = 0; i < 4; ++i) metadata.codecData[0].data[12 + i] = static_cast<unsigned char>(rate >> (8 * i));
}

TEST(VorbisDecoderSetup, RefusedHeadersGiveErrorOne) {
  const VorbisTrack& track = Stereo();
  struct Case {
    const char* name;
    void (*spoil)(AudioMetadata&);
  };
  const Case cases[] = {
      {"another codec", [](AudioMetadata& m) { m.codec = AudioCodec::None; }},
      {"setup header where the comment header belongs", [](AudioMetadata& m) { m.codecData[1] = m.codecData[2]; }},
      {"identification header twice", [](AudioMetadata& m) { m.codecData[1] = m.codecData[0]; }},
      {"comment header first", [](AudioMetadata& m) { m.codecData[0] = m.codecData[1]; }},
      {"no comment header", [](AudioMetadata& m) { m.codecData[1].Clear(); }},
      {"identification header cut short", [](AudioMetadata& m) { m.codecData[0].size = 12; }},
      {"setup header cut short", [](AudioMetadata& m) { m.codecData[2].size /= 2; }},
      // libvorbis takes any rate above 0; no file has these.
      {"a rate of 4294967295 Hz", [](AudioMetadata& m) { SetRate(m, 4294967295u); }},
      {"a rate of 999 Hz", [](AudioMetadata& m) { SetRate(m, 999); }},
      {"a rate of 384001 Hz", [](AudioMetadata& m) { SetRate(m, 384001); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMetadata spoilt = track.metadata;
    c.spoil(spoilt);
    Harness h(spoilt);
    EXPECT_EQ(h.Start().GetError(), 1);
    EXPECT_EQ(h.decoder->GetChannels(), 0u);
    // No thread: blocks stay where they are, nothing is delivered.
    h.Feed(track, 0, 3);
    EXPECT_EQ(h.encoded.Size(), 3u);
    EXPECT_EQ(h.decoder->GetFrameQueue()->Size(), 0u);
  }
  EncodedAudioQueue encoded{SpanLimit{1}};
  AudioMetadata opus = track.metadata;
  opus.codec = AudioCodec::None;
  EXPECT_EQ(CreateAudioDecoder(opus, &encoded), nullptr);
}

// A file whose Vorbis headers libvorbis refuses, played with a sink: the
// player's error is the codec's.
TEST(VorbisDecoderSetup, RefusedHeadersReachThePlayerAsAnUnsupportedCodec) {
  const std::vector<unsigned char> bytes = ReadFile(CorpusPath("nestegg/bug603918.webm"));
  ASSERT_FALSE(bytes.empty());
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  FakeAudioSink sink;
  VideoController controller(&sink, &stream, 0, false);
  ASSERT_TRUE(WaitUntil([&] {
    controller.Update();
    return controller.GetErrors().audio != 0 || controller.GetState() == State::DONE;
  }));
  const PlaybackErrors errors = controller.GetErrors();
  EXPECT_EQ(errors.audio, 1);
  EXPECT_STREQ(ErrorReport::FromCodes(errors).Text(), "audio codec is not supported");
}

}  // namespace
