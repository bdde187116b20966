// OpusDecoder fed by the real WebM parser over the corpus's Opus files, and
// by hand-made queues where a test needs a given packet or marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IvfFrames.h"
#include "KIVMemory.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/IAudioDecoder.h"
#include "decode/OpusDecoder.h"

namespace {

using namespace vptest;

constexpr int64_t kNsPerSample48k = 1000000000 / 48000;  // 20833 ns, truncated

struct Run {
  int64_t start = -1;  // timestamp of the first start marker
  int64_t timestamp;
  uint32_t samples;
};

// What a decoder delivered, in order.
struct Decoded {
  uint32_t channels = 0;
  std::vector<int16_t> samples;  // interleaved, all frames after the last start marker
  std::vector<Run> frames;       // one per PcmFrame since the last start marker
  int64_t marker = -1;           // the last start marker's timestamp
  int markers = 0;
  uint32_t decodedPackets = 0;
  uint32_t failedPackets = 0;
  int32_t parserError = 0;
};

// Pops the decoder's output to its end (or a bounded wait without frames).
void Drain(PcmFrameQueue& queue, Decoded* out) {
  for (;;) {
    if (!WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); })) {
      ADD_FAILURE() << "no PCM within the wait";
      return;
    }
    FrameHandle<PcmFrame> frame = queue.Pop();
    if (!frame) return;
    if (frame->sampleCount == 0 && frame->channels == 0) {
      // A start marker: what follows replaces what came before it.
      ++out->markers;
      out->marker = frame->timestamp;
      out->samples.clear();
      out->frames.clear();
      continue;
    }
    EXPECT_GE(out->markers, 1) << "samples before a start marker";
    out->channels = frame->channels;
    out->frames.push_back(Run{out->marker, frame->timestamp, frame->sampleCount});
    out->samples.insert(out->samples.end(), frame->samples, frame->samples + size_t(frame->sampleCount) * frame->channels);
  }
}

// The whole audio track of a file through WebMParser and OpusDecoder; with
// `seekNs` >= 0 the parser seeks there first.
Decoded DecodeFile(const std::string& path, int64_t seekNs = -1) {
  Decoded decoded;
  const std::vector<unsigned char> bytes = ReadFile(path);
  EXPECT_FALSE(bytes.empty()) << path;
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  EXPECT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }));
  EncodedAudioQueue* encoded = parser->IsMetadataParsed() ? parser->GetAudioQueue() : nullptr;
  EXPECT_TRUE(encoded);
  if (!encoded) return decoded;
  if (seekNs >= 0) {
    // The decoder comes once the seek is carried out, so the parser's
    // output after the seek's flush marker is all it decodes, from a fresh
    // state as after a marker. The reader carries the seek out on its own
    // thread: until it flushes, the queue may still be the finished one of a
    // file read to its end.
    const uint64_t flushes = encoded->FlushCount();
    parser->Seek(seekNs);
    if (!WaitUntil([&] { return encoded->FlushCount() != flushes; })) {
      ADD_FAILURE() << "the seek never flushed the queue";
      return decoded;
    }
    for (bool marker = false; !marker;) {
      KivPtr<IEncodedFrame> frame;
      if (WaitUntil([&] { return encoded->Size() > 0 || encoded->IsFinished(); })) frame = encoded->Pop();
      if (!frame) {
        ADD_FAILURE() << "no flush marker after the seek";
        return decoded;
      }
      marker = frame->IsFlushMarker();
    }
  }
  {
    OpusDecoder decoder(*parser->GetAudioMetadata(), encoded);
    EXPECT_EQ(decoder.GetError(), 0);

    Drain(*decoder.GetFrameQueue(), &decoded);
    decoded.decodedPackets = decoder.GetDecodedPackets();
    decoded.failedPackets = decoder.GetFailedPackets();
    parser->Stop();  // the decode thread may wait in the encoded queue
  }
  decoded.parserError = parser->GetError();
  return decoded;
}

// ffmpeg's libopus decode of the file's first audio track.
std::vector<int16_t> FfmpegPcm(const std::string& path) {
  const std::string command = "ffmpeg -v error -nostdin -c:a libopus -i '" + path + "' -map 0:a:0 -f s16le - 2>/dev/null";
  std::vector<int16_t> pcm;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return pcm;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  pcm.resize(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return pcm;
}

int MaxDifference(const int16_t* a, const int16_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// "rust-av/bbb-vp9-opus.webm" -> "rust_av_bbb_vp9_opus", for test names.
std::string ParamName(std::string path) {
  path = path.substr(0, path.find('.'));
  for (char& c : path)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return path;
}

struct CorpusFile {
  const char* name;
  uint32_t channels;
  int64_t firstSampleNs;  // block time - CodecDelay + pre-skip of the first audio block
};
void PrintTo(const CorpusFile& file, std::ostream* out) { *out << file.name; }

class OpusCorpus : public testing::TestWithParam<CorpusFile> {};

TEST_P(OpusCorpus, PcmEqualsFfmpegLibopusWithTheSameTrims) {
  const CorpusFile& file = GetParam();
  const std::string path = CorpusPath(file.name);
  const Decoded ours = DecodeFile(path);
  const std::vector<int16_t> reference = FfmpegPcm(path);
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(ours.parserError, 0);
  EXPECT_EQ(ours.markers, 1);
  EXPECT_EQ(ours.failedPackets, 0u);
  ASSERT_EQ(ours.channels, file.channels);
  ASSERT_EQ(ours.samples.size(), reference.size()) << "samples per channel: ours " << ours.samples.size() / file.channels
                                                   << ", ffmpeg " << reference.size() / file.channels;
  const int worst = MaxDifference(ours.samples.data(), reference.data(), reference.size());
  EXPECT_LE(worst, 2);
  std::printf("%s: %zu samples x %u channels, largest difference to ffmpeg %d\n", file.name,
              reference.size() / file.channels, file.channels, worst);

  // The start marker and every frame carry the media time of their first
  // sample: frames follow each other without gaps (within the blocks'
  // millisecond times), the first at the start marker.
  ASSERT_FALSE(ours.frames.empty());
  EXPECT_EQ(ours.marker, ours.frames.front().timestamp);
  EXPECT_NEAR(double(ours.marker), double(file.firstSampleNs), double(kNsPerSample48k));
  for (size_t i = 1; i < ours.frames.size(); ++i) {
    const int64_t expected = ours.frames[i - 1].timestamp + int64_t(ours.frames[i - 1].samples) * 1000000000 / 48000;
    EXPECT_NEAR(double(ours.frames[i].timestamp), double(expected), 1e6) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpusCorpus,
    testing::Values(CorpusFile{"rust-av/bbb-vp9-opus.webm", 1, 16000000},
                    CorpusFile{"mediabunny/trim-buck-bunny.webm", 2, 6500000},
                    CorpusFile{"bakape/with_sound_vp9.webm", 6, 0},
                    CorpusFile{"ts-ebml/chrome57.webm", 1, 293000000},
                    CorpusFile{"nestegg/detodos.webm", 1, 0},
                    CorpusFile{"libwebm/bbb_480p_vp9_opus_1second.webm", 6, 0}),
    [](const testing::TestParamInfo<CorpusFile>& info) { return ParamName(info.param.name); });

// Index of the sample at media time `ns` in a straight decode.
size_t SampleAt(const Decoded& straight, int64_t ns) {
  size_t index = 0;
  for (size_t i = 0; i < straight.frames.size(); ++i) {
    const Run& frame = straight.frames[i];
    if (i + 1 == straight.frames.size() || straight.frames[i + 1].timestamp > ns)
      return index + size_t(std::llround(double(ns - frame.timestamp) * 48000 / 1e9));
    index += frame.samples;
  }
  return index;
}

struct SeekCase {
  const char* name;
  int64_t targetNs;
};
void PrintTo(const SeekCase& c, std::ostream* out) { *out << c.name << " at " << c.targetNs << " ns"; }

class OpusSeek : public testing::TestWithParam<SeekCase> {};

// The decoder has converged on at least 80 ms of preroll when the first kept
// sample comes. On these files it converges exactly (measured difference 0;
// without reading ahead of a target just after a cluster start it is 384);
// the bound leaves the same room as the comparison with ffmpeg.
constexpr int kSeekBound = 2;

TEST_P(OpusSeek, SamplesFromTheTargetOnEqualTheStraightDecodeAndNoneComeFromBefore) {
  const SeekCase& c = GetParam();
  const std::string path = CorpusPath(c.name);
  const Decoded straight = DecodeFile(path);
  const Decoded seek = DecodeFile(path, c.targetNs);
  ASSERT_FALSE(seek.frames.empty());
  EXPECT_EQ(seek.marker, seek.frames.front().timestamp);
  // Nothing from before the target, and no more than one block lost after
  // it (the longest here: eight laced packets, 160 ms).
  EXPECT_GE(seek.marker, c.targetNs);
  EXPECT_LT(seek.marker, c.targetNs + 200000000);
  const size_t from = SampleAt(straight, seek.marker) * straight.channels;
  ASSERT_EQ(seek.samples.size(), straight.samples.size() - from) << "the seek's output runs to the same end";
  const int worst = MaxDifference(seek.samples.data(), straight.samples.data() + from, seek.samples.size());
  EXPECT_LE(worst, kSeekBound);
  std::printf("%s seek to %lld: first sample at %lld, largest difference to the straight decode %d\n", c.name,
              static_cast<long long>(c.targetNs), static_cast<long long>(seek.marker), worst);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OpusSeek,
    testing::Values(SeekCase{"rust-av/bbb-vp9-opus.webm", 500000000},
                    // just after the cluster start at 2 s, and between two
                    SeekCase{"mediabunny/trim-buck-bunny.webm", 2010000000},
                    SeekCase{"mediabunny/trim-buck-bunny.webm", 3500000000},
                    SeekCase{"bakape/with_sound_vp9.webm", 1000000000},
                    SeekCase{"ts-ebml/chrome57.webm", 3000000000},
                    SeekCase{"nestegg/detodos.webm", 1500000000},
                    SeekCase{"libwebm/bbb_480p_vp9_opus_1second.webm", 30000000}),
    [](const testing::TestParamInfo<SeekCase>& info) {
      return ParamName(info.param.name) + "_at_" + std::to_string(info.param.targetNs / 1000000) + "ms";
    });

// One packet of a track, borrowed (the track outlives the decoder's input).
KivPtr<IEncodedFrame> MakePacket(const Bytes& lace, int64_t timestampNs, int64_t paddingNs = 0) {
  BlockOptions options;
  options.discardPaddingNs = paddingNs;
  return MakeBlock(lace, timestampNs, options);
}

// The Opus track of a file, read once through the parser: its metadata and
// its packets (one per block in the files used here) with their times.
struct Track {
  AudioMetadata metadata;
  std::vector<Bytes> packets;
  std::vector<int64_t> times;
};

Track ReadTrack(const std::string& path) {
  Track track;
  const std::vector<unsigned char> bytes = ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
  EXPECT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }));
  if (!parser->IsMetadataParsed()) return track;
  track.metadata = *parser->GetAudioMetadata();
  while (KivPtr<IEncodedFrame> frame = parser->GetAudioQueue()->Pop()) {
    const unsigned char* data;
    uint32_t size;
    for (int32_t i = 0; frame->GetFrame(i, &data, &size); ++i) {
      track.packets.emplace_back(data, data + size);
      track.times.push_back(frame->GetTimestamp());
    }
  }
  return track;
}

// Decodes hand-made blocks to the end of `encoded`, which the caller has
// filled and finished.
Decoded DecodeQueue(const AudioMetadata& metadata, EncodedAudioQueue* encoded) {
  Decoded decoded;
  OpusDecoder decoder(metadata, encoded);
  EXPECT_EQ(decoder.GetError(), 0);
  Drain(*decoder.GetFrameQueue(), &decoded);
  decoded.decodedPackets = decoder.GetDecodedPackets();
  decoded.failedPackets = decoder.GetFailedPackets();
  return decoded;
}

Decoded DecodePackets(const Track& track, const std::vector<Bytes>& packets) {
  EncodedAudioQueue encoded(SpanLimit{30000000000});
  for (size_t i = 0; i < packets.size(); ++i) encoded.Push(MakePacket(packets[i], track.times[i]));
  encoded.Finish();
  return DecodeQueue(track.metadata, &encoded);
}

// A header that does not describe a stream libopus can decode, or one that
// does not agree with the track, is error 1: the player reports "audio codec
// is not supported". Made by the factory, as the controller makes it.
TEST(OpusDecoderSetup, MalformedOrMismatchedHeadersAreUnsupported) {
  const Track mono = ReadTrack(CorpusPath("rust-av/bbb-vp9-opus.webm"));
  const Track surround = ReadTrack(CorpusPath("bakape/with_sound_vp9.webm"));
  ASSERT_EQ(mono.metadata.codecData[0].size, 19u);
  ASSERT_EQ(surround.metadata.codecData[0].size, 27u);  // family 1: streams 4, coupled 2, six mapping bytes
  struct Case {
    const char* what;
    const Track* track;
    std::function<void(Bytes&, AudioMetadata&)> change;
    int32_t error;
  };
  const Case cases[] = {
      {"mono as it is", &mono, [](Bytes&, AudioMetadata&) {}, 0},
      {"5.1 as it is", &surround, [](Bytes&, AudioMetadata&) {}, 0},
      {"a newer minor version", &mono, [](Bytes& h, AudioMetadata&) { h[8] = 0x0f; }, 0},
      {"too short", &mono, [](Bytes& h, AudioMetadata&) { h.resize(18); }, 1},
      {"no header", &mono, [](Bytes& h, AudioMetadata&) { h.clear(); }, 1},
      {"another magic", &mono, [](Bytes& h, AudioMetadata&) { h[7] = 'X'; }, 1},
      {"another major version", &mono, [](Bytes& h, AudioMetadata&) { h[8] = 0x10; }, 1},
      {"channel count 0", &mono, [](Bytes& h, AudioMetadata& m) { h[9] = 0; m.channels = 0; }, 1},
      {"family 0 with three channels", &mono, [](Bytes& h, AudioMetadata& m) { h[9] = 3; m.channels = 3; }, 1},
      {"family 2", &mono, [](Bytes& h, AudioMetadata&) { h[18] = 2; h.insert(h.end(), {1, 0, 0}); }, 1},
      {"family 1, no streams", &surround, [](Bytes& h, AudioMetadata&) { h[19] = 0; }, 1},
      {"family 1, more coupled than streams", &surround, [](Bytes& h, AudioMetadata&) { h[20] = 5; }, 1},
      {"family 1, a mapping past the decoded channels", &surround, [](Bytes& h, AudioMetadata&) { h[26] = 6; }, 1},
      {"family 1, the mapping cut short", &surround, [](Bytes& h, AudioMetadata&) { h.pop_back(); }, 1},
      {"nine channels", &surround,
       [](Bytes& h, AudioMetadata& m) {
         h[9] = 9;
         m.channels = 9;
         h.insert(h.end(), {5, 5, 5});
       },
       1},
      {"the container's channels differ", &mono, [](Bytes&, AudioMetadata& m) { m.channels = 2; }, 1},
      {"a rate other than 48 kHz", &mono, [](Bytes&, AudioMetadata& m) { m.sampleRate = 44100; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioMetadata metadata = c.track->metadata;
    Bytes head(metadata.codecData[0].data, metadata.codecData[0].data + metadata.codecData[0].size);
    c.change(head, metadata);
    if (head.empty())
      metadata.codecData[0].Clear();
    else
      metadata.codecData[0].Assign(head.data(), static_cast<uint32_t>(head.size()));
    EncodedAudioQueue encoded(SpanLimit{30000000000});
    encoded.Finish();
    KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(metadata, &encoded));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->GetError(), c.error);
    if (c.error != 0) {
      // No thread runs and nothing ever comes.
      EXPECT_FALSE(decoder->GetFrameQueue()->IsFinished());
      EXPECT_EQ(decoder->GetFrameQueue()->Size(), 0u);
    }
  }
}

// A packet libopus rejects, and an empty one, are concealed: the audio keeps
// its length and its times, and only those packets count as failed.
TEST(OpusDecoderPackets, RejectedAndEmptyPacketsAreConcealedAndCounted) {
  const Track track = ReadTrack(CorpusPath("rust-av/bbb-vp9-opus.webm"));
  ASSERT_GT(track.packets.size(), 30u);
  const Decoded clean = DecodePackets(track, track.packets);
  std::vector<Bytes> damaged = track.packets;
  damaged[10] = {0x03, 0x00};  // a code 3 packet of no frames
  damaged[20].clear();
  const Decoded decoded = DecodePackets(track, damaged);
  EXPECT_EQ(decoded.failedPackets, 2u);
  EXPECT_EQ(decoded.decodedPackets, track.packets.size() - 2);
  ASSERT_EQ(decoded.samples.size(), clean.samples.size());
  ASSERT_EQ(decoded.frames.size(), clean.frames.size());
  for (size_t i = 0; i < clean.frames.size(); ++i) EXPECT_EQ(decoded.frames[i].timestamp, clean.frames[i].timestamp);
  // Up to the first damaged packet nothing changes.
  size_t before = 0;
  for (size_t i = 0; i < 10; ++i) before += clean.frames[i].samples;
  EXPECT_EQ(MaxDifference(decoded.samples.data(), clean.samples.data(), before), 0);
}

// The header's output gain (Q7.8 dB) scales every sample.
TEST(OpusDecoderGain, OutputGainScalesTheSamples) {
  const Track track = ReadTrack(CorpusPath("mediabunny/trim-buck-bunny.webm"));
  const Decoded plain = DecodePackets(track, track.packets);
  for (int gain : {-1536, 768}) {  // -6 dB, +3 dB
    SCOPED_TRACE(gain);
    Track louder = track;
    Bytes head(track.metadata.codecData[0].data, track.metadata.codecData[0].data + track.metadata.codecData[0].size);
    head[16] = static_cast<unsigned char>(gain & 0xff);
    head[17] = static_cast<unsigned char>((gain >> 8) & 0xff);
    louder.metadata.codecData[0].Assign(head.data(), static_cast<uint32_t>(head.size()));
    const Decoded scaled = DecodePackets(louder, louder.packets);
    ASSERT_EQ(scaled.samples.size(), plain.samples.size());
    const double factor = std::pow(10.0, gain / 256.0 / 20.0);
    int worst = 0;
    for (size_t i = 0; i < plain.samples.size(); ++i) {
      const double expected = std::clamp(std::round(plain.samples[i] * factor), -32768.0, 32767.0);
      worst = std::max(worst, int(std::abs(expected - scaled.samples[i])));
    }
    // The gain is applied before the rounding to 16 bits, the plain decode's
    // samples are already rounded: factor + 1 of difference at most.
    EXPECT_LE(worst, 3);
  }
}

// DiscardPadding trims the decoded audio of its block: positive from the
// end, negative from the start; the frame's time moves with its first
// sample.
TEST(OpusDecoderPackets, DiscardPaddingTrimsTheBlocksOutput) {
  const Track track = ReadTrack(CorpusPath("rust-av/bbb-vp9-opus.webm"));
  const size_t count = 10;
  std::vector<Bytes> packets(track.packets.begin(), track.packets.begin() + count);
  const Decoded clean = DecodePackets(track, packets);
  EncodedAudioQueue encoded(SpanLimit{30000000000});
  for (size_t i = 0; i < count; ++i) {
    const int64_t padding = i == 5 ? -5000000 : i == count - 1 ? 10000000 : 0;  // 240 and 480 samples
    encoded.Push(MakePacket(packets[i], track.times[i], padding));
  }
  encoded.Finish();
  const Decoded trimmed = DecodeQueue(track.metadata, &encoded);
  ASSERT_EQ(trimmed.frames.size(), count);
  EXPECT_EQ(trimmed.frames[5].samples, clean.frames[5].samples - 240);
  EXPECT_EQ(trimmed.frames[5].timestamp, clean.frames[5].timestamp + 5000000);
  EXPECT_EQ(trimmed.frames[count - 1].samples, clean.frames[count - 1].samples - 480);
  EXPECT_EQ(trimmed.frames[count - 1].timestamp, clean.frames[count - 1].timestamp);
  size_t at = 0, cleanAt = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t skip = i == 5 ? 240 : 0;
    EXPECT_EQ(MaxDifference(trimmed.samples.data() + at, clean.samples.data() + cleanAt + skip, trimmed.frames[i].samples), 0)
        << "frame " << i;
    at += trimmed.frames[i].samples;
    cleanAt += clean.frames[i].samples;
  }
}

// Trims given in ns that fall between two samples are taken to the nearest
// sample, never cut down: a DiscardPadding (either end) and the CodecDelay
// dropped after preroll. Truncated, 4999990 ns of padding would trim 239
// samples rather than 240, and a trim just past a half sample one too few.
TEST(OpusDecoderPackets, TrimsBetweenTwoSamplesAreRoundedToTheNearest) {
  const Track track = ReadTrack(CorpusPath("rust-av/bbb-vp9-opus.webm"));
  ASSERT_GT(track.packets.size(), 4u);
  const Decoded clean = DecodePackets(track, std::vector<Bytes>(track.packets.begin(), track.packets.begin() + 4));
  ASSERT_EQ(clean.frames.size(), 4u);
  const uint32_t blockSamples = clean.frames[2].samples;
  ASSERT_GT(blockSamples, 400u);
  struct Case {
    int64_t ns;
    uint32_t samples;  // 48 kHz samples the trim is to the nearest
  };
  const Case cases[] = {
      {4999990, 240},   // 239.9995
      {5000010, 240},   // 240.0005
      {5010417, 241},   // 240.50002
      {5010400, 240},   // 240.4992
      {6499990, 312},   // 311.9995, the usual 6.5 ms CodecDelay a little short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ns << " ns");
    for (const int64_t sign : {1, -1}) {
      SCOPED_TRACE(sign > 0 ? "DiscardPadding from the end" : "DiscardPadding from the start");
      EncodedAudioQueue encoded(SpanLimit{30000000000});
      for (size_t i = 0; i < 4; ++i) encoded.Push(MakePacket(track.packets[i], track.times[i], i == 2 ? sign * c.ns : 0));
      encoded.Finish();
      const Decoded trimmed = DecodeQueue(track.metadata, &encoded);
      ASSERT_EQ(trimmed.frames.size(), 4u);
      EXPECT_EQ(trimmed.frames[2].samples, blockSamples - c.samples);
    }
    {
      SCOPED_TRACE("CodecDelay after preroll");
      AudioMetadata metadata = track.metadata;
      metadata.codecDelayNs = c.ns;
      EncodedAudioQueue encoded(SpanLimit{30000000000});
      for (size_t i = 0; i < 4; ++i) {
        BlockOptions options;
        options.preroll = i < 2;
        encoded.Push(MakeBlock(track.packets[i], track.times[i], options));
      }
      encoded.Finish();
      const Decoded decoded = DecodeQueue(metadata, &encoded);
      ASSERT_EQ(decoded.frames.size(), 2u);
      EXPECT_EQ(decoded.frames[0].samples, blockSamples - c.samples);
    }
  }
}

// A laced block at the last time the demuxer accepts: the time of each lace
// after the first, and of what plays after them, stops at the end of the
// range instead of wrapping round to before the start.
TEST(OpusDecoderPackets, TimesAtTheTopOfTheRangeStopThere) {
  const Decoded decoded = DecodeFile(FixturePath("fuzz/opus-time-near-int64max.min.webm"));
  ASSERT_FALSE(decoded.frames.empty());
  for (size_t i = 1; i < decoded.frames.size(); ++i)
    EXPECT_GE(decoded.frames[i].timestamp, decoded.frames[i - 1].timestamp) << "frame " << i;
  EXPECT_EQ(decoded.frames.back().timestamp, INT64_MAX);
}

// A seek as the controller and parser make it: the consumer flushes the
// decoded queue while the decoder still works through blocks from before
// the seek; none of those reaches the queue. Then the end of the input,
// and a seek after it: the flush marker reopens the output, a start marker
// comes first, and the decoder starts afresh (its output equals a decode
// from the start of the stream).
TEST(OpusDecoderFlush, NoSoundFromBeforeASeekAndAFreshStartAtTheMarker) {
  const Track track = ReadTrack(CorpusPath("rust-av/bbb-vp9-opus.webm"));
  ASSERT_GT(track.packets.size(), 45u);
  const size_t before = 45;  // more than the output queue holds
  EncodedAudioQueue encoded(SpanLimit{30000000000});
  for (size_t i = 0; i < before; ++i) encoded.Push(MakePacket(track.packets[i], track.times[i]));
  OpusDecoder decoder(track.metadata, &encoded);
  ASSERT_EQ(decoder.GetError(), 0);
  PcmFrameQueue& output = *decoder.GetFrameQueue();
  ASSERT_TRUE(WaitUntil([&] { return output.IsFull(); }));
  output.Flush();
  ASSERT_TRUE(WaitUntil([&] { return decoder.GetDecodedPackets() == before; }));
  encoded.Finish();
  // The end of the input from before the consumer's flush is not the end
  // of the seek's run: the output stays open for the marker to come.
  EXPECT_FALSE(WaitUntil([&] { return output.IsFinished(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(output.Size(), 0u) << "frames decoded from before the seek were queued";

  // The seek after the end: the parser flushes its queue, then sends the
  // marker and the blocks from the target on (here the stream's first five
  // packets again, 10 s later).
  const int64_t later = 10000000000;
  encoded.Flush();
  encoded.Push(MakeFlushMarker(0, later + track.times[0]));
  const size_t after = 5;
  for (size_t i = 0; i < after; ++i) encoded.Push(MakePacket(track.packets[i], later + track.times[i]));
  encoded.Finish();
  ASSERT_TRUE(WaitUntil([&] { return output.IsFinished(); }));
  Decoded decoded;
  Drain(output, &decoded);
  EXPECT_EQ(decoded.markers, 1);
  EXPECT_EQ(decoded.marker, later + track.times[0]);  // the pre-skip is dropped again
  const Decoded start = DecodePackets(track, std::vector<Bytes>(track.packets.begin(), track.packets.begin() + after));
  ASSERT_EQ(decoded.samples.size(), start.samples.size());
  EXPECT_EQ(MaxDifference(decoded.samples.data(), start.samples.data(), start.samples.size()), 0);
}

}  // namespace
