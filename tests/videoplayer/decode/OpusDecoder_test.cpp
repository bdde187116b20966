// OpusDecoder fed by the real WebM parser over the corpus's Opus files, and
// by hand-made queues where a test needs a given packet or marker.
#include <gtest/gtest.h>

#include <algorithm>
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

struct CorpusFile {
  const char* name;
  uint32_t channels;
  int64_t firstSampleNs;  // block time - CodecDelay + pre-skip of the first audio block
};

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
    [](const testing::TestParamInfo<CorpusFile>& info) {
      std::string name = info.param.name;
      name = name.substr(0, name.find('.'));
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
