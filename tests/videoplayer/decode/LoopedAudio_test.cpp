// Both audio decoders behind the looped parser: the passes come in one run
// with no flush marker between them, and each pass's sound lasts exactly
// as long as the pass, so pass k's samples are pass 0's, k durations later,
// to the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "KIVMemory.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"
#include "decode/IAudioDecoder.h"

namespace {

using namespace vptest;

struct LoopedRun {
  int markers = 0;
  int64_t start = 0;  // the run's start marker
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<int16_t> samples;  // interleaved, the whole run
};

// The first `passes` passes (and a little more) of the audio of `path`,
// played looped.
LoopedRun DecodeLooped(const std::string& path, int passes, int64_t* duration) {
  LoopedRun run;
  const std::vector<unsigned char> bytes = ReadFile(path);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, true));
  EXPECT_TRUE(WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; }));
  if (!parser->IsMetadataParsed()) return run;
  *duration = parser->GetDuration();
  KivPtr<IAudioDecoder> decoder(CreateAudioDecoder(*parser->GetAudioMetadata(), parser->GetAudioQueue()));
  EXPECT_TRUE(decoder && decoder->GetError() == 0);
  if (!decoder) return run;
  PcmFrameQueue& queue = *decoder->GetFrameQueue();
  for (;;) {
    if (!WaitUntil([&] { return queue.Size() > 0 || queue.IsFinished(); })) {
      ADD_FAILURE() << "no PCM within the wait";
      break;
    }
    FrameHandle<PcmFrame> frame = queue.Pop();
    if (!frame) break;
    if (frame->sampleCount == 0) {
      ++run.markers;
      run.start = frame->timestamp;
      run.rate = frame->sampleRate;
      continue;
    }
    run.channels = frame->channels;
    run.samples.insert(run.samples.end(), frame->samples, frame->samples + size_t(frame->sampleCount) * frame->channels);
    const double heard = double(run.samples.size() / run.channels) / run.rate;
    if (heard * 1e9 > (passes + 0.5) * *duration) break;
  }
  parser->Stop();  // the decode thread may wait in the encoded queue
  decoder.reset();
  return run;
}

TEST(LoopedAudio, EachPassSoundsPassZeroItsDurationsLater) {
  for (const char* file : {"vp8-vorbis.webm", "audio-only.webm", "vp8-opus.webm"}) {
    SCOPED_TRACE(file);
    const int passes = 4;
    int64_t d = 0;
    const LoopedRun run = DecodeLooped(FixturePath(file), passes, &d);
    ASSERT_EQ(run.markers, 1) << "one run through every pass";
    ASSERT_GT(run.channels, 0u);
    const size_t frames = run.samples.size() / run.channels;
    // A window in the middle of the pass, away from the seams.
    const double pass = double(d) * run.rate / 1e9;
    const size_t from = size_t(pass * 0.2), to = size_t(pass * 0.8);
    for (int k = 1; k < passes; ++k) {
      SCOPED_TRACE("pass " + std::to_string(k));
      const long expected = std::lround(k * pass);
      ASSERT_LE(expected + to, frames);
      // Where pass k's window matches pass 0's: within a sample of k durations.
      long found = -1;
      for (long shift = expected - 1; shift <= expected + 1 && found < 0; ++shift) {
        bool same = true;
        for (size_t i = from * run.channels; i < to * run.channels && same; ++i)
          same = run.samples[size_t(shift) * run.channels + i] == run.samples[i];
        if (same) found = shift;
      }
      EXPECT_NE(found, -1) << "pass " << k << " is not pass 0 within a sample of " << expected;
    }
  }
}

}  // namespace
