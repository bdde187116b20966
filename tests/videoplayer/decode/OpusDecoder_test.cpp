// OpusDecoder fed by the real WebM parser over the corpus's Opus files, and
// by hand-made queues where a test needs a given packet or marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// `seekNs` >= 0 the parser seeks there first and only the output after the
// seek's flush is kept.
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
  {
    OpusDecoder decoder(*parser->GetAudioMetadata(), encoded);
    EXPECT_EQ(decoder.GetError(), 0);
    if (seekNs >= 0) {
      // As the controller does: the decoded queue first, then the parser.
      decoder.GetFrameQueue()->Flush();
      parser->Seek(seekNs);
    }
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

}  // namespace
