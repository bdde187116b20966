#include "playback/VideoController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeAudioSink.h"
#include "FakeCallLog.h"
#include "FakeControllerSeam.h"
#include "HostScopes.h"
#include "playback/Statistics.h"
#include "container/TestMemoryStream.h"
#include "TestUtil.h"
#include "quill/HostTestFace.h"

// Lets the tests read the playback stopwatch, which is the clock without a
// sink and must then carry exactly the pauses the sink would.
struct VideoControllerProbe {
  static const PausableStopwatch& PlaybackStopwatch(const VideoController& controller) {
    return controller.m_playbackStopwatch;
  }
};

namespace {

using vptest::CallLog;
using vptest::FakeAudioDecoder;
using vptest::FakeFile;
using vptest::FakeParser;
using vptest::FakeVideoDecoder;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kPicturePeriod = 40 * kMs;
constexpr uint32_t kDecodedPictures = 5;  // the fake decoder's queue limit

const char kFinishedLine[] = "VideoController: playback is finished";
const char kRunningLowLine[] =
    "VideoController: starting buffering because audio/video queues are running low on frames";
const char kFollowUpLine[] = "VideoController: starting buffering followup pause";
const char kResumingLine[] = "VideoController: resuming playback after buffering";
const char kInitialBufferingStat[] = "VideoPlayer/initialBuffering";
const char kBufferingStat[] = "VideoPlayer/buffering";
const char kDestructorTimeStat[] = "VideoPlayer/destructorTime";

// The media clock: the sink when the player has one, else the controller's
// playback stopwatch.
enum class Clock { Sink, Stopwatch };

std::string ClockName(const ::testing::TestParamInfo<Clock>& info) {
  return info.param == Clock::Sink ? "Sink" : "Stopwatch";
}

void PrintTo(Clock clock, std::ostream* os) { *os << (clock == Clock::Sink ? "the sink's clock" : "the stopwatch"); }

// The texts the module logged. Every line must be on the module's channel
// with log type 0.
std::vector<std::string> LoggedLines() {
  std::vector<std::string> texts;
  for (const quill::LogLine& line : quill::host::LogLines()) {
    EXPECT_EQ(line.facility, "_videoplayer") << line.text;
    EXPECT_EQ(line.channel, "Main") << line.text;
    EXPECT_EQ(line.type, 0) << line.text;
    texts.push_back(line.text);
  }
  return texts;
}

quill::StatisticRecord Statistic(const std::string& name) { return quill::host::Statistics()[name]; }

void ResetObservations() {
  CallLog::Clear();
  quill::host::ClearLog();
  quill::host::ResetStatisticsTotals();
}

// One controller over the fakes, fed the way the worker threads would feed
// it. Wall time is the host's manual clock and moves only through PlayFor or
// clock.Advance; the fake sink's playback time moves with PlayFor while it
// plays.
class Rig {
 public:
  explicit Rig(Clock kind = Clock::Sink, const FakeFile& file = FakeFile()) : Rig(kind, file, m_ownSink) {}
  // Plays through `player`'s sink, which must outlive the rig.
  explicit Rig(vptest::FakeAudioSink& player) : Rig(Clock::Sink, FakeFile(), player) {}

 private:
  Rig(Clock kind, const FakeFile& file, vptest::FakeAudioSink& player) : sink(player), m_kind(kind) {
    ResetObservations();
    seam.file = file;
    controller = std::make_unique<VideoController>(kind == Clock::Sink ? &sink : nullptr, &stream, 1, false,
                                                   vptest::FakeControllerSeam::Factories());
  }

 public:
  FakeParser& Parser() { return *seam.parser; }
  FakeVideoDecoder* Video() { return seam.videoDecoder; }
  FakeAudioDecoder* Audio() { return seam.audioDecoder; }
  State GetState() { return controller->GetState(); }
  void Update() { controller->Update(); }
  int64_t MediaTime() { return controller->GetMediaTime(); }
  int32_t StopwatchPauses() { return VideoControllerProbe::PlaybackStopwatch(*controller).PauseCount(); }

  // Pauses outstanding on this rig's clock; the other one must hold none.
  int ClockPauses() {
    const int sinkPauses = sink.PauseCount();
    const int stopwatchPauses = StopwatchPauses();
    EXPECT_EQ(m_kind == Clock::Sink ? stopwatchPauses : sinkPauses, 0) << "pauses on the clock not in use";
    return m_kind == Clock::Sink ? sinkPauses : stopwatchPauses;
  }

  void PlayFor(int64_t ns) {
    clock.Advance(static_cast<uint64_t>(ns));
    sink.Play(ns);
  }

  void ParseMetadata() {
    Parser().FinishMetadata();
    Update();
  }
  // Tops the decoded queues up (pictures going on from the last one queued)
  // and gives the parser's encoded queues what the next initial buffering
  // waits for: 30 s of audio, or without audio 30 video blocks.
  void FillFrom(int64_t mediaTime) {
    m_nextPicture = mediaTime;
    Refill();
    if (Parser().GetAudioQueue()) {
      Parser().PushAudio(mediaTime);
      Parser().PushAudio(mediaTime + FakeParser::kAudioSpanNs);
    } else if (EncodedVideoQueue* video = Parser().GetVideoQueue()) {
      for (uint32_t i = video->Size(); i < FakeParser::kVideoCount; ++i) Parser().PushVideo(mediaTime);
    }
  }
  void Refill() {
    if (Audio()) Audio()->PushFrames(FakeAudioDecoder::kQueueLimit - Audio()->GetFrameQueue()->Size(), m_nextPicture);
    if (Video()) {
      for (uint32_t i = Video()->GetFrameQueue()->Size(); i < kDecodedPictures; ++i) PushPicture();
    }
  }
  void PushPicture() {
    Video()->PushFrame(m_nextPicture);
    m_nextPicture += kPicturePeriod;
  }
  // The decoded queues fall below what playback needs: the audio one under
  // ten frames, or without audio the picture queue runs dry.
  void RunLow() {
    if (Audio())
      Audio()->Drain(Audio()->GetFrameQueue()->Size() - 5);
    else
      Video()->Drain();
  }
  // The decoders and the sink reach the end of the stream.
  void EndOfStream() {
    Parser().FinishQueues();
    if (Video()) Video()->Finish();
    if (Audio()) Audio()->Finish();
    sink.SetFinished(true);
  }
  // The end of the stream is reached and played up to its last picture,
  // which shows for this one tick; the next tick ends playback.
  void PlayToTheLastPicture() {
    EndOfStream();
    PlayFor(kSecond);
    Update();
  }

  void DriveTo(State state) {
    switch (state) {
      case State::PARSING_METADATA:
        return;
      case State::INITIAL_BUFFERING:
        ParseMetadata();
        break;
      case State::PLAYING:
        ParseMetadata();
        FillFrom(0);
        Update();
        break;
      case State::BUFFERING:
        DriveTo(State::PLAYING);
        RunLow();
        Update();
        break;
      case State::FINISHING_BUFFERING:
        DriveTo(State::BUFFERING);
        Refill();
        Update();
        break;
      case State::DONE:
        DriveTo(State::PLAYING);
        PlayToTheLastPicture();
        Update();
        break;
      case State::UNINITIALIZED:
        FAIL() << "a controller is never UNINITIALIZED";
    }
    ASSERT_EQ(GetState(), state) << "driving to " << StateName(state);
  }

  // Declared first so that they outlive the controller and the fakes.
  vptest::ScopedManualClock clock;
  TestMemoryStream stream{nullptr, nullptr};

 private:
  vptest::FakeAudioSink m_ownSink;

 public:
  vptest::FakeAudioSink& sink;
  vptest::FakeControllerSeam seam;
  std::unique_ptr<VideoController> controller;

 private:
  const Clock m_kind;
  int64_t m_nextPicture = 0;
};

// Timestamps of the pictures that came home after the first `skip`.
std::vector<int64_t> ReleasedAfter(FakeVideoDecoder* video, size_t skip) {
  std::vector<int64_t> released = video->Released();
  return std::vector<int64_t>(released.begin() + static_cast<std::ptrdiff_t>(std::min(skip, released.size())),
                              released.end());
}

// ---------------------------------------------------------------- transitions

struct Transition {
  const char* name;
  State from;
  std::function<void(Rig&)> trigger;  // done before the one Update under test
  State to;
  std::vector<std::string> logLines;
  const char* statistic;  // the one buffering statistic fed, or nullptr
};

const Transition kTransitions[] = {
    {"parser error", State::PARSING_METADATA, [](Rig& r) { r.Parser().SetError(ParserError::MetadataUnreadable); },
     State::DONE, {}, nullptr},
    {"metadata not parsed yet", State::PARSING_METADATA, [](Rig&) {}, State::PARSING_METADATA, {}, nullptr},
    {"metadata parsed", State::PARSING_METADATA, [](Rig& r) { r.Parser().FinishMetadata(); },
     State::INITIAL_BUFFERING, {}, nullptr},
    {"queues not yet full", State::INITIAL_BUFFERING,
     [](Rig& r) {
       r.FillFrom(0);
       r.Video()->Drain();
       r.PushPicture();
     },
     State::INITIAL_BUFFERING, {}, nullptr},
    {"queues full", State::INITIAL_BUFFERING, [](Rig& r) { r.FillFrom(0); }, State::PLAYING, {},
     kInitialBufferingStat},
    {"end of stream, its last picture shown", State::PLAYING, [](Rig& r) { r.PlayToTheLastPicture(); }, State::DONE,
     {kFinishedLine}, nullptr},
    {"running low", State::PLAYING, [](Rig& r) { r.RunLow(); }, State::BUFFERING, {kRunningLowLine}, nullptr},
    {"end of stream while paused", State::PLAYING,
     [](Rig& r) {
       r.controller->Pause();
       r.EndOfStream();
       r.PlayFor(kSecond);
     },
     State::PLAYING, {}, nullptr},
    {"running low while paused", State::PLAYING,
     [](Rig& r) {
       r.controller->Pause();
       r.RunLow();
     },
     State::PLAYING, {}, nullptr},
    {"seek", State::PLAYING, [](Rig& r) { r.controller->Seek(kSecond); }, State::INITIAL_BUFFERING, {},
     nullptr},
    {"still running low", State::BUFFERING, [](Rig& r) { r.clock.Advance(10 * kSecond); }, State::BUFFERING,
     {}, nullptr},
    {"refilled", State::BUFFERING, [](Rig& r) { r.Refill(); }, State::FINISHING_BUFFERING, {kFollowUpLine},
     kBufferingStat},
    {"seek", State::BUFFERING, [](Rig& r) { r.controller->Seek(kSecond); }, State::INITIAL_BUFFERING, {},
     nullptr},
    {"just under 2 s, running low again", State::FINISHING_BUFFERING,
     [](Rig& r) {
       r.clock.Advance(2 * kSecond - 1000);
       r.RunLow();
     },
     State::FINISHING_BUFFERING, {}, nullptr},
    {"2 s", State::FINISHING_BUFFERING, [](Rig& r) { r.clock.Advance(2 * kSecond); }, State::PLAYING,
     {kResumingLine}, nullptr},
    // The running-low test waits for the end of the follow-up pause, and then
    // the same tick buffers again.
    {"2 s, running low again", State::FINISHING_BUFFERING,
     [](Rig& r) {
       r.clock.Advance(2 * kSecond);
       r.RunLow();
     },
     State::BUFFERING, {kResumingLine, kRunningLowLine}, nullptr},
    {"seek", State::FINISHING_BUFFERING, [](Rig& r) { r.controller->Seek(kSecond); }, State::INITIAL_BUFFERING,
     {}, nullptr},
    // A seek from DONE plays the file again from its target.
    {"seek", State::DONE, [](Rig& r) { r.controller->Seek(kSecond); }, State::INITIAL_BUFFERING, {}, nullptr},
};

class VideoControllerClockTest : public ::testing::TestWithParam<Clock> {};
INSTANTIATE_TEST_SUITE_P(EachClock, VideoControllerClockTest, ::testing::Values(Clock::Sink, Clock::Stopwatch), ClockName);

TEST_P(VideoControllerClockTest, EveryState_TransitionTable) {
  for (const Transition& row : kTransitions) {
    SCOPED_TRACE(std::string(StateName(row.from)) + " + " + row.name);
    Rig rig(GetParam());
    rig.DriveTo(row.from);
    if (HasFatalFailure()) return;
    ResetObservations();
    row.trigger(rig);
    rig.Update();
    EXPECT_EQ(rig.GetState(), row.to) << StateName(rig.GetState());
    EXPECT_EQ(LoggedLines(), row.logLines);
    for (const char* statistic : {kInitialBufferingStat, kBufferingStat}) {
      const bool fed = row.statistic && std::string(row.statistic) == statistic;
      EXPECT_EQ(Statistic(statistic).samples, fed ? 1u : 0u) << statistic;
    }
  }
}

// ---------------------------------------------------------------- construction and metadata

TEST_P(VideoControllerClockTest, Construction_PausesTheClockOnceAndOpensTheParser) {
  Rig rig(GetParam());
  EXPECT_EQ(rig.GetState(), State::PARSING_METADATA);
  EXPECT_EQ(rig.ClockPauses(), 1);
  EXPECT_FALSE(VideoControllerProbe::PlaybackStopwatch(*rig.controller).IsStarted());
  EXPECT_EQ(rig.controller->GetParser(), &rig.Parser());
  EXPECT_EQ(rig.seam.stream, &rig.stream);
  // Without a sink no audio is demuxed.
  EXPECT_EQ(rig.Parser().Streams(), GetParam() == Clock::Sink ? 3u : 2u);
  EXPECT_EQ(rig.Parser().AudioStreamIndex(), 1);
  EXPECT_FALSE(rig.Parser().Looped());
  EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);
  EXPECT_EQ(rig.sink.Starts(), 0);
}

TEST(VideoController, ParsingMetadata_FailedParserEndsQuietlyAndKeepsItsError) {
  Rig rig;
  rig.Parser().SetError(ParserError::MetadataUnreadable);
  // Later ticks must not ask the failed parser for queues (the fake checks).
  for (int i = 0; i < 3; ++i) rig.Update();
  EXPECT_EQ(rig.GetState(), State::DONE);
  EXPECT_TRUE(LoggedLines().empty());
  const PlaybackErrors errors = rig.controller->GetErrors();
  EXPECT_EQ(errors.parser, static_cast<int32_t>(ParserError::MetadataUnreadable));
  EXPECT_EQ(errors.audio, 0);
  EXPECT_EQ(errors.video, 0);
  EXPECT_EQ(rig.Video(), nullptr);
}

// Damage inside the first read-ahead: the reader has met it before the
// controller's first look at the metadata. What was read before it still
// plays, and the error waits until it has.
TEST(VideoController, ParsingMetadata_ReadErrorRightAfterTheMetadataStillPlays) {
  Rig rig;
  rig.Parser().FinishMetadata();
  rig.Parser().SetError(ParserError::StreamCorrupt);
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
  ASSERT_NE(rig.Video(), nullptr);
  EXPECT_EQ(rig.controller->GetErrors().parser, 0);
}

TEST(VideoController, ParsingMetadata_NoParserMemoryEndsAndTearsDown) {
  vptest::ScopedAllocationFailure failure("FakeParser");
  Rig rig;
  EXPECT_EQ(rig.controller->GetParser(), nullptr);
  rig.Update();
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::DONE);
  EXPECT_EQ(rig.controller->GetErrors().parser, 0);
  rig.controller->Seek(kSecond);
  CallLog::Clear();
  rig.controller.reset();
  EXPECT_EQ(CallLog::Entries(), std::vector<std::string>{"sink.Stop"});
}

TEST(VideoController, ParsingMetadata_DecodersReadTheParsersQueuesAndMetadata) {
  Rig rig;
  rig.ParseMetadata();
  ASSERT_NE(rig.Video(), nullptr);
  ASSERT_NE(rig.Audio(), nullptr);
  EXPECT_EQ(rig.Video()->Encoded(), rig.Parser().GetVideoQueue());
  EXPECT_EQ(rig.Video()->Metadata().codec, VideoCodec::VP8);
  EXPECT_EQ(rig.Audio()->Encoded(), rig.Parser().GetAudioQueue());
  EXPECT_EQ(rig.Audio()->Metadata().sampleRate, 48000u);
  EXPECT_EQ(rig.sink.PauseCount(), 1);
  EXPECT_EQ(rig.MediaTime(), 0);
  // The sink starts with the parser's metadata and the decoded audio queue.
  rig.FillFrom(0);
  rig.Update();
  EXPECT_EQ(rig.sink.StartedMetadata(), rig.Parser().GetAudioMetadata());
  EXPECT_EQ(rig.sink.StartedQueue(), rig.Audio()->GetFrameQueue());
}

// ---------------------------------------------------------------- pause count

// Every event of the pause-count rule in one run, with the clock's count
// after each; the clock runs exactly when it is 0.
TEST_P(VideoControllerClockTest, PauseCount_FollowsEveryPauseAndResume) {
  Rig rig(GetParam());
  EXPECT_EQ(rig.ClockPauses(), 1);  // construction
  rig.controller->Pause();
  rig.controller->Pause();  // a second pause does nothing
  EXPECT_TRUE(rig.controller->IsPaused());
  EXPECT_EQ(rig.ClockPauses(), 2);
  rig.ParseMetadata();
  rig.FillFrom(0);
  rig.Update();  // initial buffering goes on while paused
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.ClockPauses(), 1);  // first start, the user's pause stands
  rig.PlayFor(kSecond);
  EXPECT_EQ(rig.MediaTime(), 0);
  rig.controller->Resume();
  rig.controller->Resume();  // a resume without a pause does nothing
  EXPECT_FALSE(rig.controller->IsPaused());
  EXPECT_EQ(rig.ClockPauses(), 0);
  rig.PlayFor(200 * kMs);
  EXPECT_EQ(rig.MediaTime(), 200 * kMs);

  rig.Update();
  rig.RunLow();
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::BUFFERING);
  EXPECT_EQ(rig.ClockPauses(), 1);
  rig.controller->Pause();
  EXPECT_EQ(rig.ClockPauses(), 2);
  rig.Refill();
  rig.Update();
  rig.clock.Advance(2 * kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.ClockPauses(), 1);  // buffering over, the user's pause stands
  EXPECT_EQ(rig.MediaTime(), 200 * kMs);
  rig.controller->Resume();
  EXPECT_EQ(rig.ClockPauses(), 0);

  rig.controller->Seek(3 * kSecond);
  EXPECT_EQ(rig.ClockPauses(), 1);
  rig.FillFrom(3 * kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.ClockPauses(), 0);
  rig.PlayFor(100 * kMs);
  EXPECT_EQ(rig.MediaTime(), 3 * kSecond + 100 * kMs);
}

TEST_P(VideoControllerClockTest, Playing_TwoPausesAndOneResumeLeaveItRunning) {
  Rig rig(GetParam());
  rig.DriveTo(State::PLAYING);
  rig.controller->Pause();
  rig.controller->Pause();
  rig.controller->Resume();
  EXPECT_EQ(rig.ClockPauses(), 0);
  rig.PlayFor(500 * kMs);
  EXPECT_EQ(rig.MediaTime(), 500 * kMs);
}

// A sink given for a file without audio is dropped at metadata time; the
// pauses already placed on it move to the playback stopwatch.
struct SinkDropCase {
  const char* name;
  std::function<void(VideoController&)> whileParsing;
  int pausesAfterStart;  // on the stopwatch, once playback first starts
};

TEST(VideoController, ParsingMetadata_DroppedSinkHandsItsPausesToTheStopwatch) {
  const SinkDropCase cases[] = {
      {"no user pause", [](VideoController&) {}, 0},
      {"user pause", [](VideoController& c) { c.Pause(); }, 1},
      {"user pause and resume",
       [](VideoController& c) {
         c.Pause();
         c.Resume();
       },
       0},
  };
  for (const SinkDropCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile file;
    file.hasAudioTrack = false;
    Rig rig(Clock::Sink, file);
    c.whileParsing(*rig.controller);
    rig.ParseMetadata();
    EXPECT_EQ(rig.Audio(), nullptr);
    // The sink leaves as it came; the stopwatch holds exactly those pauses.
    EXPECT_EQ(rig.sink.PauseCount(), 0);
    EXPECT_EQ(rig.StopwatchPauses(), 1 + c.pausesAfterStart);
    rig.FillFrom(0);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    EXPECT_EQ(rig.StopwatchPauses(), c.pausesAfterStart);
    EXPECT_EQ(rig.sink.Starts(), 0);
    rig.controller->Resume();
    EXPECT_EQ(rig.StopwatchPauses(), 0);
    rig.PlayFor(120 * kMs);
    EXPECT_EQ(rig.MediaTime(), 120 * kMs);
    // Buffering pauses the stopwatch, not the dropped sink.
    rig.RunLow();
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::BUFFERING);
    EXPECT_EQ(rig.StopwatchPauses(), 1);
    EXPECT_EQ(rig.sink.PauseCount(), 0);
    rig.controller.reset();
    EXPECT_EQ(rig.sink.Stops(), 0);
  }
}

// An audio track the controller cannot decode: the sink is never started,
// the picture plays on the stopwatch, and the undecoded audio is discarded
// (finished) so that the reader cannot block on it, also after a seek.
TEST(VideoController, ParsingMetadata_UndecodedAudioPlaysThePictureOnTheStopwatch) {
  struct Case {
    const char* name;
    AudioCodec codec;
    bool decoderMemory;
  };
  const Case cases[] = {{"another codec", AudioCodec::None, true}, {"no decoder memory", AudioCodec::Vorbis, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile file;
    file.audioCodec = c.codec;
    std::unique_ptr<vptest::ScopedAllocationFailure> failure;
    if (!c.decoderMemory) failure = std::make_unique<vptest::ScopedAllocationFailure>("FakeAudioDecoder");
    Rig rig(Clock::Sink, file);
    rig.ParseMetadata();
    failure.reset();
    EXPECT_EQ(rig.Audio(), nullptr);
    ASSERT_NE(rig.Parser().GetAudioQueue(), nullptr);
    EXPECT_TRUE(rig.Parser().GetAudioQueue()->IsFinished());
    EXPECT_EQ(rig.sink.PauseCount(), 0);
    EXPECT_EQ(rig.StopwatchPauses(), 1);
    // The encoded video queue has no limit while audio is demuxed; the
    // decoded pictures alone end the initial buffering.
    rig.FillFrom(0);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    EXPECT_EQ(rig.sink.Starts(), 0);
    EXPECT_EQ(rig.StopwatchPauses(), 0);
    rig.PlayFor(90 * kMs);
    EXPECT_EQ(rig.MediaTime(), 90 * kMs);
    rig.Update();
    EXPECT_EQ(rig.Video()->Released(), (std::vector<int64_t>{0, 40 * kMs}));
    EXPECT_TRUE(rig.Video()->Thresholds().empty());

    rig.controller->Seek(5 * kSecond);  // the parser's flush reopens the queue
    rig.Update();
    EXPECT_TRUE(rig.Parser().GetAudioQueue()->IsFinished());
    rig.controller.reset();
    EXPECT_EQ(rig.sink.Stops(), 0);
  }
}

// A video track the controller cannot decode: the sound plays on the sink,
// and the undecoded pictures are discarded instead of piling up in the
// parser's unlimited video queue.
TEST(VideoController, ParsingMetadata_UndecodedVideoPlaysTheSoundAlone) {
  FakeFile file;
  file.video.codec = VideoCodec::None;
  Rig rig(Clock::Sink, file);
  rig.ParseMetadata();
  EXPECT_EQ(rig.Video(), nullptr);
  ASSERT_NE(rig.Parser().GetVideoQueue(), nullptr);
  EXPECT_TRUE(rig.Parser().GetVideoQueue()->IsFinished());
  rig.FillFrom(0);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.sink.Starts(), 1);
  EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);
  rig.PlayFor(kSecond);
  rig.Update();
  EXPECT_EQ(rig.MediaTime(), kSecond);
  EXPECT_EQ(rig.GetState(), State::PLAYING);
  rig.sink.SetFinished(true);
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::DONE);
  EXPECT_EQ(LoggedLines(), std::vector<std::string>{kFinishedLine});
}

// ---------------------------------------------------------------- seek

TEST_P(VideoControllerClockTest, Seek_IgnoredOutsideThePlayingStates) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> reach;
    int64_t mediaTime;
  };
  const Case cases[] = {
      {"PARSING_METADATA", [](Rig& r) { r.DriveTo(State::PARSING_METADATA); }, 0},
      {"INITIAL_BUFFERING", [](Rig& r) { r.DriveTo(State::INITIAL_BUFFERING); }, 0},
      {"INITIAL_BUFFERING after a seek",
       [](Rig& r) {
         r.DriveTo(State::PLAYING);
         r.controller->Seek(4 * kSecond);
         r.Update();
       },
       4 * kSecond},
      // A DONE before the metadata has nothing to play again.
      {"DONE from a failed parse",
       [](Rig& r) {
         r.Parser().SetError(ParserError::MetadataUnreadable);
         r.Update();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(GetParam());
    c.reach(rig);
    if (HasFatalFailure()) return;
    const State state = rig.GetState();
    const size_t seeks = rig.Parser().Seeks().size();
    const int pauses = rig.ClockPauses();
    const int64_t mediaTime = rig.MediaTime();
    if (c.mediaTime >= 0) {
      EXPECT_EQ(mediaTime, c.mediaTime);
    }
    rig.controller->Seek(7 * kSecond);
    EXPECT_EQ(rig.GetState(), state);
    EXPECT_EQ(rig.Parser().Seeks().size(), seeks);
    EXPECT_EQ(rig.ClockPauses(), pauses);
    EXPECT_EQ(rig.MediaTime(), mediaTime);
  }
}

// From each state a seek is taken in, the new initial buffering ends with
// the clock running again from the target: DONE plays the file again.
TEST_P(VideoControllerClockTest, Seek_FromEachPlayingStateEndsWithTheClockRunning) {
  for (State from : {State::PLAYING, State::BUFFERING, State::FINISHING_BUFFERING, State::DONE}) {
    SCOPED_TRACE(StateName(from));
    Rig rig(GetParam());
    rig.DriveTo(from);
    if (HasFatalFailure()) return;
    const size_t releasedBefore = rig.Video()->Released().size();
    const uint32_t queued = rig.Video()->GetFrameQueue()->Size();
    // The decoded queues are flushed before the parser hears of the seek, so
    // that the seek's flush markers reach the decoders after that flush.
    std::optional<uint32_t> picturesAtParserSeek;
    rig.Parser().OnSeek([&] { picturesAtParserSeek = rig.Video()->GetFrameQueue()->Size(); });
    rig.controller->Seek(10 * kSecond);
    EXPECT_EQ(picturesAtParserSeek, 0u);
    EXPECT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(rig.ClockPauses(), 1);  // paused once, whatever the state
    EXPECT_EQ(rig.MediaTime(), 10 * kSecond);
    EXPECT_EQ(rig.Parser().Seeks(), std::vector<int64_t>{10 * kSecond});
    // The decoded queues were flushed: every picture came home.
    EXPECT_EQ(rig.Video()->GetFrameQueue()->Size(), 0u);
    EXPECT_EQ(rig.Video()->Released().size(), releasedBefore + queued);
    EXPECT_EQ(rig.Audio() ? rig.Audio()->GetFrameQueue()->Size() : 0u, 0u);
    EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);

    rig.PlayFor(kSecond);
    rig.Update();
    EXPECT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(rig.MediaTime(), 10 * kSecond);
    rig.FillFrom(10 * kSecond);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    EXPECT_EQ(rig.ClockPauses(), 0);
    rig.PlayFor(500 * kMs);
    EXPECT_EQ(rig.MediaTime(), 10 * kSecond + 500 * kMs);
    if (GetParam() == Clock::Sink) {
      EXPECT_EQ(rig.sink.Starts(), 2);
    }
  }
}

// The sink's clock belongs to the time before until its feeding thread has
// taken the start marker of the current stream or seek: the clock stands at
// the target until then, whatever the sink reads (a reused sink's last
// stream, the time before a seek back).
TEST(VideoController, Seek_TheSinkIsTheClockOnlyOnceItHasTheSeeksStart) {
  Rig rig(Clock::Sink);
  rig.sink.HoldStarts();
  rig.DriveTo(State::PLAYING);
  if (HasFatalFailure()) return;
  rig.sink.SetPlaybackTime(7 * kSecond);
  rig.Update();
  EXPECT_EQ(rig.MediaTime(), 0);
  rig.sink.SetStartTime(0);
  rig.sink.SetPlaybackTime(20 * kMs);
  rig.Update();
  EXPECT_EQ(rig.MediaTime(), 20 * kMs);

  rig.controller->Seek(2 * kSecond);
  EXPECT_EQ(rig.sink.SeekGeneration(), 1u);
  EXPECT_EQ(rig.sink.GetStartTime(), std::nullopt);
  rig.FillFrom(2 * kSecond);
  rig.sink.SetPlaybackTime(7 * kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  rig.Update();
  EXPECT_EQ(rig.MediaTime(), 2 * kSecond);
  rig.sink.SetStartTime(2 * kSecond);
  rig.sink.SetPlaybackTime(2 * kSecond + 30 * kMs);
  rig.Update();
  EXPECT_EQ(rig.MediaTime(), 2 * kSecond + 30 * kMs);
}

// Sound that starts after the target (a track that begins late) waits for
// the pictures: the stopwatch runs the clock from the target, the sink held
// by a pause of its own, until the sound falls due; a run with no sound at
// all plays on the stopwatch.
TEST(VideoController, Playing_SoundAfterTheTargetWaitsOnTheStopwatch) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "no sound follows" : "the sound starts at 1 s");
    Rig rig(Clock::Sink);
    rig.sink.HoldStarts();
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.sink.SetStartTime(silent ? kSilentRunStartNs : kSecond);
    rig.Update();
    EXPECT_EQ(rig.sink.PauseCount(), silent ? 0 : 1);
    // Pictures from the clock on, so that nothing runs low: only the clock
    // is under test.
    auto picturesFrom = [&](int64_t from) {
      rig.Video()->Drain();
      for (int64_t i = 0; i < 3; ++i) rig.Video()->PushFrame(from + i * kPicturePeriod);
    };
    rig.PlayFor(400 * kMs);
    picturesFrom(400 * kMs);
    rig.Update();
    EXPECT_EQ(rig.MediaTime(), 400 * kMs);
    rig.controller->Pause();  // pauses hold whichever runs the clock
    rig.PlayFor(kSecond);
    EXPECT_EQ(rig.MediaTime(), 400 * kMs);
    rig.controller->Resume();
    rig.PlayFor(600 * kMs);
    picturesFrom(kSecond);
    rig.Update();
    EXPECT_EQ(rig.GetState(), State::PLAYING);
    if (silent) {
      EXPECT_EQ(rig.MediaTime(), kSecond);
      EXPECT_EQ(rig.sink.PauseCount(), 0);
    } else {
      // Due: the sink plays from its start, and is the clock again.
      EXPECT_EQ(rig.sink.PauseCount(), 0);
      rig.sink.SetPlaybackTime(kSecond + 5 * kMs);
      EXPECT_EQ(rig.MediaTime(), kSecond + 5 * kMs);
    }
  }
}

// A sink whose sound is heard only host frames after it takes its start
// (the engine's mixer): no picture is written before the sound is heard,
// and sound that starts late is let go that much before it falls due, the
// stopwatch running the clock until it is heard.
TEST(VideoController, Playing_ASoundThatLagsItsStartIsHeardBeforeItsPictures) {
  constexpr int64_t kHostFrame = kSecond / 60;
  {
    SCOPED_TRACE("at the start");
    Rig rig(Clock::Sink);
    rig.sink.HoldStarts();
    rig.sink.LagStarts();
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);
    rig.sink.SetStartTime(0);
    rig.Update();
    EXPECT_EQ(rig.sink.PauseCount(), 0);  // let go: the engine must be given the sound to play it
    EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);
    // The engine takes its lead from the queue at once: on a clock that
    // stands for the sound that is no running low.
    rig.RunLow();
    rig.Update();
    EXPECT_EQ(rig.GetState(), State::PLAYING);
    rig.Refill();
    rig.sink.SetSoundBegun(true);
    rig.PlayFor(5 * kMs);
    rig.Update();
    EXPECT_NE(rig.controller->GetCurrentVideoFrame(), nullptr);
    EXPECT_EQ(rig.MediaTime(), 5 * kMs);
  }
  // Heard a host frame after it was let go, or (a busy machine) only once
  // the stopwatch has passed its start: the clock is the sound's from then
  // on, but never goes back to it.
  for (const int heardAfterFrames : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "sound from 1 s, heard " << heardAfterFrames << " host frame(s) after");
    Rig rig(Clock::Sink);
    rig.sink.HoldStarts();
    rig.sink.LagStarts();
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.sink.SetStartTime(kSecond);
    int64_t letGoAt = -1;
    for (int i = 0; i < 70 && letGoAt < 0; ++i) {
      rig.PlayFor(kHostFrame);
      rig.Video()->Drain();
      for (int64_t k = 0; k < 3; ++k) rig.Video()->PushFrame(rig.MediaTime() + k * kPicturePeriod);
      rig.Update();
      ASSERT_NE(rig.controller->GetCurrentVideoFrame(), nullptr);  // the stopwatch's pictures go on
      if (rig.sink.PauseCount() == 0) letGoAt = rig.MediaTime();
    }
    // Half a host frame of due margin and two of the engine's lag early.
    EXPECT_GE(letGoAt, kSecond - 3 * kHostFrame);
    EXPECT_LT(letGoAt, kSecond - 2 * kHostFrame);
    rig.PlayFor(heardAfterFrames * kHostFrame);
    rig.Update();
    const int64_t stopwatch = rig.MediaTime();
    EXPECT_NEAR(stopwatch, letGoAt + heardAfterFrames * kHostFrame, 1000);  // not heard yet: still the stopwatch
    rig.sink.SetSoundBegun(true);
    rig.sink.SetPlaybackTime(kSecond + 2 * kMs);
    rig.Update();
    EXPECT_EQ(rig.MediaTime(), std::max(kSecond + 2 * kMs, stopwatch));
    rig.sink.SetPlaybackTime(stopwatch + 5 * kMs);
    EXPECT_EQ(rig.MediaTime(), stopwatch + 5 * kMs);
  }
}

// The stopwatch clock after a seek is the target plus the time played: held
// at the largest time rather than wrapping round to before the start, and a
// target before the start is the start.
TEST(VideoController, Seek_StopwatchClockSaturatesAndStartsAtZero) {
  struct Case {
    int64_t target;
    int64_t played;
    int64_t mediaTime;
  };
  const Case cases[] = {{INT64_MAX - kSecond, 500 * kMs, INT64_MAX - 500 * kMs},
                        {INT64_MAX - kSecond, 2 * kSecond, INT64_MAX},
                        {-kSecond, 500 * kMs, 500 * kMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Rig rig(Clock::Stopwatch);
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.controller->Seek(c.target);
    ASSERT_EQ(rig.Parser().Seeks().size(), 1u) << "the parser was not told of the seek";
    EXPECT_EQ(rig.Parser().Seeks().back(), std::max<int64_t>(c.target, 0));
    rig.FillFrom(std::max<int64_t>(c.target, 0));
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    rig.PlayFor(c.played);
    EXPECT_EQ(rig.MediaTime(), c.mediaTime);
  }
}

TEST(VideoController, Seek_InitialBufferingTimeCountsFromTheLastBufferingStart) {
  Rig rig;
  rig.DriveTo(State::FINISHING_BUFFERING);  // the follow-up pause starts now
  quill::host::ResetStatisticsTotals();
  rig.clock.Advance(700 * kMs);
  rig.controller->Seek(kSecond);
  rig.clock.Advance(300 * kMs);
  rig.FillFrom(kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(Statistic(kInitialBufferingStat).total, 1000);
  EXPECT_EQ(Statistic(kInitialBufferingStat).samples, 1u);
}

// ---------------------------------------------------------------- statistics and log

TEST(VideoController, EveryState_StatisticsAndLogLinesAsTheHostRecordsThem) {
  Rig rig;
  rig.clock.Advance(300 * kMs);  // parsing is not initial buffering
  rig.ParseMetadata();
  rig.clock.Advance(1234 * kMs + 999999);  // truncated to whole ms
  rig.FillFrom(0);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  rig.RunLow();
  rig.Update();
  rig.clock.Advance(750 * kMs);
  rig.Update();  // still low
  rig.Refill();
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::FINISHING_BUFFERING);
  rig.clock.Advance(2 * kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  rig.PlayToTheLastPicture();
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::DONE);

  EXPECT_EQ(Statistic(kInitialBufferingStat).total, 1234);
  EXPECT_EQ(Statistic(kInitialBufferingStat).samples, 1u);
  EXPECT_EQ(Statistic(kBufferingStat).total, 750);
  EXPECT_EQ(Statistic(kBufferingStat).samples, 1u);
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{kRunningLowLine, kFollowUpLine, kResumingLine, kFinishedLine}));

  const uint64_t zones = quill::host::ZoneEntries(kDestructorTimeStat);
  rig.controller.reset();
  EXPECT_EQ(Statistic(kDestructorTimeStat).samples, 1u);
  EXPECT_EQ(quill::host::ZoneEntries(kDestructorTimeStat), zones + 1);
  EXPECT_EQ(LoggedLines().size(), 4u);  // nothing else is ever logged
}

// ---------------------------------------------------------------- pruning

struct PruneCase {
  const char* name;
  std::vector<int64_t> pictures;
  bool decoderFinished;
  int64_t mediaTime;
  std::vector<int64_t> released;
  std::optional<int64_t> head;  // none: the queue drained
  std::optional<int64_t> tickBefore = std::nullopt;  // media time of one tick before, with the same queue
};

TEST(VideoController, Playing_DropsPicturesANewerDuePictureOvertook) {
  const PruneCase cases[] = {
      {"head not yet due", {10 * kMs, 40 * kMs, 80 * kMs}, false, 0, {}, 10 * kMs},
      {"head due, next not", {0, 40 * kMs, 80 * kMs}, false, 39 * kMs, {}, 0},
      {"next due at its exact time", {0, 40 * kMs, 80 * kMs}, false, 40 * kMs, {0}, 40 * kMs},
      {"several overtaken", {0, 40 * kMs, 80 * kMs}, false, 90 * kMs, {0, 40 * kMs}, 80 * kMs},
      {"last one stays while the decoder may deliver", {0, 40 * kMs}, false, kSecond, {0}, 40 * kMs},
      {"finished: the newest due picture still shows", {0, 40 * kMs, 80 * kMs}, true, 50 * kMs, {0}, 40 * kMs},
      {"finished: the last, just due, still shows", {0, 40 * kMs}, true, 40 * kMs, {0}, 40 * kMs},
      {"finished: the last, due at the tick before, goes", {0, 40 * kMs}, true, 50 * kMs, {0, 40 * kMs}, std::nullopt,
       40 * kMs},
      // Unsigned: a negative timestamp lies after every media time, and a
      // negative media time after every timestamp.
      {"negative picture time", {-40 * kMs, 40 * kMs}, false, kSecond, {}, -40 * kMs},
      {"negative media time", {0, 40 * kMs, 80 * kMs}, false, -1, {0, 40 * kMs}, 80 * kMs},
  };
  for (const PruneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.Video()->Drain();
    const size_t before = rig.Video()->Released().size();
    for (int64_t timestamp : c.pictures) rig.Video()->PushFrame(timestamp);
    if (c.decoderFinished) rig.Video()->Finish();
    if (c.tickBefore) {
      rig.sink.SetPlaybackTime(*c.tickBefore);
      rig.Update();
    }
    rig.sink.SetPlaybackTime(c.mediaTime);
    rig.Update();
    EXPECT_EQ(ReleasedAfter(rig.Video(), before), c.released);
    VideoFrame* head = rig.Video()->GetFrameQueue()->Peek(0);
    if (!c.head) {
      EXPECT_EQ(head, nullptr);
    } else {
      ASSERT_NE(head, nullptr);
      EXPECT_EQ(head->timestamp, *c.head);
      // The player shows the head; it stays in the queue.
      EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), head);
    }
  }
}

TEST(VideoController, EveryPlayingState_PrunesUnlessPausedInPlaying) {
  struct Case {
    State state;
    bool userPause;
    bool prunes;
  };
  const Case cases[] = {{State::PLAYING, false, true},
                        {State::PLAYING, true, false},
                        {State::BUFFERING, false, true},
                        {State::BUFFERING, true, true},
                        {State::FINISHING_BUFFERING, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.state)) + (c.userPause ? ", paused" : ""));
    Rig rig;
    rig.DriveTo(c.state);
    if (HasFatalFailure()) return;
    if (c.userPause) rig.controller->Pause();
    const size_t before = rig.Video()->Released().size();
    rig.sink.SetPlaybackTime(90 * kMs);
    rig.Update();
    EXPECT_EQ(rig.GetState(), c.state);
    const std::vector<int64_t> dropped = c.prunes ? std::vector<int64_t>{0, 40 * kMs} : std::vector<int64_t>();
    EXPECT_EQ(ReleasedAfter(rig.Video(), before), dropped);
  }
}

TEST(VideoController, Playing_LateFrameThresholdTrailsTheClockBy50msWithAudio) {
  Rig rig;
  rig.DriveTo(State::PLAYING);  // the first PLAYING tick ran at media time 0
  rig.PlayFor(10 * kMs);
  rig.Update();
  rig.PlayFor(990 * kMs);
  rig.Update();
  rig.controller->Pause();
  rig.Update();
  // Below 50 ms of media time nothing is late: a negative threshold, read
  // unsigned by the decoder, would drop every picture.
  EXPECT_EQ(rig.Video()->Thresholds(), (std::vector<int64_t>{0, 0, 950 * kMs}));
}

TEST(VideoController, Playing_NoLateFrameThresholdWithoutAudio) {
  Rig rig(Clock::Stopwatch);
  rig.DriveTo(State::PLAYING);
  rig.PlayFor(kSecond);
  rig.Update();
  EXPECT_TRUE(rig.Video()->Thresholds().empty());
}

// ---------------------------------------------------------------- cadence

// The controller measures the host's frame interval from its ticks and
// chooses each picture for the host frame it will be on screen in. Each case
// runs a video-only stream (the stopwatch clock, which starts in phase with
// the ticks) on a host stepped by the manual clock, four ticks of initial
// buffering first so that the interval is known when playback starts, and
// names the picture shown at each tick.
struct CadenceCase {
  const char* name;
  double pictureRate;
  double hostRate;
  std::vector<int64_t> jitter;  // added to the host's frame times in turn; empty: none
  std::vector<int> shown;       // picture index at the head after each playing tick
};

std::vector<int> ShownPictures(const CadenceCase& c) {
  Rig rig(Clock::Stopwatch);
  // WebM timestamps are whole milliseconds.
  auto pictureTime = [&](int n) { return static_cast<int64_t>(n * 1000.0 / c.pictureRate + 0.5) * kMs; };
  const double hostPeriod = 1e9 / c.hostRate;
  int64_t now = 0;  // host time since the first tick
  auto stepTo = [&](int tick) {
    const int64_t jitter = c.jitter.empty() ? 0 : c.jitter[static_cast<size_t>(tick) % c.jitter.size()];
    const int64_t target = static_cast<int64_t>(tick * hostPeriod + 0.5) + jitter;
    rig.clock.Advance(static_cast<uint64_t>(target - now));
    now = target;
  };
  rig.ParseMetadata();
  for (int tick = 1; tick < 4; ++tick) {
    stepTo(tick);
    rig.Update();
  }
  EXPECT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
  int next = 0;
  auto refill = [&] {
    while (rig.Video()->GetFrameQueue()->Size() < kDecodedPictures) rig.Video()->PushFrame(pictureTime(next++));
  };
  refill();
  for (uint32_t i = 0; i < FakeParser::kVideoCount; ++i) rig.Parser().PushVideo(0);
  std::vector<int> shown;
  for (int tick = 4; shown.size() < c.shown.size(); ++tick) {
    stepTo(tick);
    refill();
    rig.Update();
    EXPECT_EQ(rig.GetState(), State::PLAYING) << "tick " << tick;
    const VideoFrame* head = rig.controller->GetCurrentVideoFrame();
    if (!head) {
      ADD_FAILURE() << "no picture at tick " << tick;
      break;
    }
    int index = 0;
    while (pictureTime(index) < head->timestamp) ++index;
    shown.push_back(index);
  }
  return shown;
}

TEST(VideoController, Playing_EachPictureIsShownForTheHostFramesItCovers) {
  const std::vector<int64_t> jitter = {2 * kMs, -kMs, kMs / 2, -2 * kMs, 3 * kMs / 2, -kMs / 2, 0, -3 * kMs / 2};
  const CadenceCase cases[] = {
      {"60 on 60, in phase", 60, 60, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"60 on 60, 2 ms jitter", 60, 60, jitter, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"30 on 30, 2 ms jitter", 30, 30, jitter, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"30 on 60", 30, 60, {}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {"30 on 60, 2 ms jitter", 30, 60, jitter, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {"24 on 60", 24, 60, {}, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7}},
      {"60 on 30", 60, 30, {}, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}},
  };
  for (const CadenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownPictures(c), c.shown);
  }
}

// The counts a controller reports: its own, its decoder's, and the sink's
// since the controller was made (a sink outlives its controllers).
TEST(VideoController, EveryState_CountsSinceConstruction) {
  vptest::FakeAudioSink sink;
  sink.SetCounts({1000, 2});  // from an earlier stream
  Rig rig(sink);
  rig.DriveTo(State::PLAYING);
  rig.Video()->SetCounts({7, 1, 2, 3});
  rig.sink.SetCounts({1480, 3});
  rig.sink.SetPlaybackTime(90 * kMs);  // 0 (shown at the last tick) and 40 ms (never shown) overtaken
  rig.Update();
  rig.RunLow();
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::BUFFERING);
  rig.clock.Advance(300 * kMs);
  rig.Refill();
  rig.Update();
  rig.clock.Advance(2 * kSecond);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  const PlaybackCounts counts = rig.controller->GetCounts();
  EXPECT_EQ(counts.video.decoded, 7u);
  EXPECT_EQ(counts.video.failedAlpha, 3u);
  EXPECT_EQ(counts.overtaken, 1u);
  EXPECT_EQ(counts.bufferingEpisodes, 1u);
  EXPECT_EQ(counts.bufferingNs, static_cast<uint64_t>(2300 * kMs));  // the follow-up pause too
  EXPECT_EQ(counts.audio.framesPlayed, 480u);
  EXPECT_EQ(counts.audio.ranDry, 1u);
  EXPECT_EQ(counts.frameIntervalNs, 0u);  // two intervals, one of them a stall
}

// A seek ends the stall it interrupts: the buffering time counts the stall
// up to the seek, in BUFFERING or its follow-up pause, and nothing of the
// seek's own initial buffering nor of the playing after it.
TEST(VideoController, Seek_EndsTheStallItInterrupts) {
  for (const bool followUp : {false, true}) {
    SCOPED_TRACE(followUp ? "seek in the follow-up pause" : "seek in BUFFERING");
    Rig rig;
    rig.DriveTo(State::BUFFERING);
    if (HasFatalFailure()) return;
    rig.clock.Advance(400 * kMs);
    rig.Update();
    if (followUp) {
      rig.Refill();
      rig.Update();
      ASSERT_EQ(rig.GetState(), State::FINISHING_BUFFERING);
      rig.clock.Advance(300 * kMs);
      rig.Update();
    }
    const uint64_t stall = static_cast<uint64_t>((followUp ? 700 : 400) * kMs);
    EXPECT_EQ(rig.controller->GetCounts().bufferingNs, stall) << "before the seek";
    rig.controller->Seek(5 * kSecond);
    rig.clock.Advance(600 * kMs);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(rig.controller->GetCounts().bufferingNs, stall) << "in the seek's initial buffering";
    rig.FillFrom(5 * kSecond);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    rig.PlayFor(100 * kMs);
    rig.Update();
    ASSERT_EQ(rig.GetState(), State::PLAYING);
    const PlaybackCounts counts = rig.controller->GetCounts();
    EXPECT_EQ(counts.bufferingNs, stall) << "playing after the seek";
    EXPECT_EQ(counts.bufferingEpisodes, 1u);
  }
}

// ---------------------------------------------------------------- end and running low

TEST(VideoController, Playing_RunningLowTest) {
  struct Case {
    const char* name;
    uint32_t pictures;
    bool videoFinished;
    uint32_t pcmFrames;
    bool audioFinished;
    bool buffers;
  };
  const Case cases[] = {
      {"pictures run dry, audio plentiful", 0, false, 30, false, true},
      {"pictures ended, audio plentiful", 0, true, 30, false, false},
      {"audio below ten frames", 5, false, 9, false, true},
      {"audio at ten frames", 5, false, 10, false, false},
      {"audio ended and drained", 5, false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.Video()->Drain();
    for (uint32_t i = 0; i < c.pictures; ++i) rig.PushPicture();
    if (c.videoFinished) rig.Video()->Finish();
    rig.Audio()->Drain(FakeAudioDecoder::kQueueLimit - c.pcmFrames);
    if (c.audioFinished) rig.Audio()->Finish();
    rig.Update();
    EXPECT_EQ(rig.GetState(), c.buffers ? State::BUFFERING : State::PLAYING) << StateName(rig.GetState());
  }
}

TEST(VideoController, Playing_LoneDuePictureOfAnUnfinishedQueueIsRunningLow) {
  // A starved decoder leaves the newest due picture at the head and nothing
  // behind it; playing on would freeze the picture while the clock runs.
  struct Case {
    const char* name;
    std::vector<int64_t> pictures;  // relative to the media time
    bool videoFinished;
    State to;
  };
  const Case cases[] = {
      {"one due picture, more to come", {-kPicturePeriod}, false, State::BUFFERING},
      {"one picture due right now", {0}, false, State::BUFFERING},
      {"one picture still in the future", {kPicturePeriod}, false, State::PLAYING},
      {"a due picture and a later one", {0, kPicturePeriod}, false, State::PLAYING},
      {"the last picture of the stream", {kPicturePeriod}, true, State::PLAYING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    const int64_t now = 10 * kSecond;
    rig.sink.SetPlaybackTime(now);
    rig.Video()->Drain();
    for (int64_t offset : c.pictures) rig.Video()->PushFrame(now + offset);
    if (c.videoFinished) rig.Video()->Finish();
    rig.Update();
    EXPECT_EQ(rig.GetState(), c.to) << StateName(rig.GetState());
  }
}

TEST(VideoController, Playing_FinishedTest) {
  struct Case {
    const char* name;
    bool pictureLeft;
    bool videoFinished;
    bool sinkFinished;
    State to;
  };
  const Case cases[] = {
      {"all ended", false, true, true, State::DONE},
      {"sound still playing", false, true, false, State::PLAYING},
      {"a picture still to come", true, true, true, State::PLAYING},
      {"pictures not ended", false, false, true, State::BUFFERING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.DriveTo(State::PLAYING);
    if (HasFatalFailure()) return;
    rig.Video()->Drain();
    if (c.pictureLeft) rig.Video()->PushFrame(10 * kSecond);
    if (c.videoFinished) rig.Video()->Finish();
    rig.Audio()->Finish();
    rig.sink.SetFinished(c.sinkFinished);
    rig.sink.SetPlaybackTime(3 * kSecond);
    rig.Update();
    EXPECT_EQ(rig.GetState(), c.to) << StateName(rig.GetState());
    // The sinks' clocks run on past the end; the media time of a finished
    // playback stays where it ended.
    rig.sink.SetPlaybackTime(5 * kSecond);
    EXPECT_EQ(rig.MediaTime(), c.to == State::DONE ? 3 * kSecond : 5 * kSecond);
  }
}

// A video-only stream: the last picture shows for the tick in which it falls
// due, goes at the next one, and that tick ends playback; the media time is
// the stopwatch's.
TEST(VideoController, Playing_VideoOnlyStreamShowsItsLastPictureThenEnds) {
  Rig rig(Clock::Stopwatch);
  rig.DriveTo(State::PLAYING);
  rig.Video()->Finish();
  rig.PlayFor(150 * kMs);
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.controller->GetCurrentVideoFrame()->timestamp, 120 * kMs);
  rig.PlayFor(10 * kMs);
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::PLAYING);
  EXPECT_EQ(rig.controller->GetCurrentVideoFrame()->timestamp, 160 * kMs);
  rig.PlayFor(10 * kMs);
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::DONE);
  EXPECT_EQ(rig.Video()->GetFrameQueue()->Size(), 0u);
  EXPECT_EQ(LoggedLines(), std::vector<std::string>{kFinishedLine});
  EXPECT_EQ(rig.MediaTime(), 170 * kMs);
}

// ---------------------------------------------------------------- initial buffering

TEST(VideoController, InitialBuffering_CompleteTest) {
  struct Case {
    const char* name;
    Clock clock;
    uint32_t pictures;
    bool videoFinished;
    uint32_t pcmFrames;
    int64_t encodedAudioSpan;  // last - first of two blocks; < 0: none queued
    bool parserFinished;       // both encoded queues finished
    uint32_t encodedVideo;
    bool starts;
  };
  const Case cases[] = {
      {"everything full", Clock::Sink, 5, false, 30, FakeParser::kAudioSpanNs, false, 0, true},
      {"a picture short", Clock::Sink, 4, false, 30, FakeParser::kAudioSpanNs, false, 0, false},
      {"a picture short but decoding ended", Clock::Sink, 4, true, 30, FakeParser::kAudioSpanNs, false, 0, true},
      {"a PCM frame short", Clock::Sink, 5, false, 29, FakeParser::kAudioSpanNs, false, 0, false},
      // With audio the encoded video queue has no limit: it cannot end the wait.
      {"encoded audio 1 us short", Clock::Sink, 5, false, 30, FakeParser::kAudioSpanNs - 1000, false, 100, false},
      {"encoded input ended", Clock::Sink, 5, false, 30, kSecond, true, 0, true},
      {"video only, 30 blocks", Clock::Stopwatch, 5, false, 0, -1, false, 30, true},
      {"video only, 29 blocks", Clock::Stopwatch, 5, false, 0, -1, false, 29, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.clock);
    rig.ParseMetadata();
    for (uint32_t i = 0; i < c.pictures; ++i) rig.PushPicture();
    if (c.videoFinished) rig.Video()->Finish();
    if (rig.Audio()) rig.Audio()->PushFrames(c.pcmFrames);
    if (c.encodedAudioSpan >= 0) {
      rig.Parser().PushAudio(0);
      rig.Parser().PushAudio(c.encodedAudioSpan);
    }
    for (uint32_t i = 0; i < c.encodedVideo; ++i) rig.Parser().PushVideo(0);
    if (c.parserFinished) rig.Parser().FinishQueues();
    rig.Update();
    EXPECT_EQ(rig.GetState(), c.starts ? State::PLAYING : State::INITIAL_BUFFERING);
  }
}

// ---------------------------------------------------------------- frames, errors, teardown

TEST(VideoController, EveryState_CurrentVideoFrameOnlyFromPlayingOn) {
  Rig rig;
  rig.ParseMetadata();
  rig.FillFrom(0);
  EXPECT_EQ(rig.controller->GetCurrentVideoFrame(), nullptr);
  rig.Update();
  ASSERT_EQ(rig.GetState(), State::PLAYING);
  VideoFrame* frame = rig.controller->GetCurrentVideoFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->timestamp, 0);
  EXPECT_EQ(rig.Video()->GetFrameQueue()->Size(), kDecodedPictures);
}

TEST(VideoController, Playing_LaterErrorsAreReportedButDoNotChangeTheState) {
  Rig rig;
  rig.DriveTo(State::PLAYING);
  rig.Parser().SetError(ParserError::StreamCorrupt);
  rig.Audio()->SetError(static_cast<int32_t>(DecoderError::Unsupported));
  rig.Video()->SetError(static_cast<int32_t>(DecoderError::Unsupported));
  rig.Update();
  EXPECT_EQ(rig.GetState(), State::PLAYING);
  const PlaybackErrors errors = rig.controller->GetErrors();
  EXPECT_EQ(errors.parser, static_cast<int32_t>(ParserError::StreamCorrupt));
  EXPECT_EQ(errors.audio, 1);
  EXPECT_EQ(errors.video, 1);
}

// The decoded audio queue is finished before the sink stops (its feeding
// thread may be blocked on it), the sink stops before the parser, and the
// parser is destroyed last, after the decoders that hold its frames.
TEST(VideoController, EveryState_DestructionOrder) {
  struct Case {
    const char* name;
    Clock clock;
    bool audioTrack;
    State state;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"playing", Clock::Sink, true, State::PLAYING,
       {"sink.Stop", "parser.Stop", "~AudioDecoder", "~VideoDecoder", "~Parser"}},
      {"buffering", Clock::Sink, true, State::BUFFERING,
       {"sink.Stop", "parser.Stop", "~AudioDecoder", "~VideoDecoder", "~Parser"}},
      {"parsing", Clock::Sink, true, State::PARSING_METADATA, {"sink.Stop", "parser.Stop", "~Parser"}},
      {"sink dropped", Clock::Sink, false, State::PLAYING, {"parser.Stop", "~VideoDecoder", "~Parser"}},
      {"no sink", Clock::Stopwatch, true, State::DONE, {"parser.Stop", "~VideoDecoder", "~Parser"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t liveBlocks = quill::host::TrackedTotal().count;
    {
      FakeFile file;
      file.hasAudioTrack = c.audioTrack;
      Rig rig(c.clock, file);
      rig.DriveTo(c.state);
      if (HasFatalFailure()) return;
      CallLog::Clear();
      rig.controller.reset();
      EXPECT_EQ(CallLog::Entries(), c.calls);
    }
    // Every frame went home and every pool, queue and fake was freed.
    EXPECT_EQ(quill::host::TrackedTotal().count, liveBlocks);
  }
}

// A sink with a real feeding thread: it plays PCM frames until its queue is
// finished and drained. Its Stop waits a bounded time for the thread, so a
// controller that stops it before finishing the queue fails the test rather
// than hanging it.
class ThreadedSink : public vptest::FakeAudioSink {
 public:
  ~ThreadedSink() override { Join(); }
  void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) override {
    vptest::FakeAudioSink::Start(metadata, queue);
    Join();  // a seek starts the sink again
    m_exited = false;
    m_thread = std::thread([this, queue] {
      while (queue->Pop()) m_played.fetch_add(1);
      m_exited = true;
    });
  }
  void Stop() override {
    vptest::FakeAudioSink::Stop();
    if (!vptest::WaitUntil([this] { return m_exited.load(); }, std::chrono::seconds(5))) {
      ADD_FAILURE() << "the feeding thread is still blocked on an open queue";
      if (PcmFrameQueue* queue = StartedQueue()) queue->Finish();
    }
    Join();
  }
  uint32_t Played() const { return m_played.load(); }

 private:
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::thread m_thread;
  std::atomic<bool> m_exited{true};
  std::atomic<uint32_t> m_played{0};
};

// The sink's thread drains the decoded audio queue while the controller
// watches it from the script thread; the controller is then destroyed on
// another thread, as deferred destruction does, with the feeding thread
// blocked on the empty queue.
TEST(VideoController, Playing_DestroyedOffThreadWhileTheSinkThreadWaits) {
  ThreadedSink player;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>(player);
  rig->ParseMetadata();
  rig->FillFrom(0);
  rig->Update();  // starts the sink; its thread may drain the queue at once
  ASSERT_EQ(player.Starts(), 1);
  ASSERT_TRUE(vptest::WaitUntil([&] { return player.Played() == FakeAudioDecoder::kQueueLimit; }));
  rig->Update();
  // The feeding thread now waits on the drained queue; it takes whatever is
  // pushed at once, so the test does not refill (the state would race).
  EXPECT_EQ(rig->GetState(), State::BUFFERING);
  std::thread destroyer([&] { rig->controller.reset(); });
  destroyer.join();
  EXPECT_EQ(CallLog::Entries().back(), "~Parser");
  EXPECT_EQ(player.Stops(), 1);
}

}  // namespace

// ---------------------------------------------------------- audio switches

// A switch in each playing state, paused or not: the sink stops before the
// old decoder goes (it holds that decoder's frames), starts again on the new
// decoder's queue with the clock's pauses and a hold of its own, and the
// clock runs on the stopwatch from the switch's media time until the new
// sound falls due, when the sink is the clock again with just the clock's
// pauses. A track no decoder takes plays on without sound; an index that is
// no audio track changes nothing.
TEST(VideoController, SelectAudioTrack_EachPlayingStateSwitchesWithoutStoppingTheClock) {
  const struct {
    State state;
    bool paused;
  } cases[] = {{State::PLAYING, false}, {State::PLAYING, true}, {State::BUFFERING, false},
               {State::FINISHING_BUFFERING, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.state)) + (c.paused ? ", paused" : ""));
    FakeFile file;
    file.moreAudio = {AudioCodec::Vorbis};
    Rig rig(Clock::Sink, file);
    rig.sink.HoldStarts();
    rig.DriveTo(c.state);
    if (HasFatalFailure()) return;
    rig.sink.SetStartTime(0);
    rig.PlayFor(300 * kMs);
    rig.Update();
    if (c.paused) rig.controller->Pause();
    const int64_t at = rig.MediaTime();
    const int pauses = rig.sink.PauseCount();
    CallLog::Clear();
    ASSERT_TRUE(rig.controller->SelectAudioTrack(1));
    const std::vector<std::string> calls = CallLog::Entries();
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min<size_t>(3, calls.size())),
              (std::vector<std::string>{"sink.Stop", "~AudioDecoder", "sink.Start"}));
    EXPECT_EQ(rig.sink.StartedQueue(), rig.Audio()->GetFrameQueue());
    EXPECT_EQ(rig.Parser().SwitchedFrom(), at + VideoController::kSwitchLeadNs);
    EXPECT_EQ(rig.sink.PauseCount(), pauses + 1);
    rig.clock.Advance(100 * kMs);
    EXPECT_EQ(rig.MediaTime(), at + (c.paused || c.state != State::PLAYING ? 0 : 100 * kMs));
    if (c.paused || c.state != State::PLAYING) continue;
    rig.sink.SetStartTime(at + VideoController::kSwitchLeadNs);
    rig.sink.SetPlaybackTime(at + VideoController::kSwitchLeadNs);  // a sink's clock stands at its start until heard
    rig.clock.Advance(100 * kMs);
    // The new decoder's sound, and pictures from the clock on.
    rig.Video()->Drain();
    rig.FillFrom(at + VideoController::kSwitchLeadNs);
    rig.Update();
    EXPECT_EQ(rig.GetState(), State::PLAYING);
    EXPECT_EQ(rig.sink.PauseCount(), pauses);
    rig.sink.SetPlaybackTime(at + VideoController::kSwitchLeadNs + 5 * kMs);
    EXPECT_EQ(rig.MediaTime(), at + VideoController::kSwitchLeadNs + 5 * kMs);
  }
}

TEST(VideoController, SelectAudioTrack_UndecodedTrackPlaysOnWithoutSoundAndABadIndexChangesNothing) {
  FakeFile file;
  file.moreAudio = {AudioCodec::None};
  Rig rig(Clock::Sink, file);
  rig.DriveTo(State::PLAYING);
  if (HasFatalFailure()) return;
  CallLog::Clear();
  EXPECT_FALSE(rig.controller->SelectAudioTrack(2));
  EXPECT_FALSE(rig.controller->SelectAudioTrack(-1));
  EXPECT_EQ(CallLog::Entries(), std::vector<std::string>{});
  rig.PlayFor(100 * kMs);
  const int64_t at = rig.MediaTime();
  ASSERT_TRUE(rig.controller->SelectAudioTrack(1));
  EXPECT_EQ(CallLog::Entries(), (std::vector<std::string>{"sink.Stop", "~AudioDecoder"}));
  EXPECT_FALSE(rig.controller->IsPlayingAudio());
  EXPECT_EQ(rig.sink.PauseCount(), 0);
  rig.clock.Advance(100 * kMs);
  EXPECT_EQ(rig.MediaTime(), at + 100 * kMs);
  rig.controller->Pause();
  rig.clock.Advance(100 * kMs);
  EXPECT_EQ(rig.MediaTime(), at + 100 * kMs);
  EXPECT_EQ(rig.StopwatchPauses(), 1);
}
