#include "playback/VideoController.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "KivHost.h"
#include "KivLog.h"
#include "KivStatistics.h"
#include "decode/PcmOutput.h"
#include "playback/Statistics.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000;
// Pictures this far behind the clock are not worth decoding for show.
constexpr uint64_t kLateFrameMarginNs = 50000000;
// A picture boundary this close to the middle of the coming host frame is a
// tie between the two pictures (WebM timestamps are whole milliseconds).
constexpr uint64_t kTieNs = 1000000;
// With audio, fewer decoded PCM frames than this start buffering.
constexpr uint32_t kRunningLowAudioFrames = 10;
// Sound that starts no later than this after the target is the target's
// own, not sound that waits for the pictures.
constexpr uint64_t kOwnSoundNs = 20000000;
// After buffering the clock stays stopped this long, so the queues can fill
// beyond the bare minimum before playback resumes.
constexpr uint64_t kFollowUpPauseNs = 2000000000;

int32_t ElapsedMs(const PausableStopwatch& stopwatch) {
  return static_cast<int32_t>(stopwatch.ElapsedNs() / kNsPerMs);
}

// The host's monotonic clock in ns.
uint64_t HostNowNs() {
  const uint64_t frequency = KivGetTimestampFrequency();
  if (frequency == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(KivGetTimestamp()) * 1000000000u / frequency);
}

// VP_PICTURE_DUE=tick: pictures due by the media time alone, the rule
// before the host frame interval was measured; the playback benchmark plays
// both side by side. Anything else, or unset, is the measured rule.
bool DueAtTickTime() {
  const char* value = std::getenv("VP_PICTURE_DUE");
  return value && !std::strcmp(value, "tick");
}

}  // namespace

const ControllerFactories& ControllerFactories::Default() {
  static const ControllerFactories factories{&CreateVideoContainerParser, &CreateVideoDecoder, &CreateAudioDecoder};
  return factories;
}

const char* StateName(State state) {
  switch (state) {
    case State::UNINITIALIZED: return "UNINITIALIZED";
    case State::PARSING_METADATA: return "PARSING_METADATA";
    case State::INITIAL_BUFFERING: return "INITIAL_BUFFERING";
    case State::PLAYING: return "PLAYING";
    case State::BUFFERING: return "BUFFERING";
    case State::FINISHING_BUFFERING: return "FINISHING_BUFFERING";
    case State::DONE: return "DONE";
  }
  return "UNKNOWN";
}

VideoController::VideoController(IAudioSink* sink, IKivStream* stream, int32_t audioStreamIndex, bool looped,
                                 const ControllerFactories& factories)
    : m_dueAtTickTime(DueAtTickTime()),
      m_audioSink(sink),
      m_givenSink(sink),
      m_clockSource(sink ? ClockSource::AwaitingSound : ClockSource::Stopwatch),
      m_looped(looped),
      m_factories(factories) {
  if (sink) m_sinkCountsAtStart = sink->GetCounts();
  // Balanced by the resume when playback first starts. Without a sink this
  // pauses the never-started playback stopwatch.
  PauseClock();
  // Without a sink no audio is demuxed at all.
  const uint32_t streams = sink ? (ParserStreams_Audio | ParserStreams_Video) : ParserStreams_Video;
  m_parser.reset(m_factories.createParser(stream, streams, audioStreamIndex, looped));
}

VideoController::~VideoController() {
  tmTaskletZone zone(2, g_destructorTimeStatistic.GetName());
  KivStatisticsStopwatch stopwatch(&g_destructorTimeStatistic);
  // Finished decoded queues wake a sink thread blocked on them, so that the
  // sink's Stop returns.
  if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Finish();
  if (m_videoDecoder) m_videoDecoder->GetFrameQueue()->Finish();
  // Stop also takes back the pauses this controller placed on the sink
  // (construction, the user's, buffering, a bridge to late sound), so that the next player's
  // playback is not held by them.
  if (m_audioSink) m_audioSink->Stop();
  if (m_parser) m_parser->Stop();
  // The decoders hold encoded frames, which refer to their parser: the
  // parser goes last. Each destructor joins its own threads.
  m_audioDecoder.reset();
  m_videoDecoder.reset();
  m_parser.reset();
}

void VideoController::Update() {
  m_frameInterval.Tick(HostNowNs());
  // The parser's queues may be asked for only once its metadata is parsed,
  // which a parser that failed (DONE from PARSING_METADATA) never has; and
  // once playback is done nothing needs them drained any more.
  if (m_state != State::PARSING_METADATA && m_state != State::DONE) DiscardUndecodedTracks();
  if (m_state == State::PLAYING || m_state == State::BUFFERING || m_state == State::FINISHING_BUFFERING)
    UpdateClockSource();
  switch (m_state) {
    case State::PARSING_METADATA: UpdateParsingMetadata(); break;
    case State::INITIAL_BUFFERING: UpdateInitialBuffering(); break;
    case State::PLAYING: UpdatePlaying(); break;
    case State::BUFFERING: UpdateBuffering(); break;
    case State::FINISHING_BUFFERING: UpdateFinishingBuffering(); break;
    case State::UNINITIALIZED:
    case State::DONE:
      break;
  }
  // Only a running clock runs into a pass; INITIAL_BUFFERING reads the
  // target, which a seek has already placed in its pass.
  if (m_state == State::PLAYING || m_state == State::BUFFERING || m_state == State::FINISHING_BUFFERING)
    m_endedPasses += m_loop.Observe(GetMediaTime());
  UpdateCaptions();
}

void VideoController::UpdateCaptions() {
  switch (m_state) {
    case State::PLAYING:
    case State::BUFFERING:
    case State::FINISHING_BUFFERING: {
      m_captions.Take(m_parser->GetTextQueue());
      // With the picture chosen for the coming host frame, not a frame ahead
      // or behind it.
      const uint64_t due = DueLimit(GetMediaTime());
      m_captions.Advance(due > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(due));
      break;
    }
    case State::INITIAL_BUFFERING:
      m_captions.Take(m_parser->GetTextQueue());
      break;
    case State::DONE:
      m_captions.Stop();
      break;
    case State::UNINITIALIZED:
    case State::PARSING_METADATA:
      break;
  }
}

void VideoController::UpdateParsingMetadata() {
  // A controller whose parser could not be allocated has nothing to play.
  if (!m_parser) {
    m_state = State::DONE;
    return;
  }
  // The metadata first: a read error right after it (damage inside the
  // first read-ahead) must not cost the pictures read before the damage.
  if (!m_parser->IsMetadataParsed()) {
    if (m_parser->GetError() != 0) m_state = State::DONE;
    return;
  }
  if (EncodedVideoQueue* encoded = m_parser->GetVideoQueue()) {
    m_videoDecoder.reset(m_factories.createVideoDecoder(*m_parser->GetVideoMetadata(), encoded));
    m_videoDecoderMissing = !m_videoDecoder;
  }
  if (EncodedAudioQueue* encoded = m_parser->GetAudioQueue())
    m_audioDecoder.reset(m_factories.createAudioDecoder(*m_parser->GetAudioMetadata(), encoded, AudioInput::FromHead));
  // No audio track, or one that cannot be decoded (another codec, or no
  // memory for the decoder): the picture plays on the playback stopwatch, as
  // for a file without audio. The sink is never started without a decoded
  // audio queue.
  if (!m_audioDecoder) DropSink();
  DiscardUndecodedTracks();
  if (m_looped) m_loop.SetPassLength(m_parser->GetDuration());
  m_captions.SetPassLength(m_looped ? m_parser->GetDuration() : 0);
  m_state = State::INITIAL_BUFFERING;
  m_bufferingStopwatch.Start();
  UpdateInitialBuffering();
}

void VideoController::UpdateInitialBuffering() {
  if (!IsInitialBufferingComplete()) return;
  g_initialBufferingStatistic.Add(ElapsedMs(m_bufferingStopwatch));
  m_state = State::PLAYING;
  // A sink is kept only together with an audio decoder (DropSink).
  if (m_audioSink)
    m_audioSink->Start(m_parser->GetAudioMetadata(), m_audioDecoder->GetFrameQueue());
  else
    m_playbackStopwatch.Start();
  // Before the clock resumes: sound due after the target must not be heard
  // in the meantime, nor any whose start is not known yet (the sink's
  // thread may be taking the marker right now: held for a host frame).
  UpdateClockSource();
  if (m_audioSink && m_clockSource == ClockSource::AwaitingSound && !QueuedStartTime()) HoldSink();
  ResumeClock();
  UpdatePlaying();
}

void VideoController::UpdatePlaying() {
  if (m_paused) return;
  const int64_t mediaTime = GetMediaTime();
  if (m_videoDecoder && m_audioDecoder) {
    // Within the first 50 ms nothing is late yet. The decoder compares
    // unsigned, so a threshold below 0 would make every picture late: it
    // stands at 0 until the clock has passed the margin.
    const uint64_t clock = static_cast<uint64_t>(mediaTime);
    m_videoDecoder->SetLateFrameThreshold(clock > kLateFrameMarginNs ? static_cast<int64_t>(clock - kLateFrameMarginNs) : 0);
  }
  PruneLateFrames(mediaTime);
  if (IsPlaybackFinished()) {
    m_state = State::DONE;
    // The clocks run on past the end (the sinks' by the host clock); the
    // media time of a finished playback is where it ended.
    m_mediaTimeAtDone = mediaTime;
    KivLogLine("VideoController: playback is finished");
    return;
  }
  if (IsRunningLow(mediaTime)) {
    KivLogLine("VideoController: starting buffering because audio/video queues are running low on frames");
    m_state = State::BUFFERING;
    PauseClock();
    m_bufferingStopwatch.Start();
    BeginStall();
  }
}

void VideoController::UpdateBuffering() {
  const int64_t mediaTime = GetMediaTime();
  PruneLateFrames(mediaTime);
  if (IsRunningLow(mediaTime)) return;
  m_state = State::FINISHING_BUFFERING;
  g_bufferingStatistic.Add(ElapsedMs(m_bufferingStopwatch));
  m_bufferingStopwatch.Start();
  KivLogLine("VideoController: starting buffering followup pause");
  UpdateFinishingBuffering();
}

void VideoController::UpdateFinishingBuffering() {
  PruneLateFrames(GetMediaTime());
  // The running-low test is not repeated here: the wait is a fixed one.
  if (m_bufferingStopwatch.ElapsedNs() < kFollowUpPauseNs) return;
  m_state = State::PLAYING;
  ResumeClock();
  EndStall();
  KivLogLine("VideoController: resuming playback after buffering");
  UpdatePlaying();
}

void VideoController::BeginStall() {
  ++m_bufferingEpisodes;
  m_stallStartNs = HostNowNs();
}

void VideoController::EndStall() {
  if (!m_stallStartNs) return;
  m_bufferingNs += HostNowNs() - *m_stallStartNs;
  m_stallStartNs.reset();
}

PlaybackCounts VideoController::GetCounts() {
  PlaybackCounts counts;
  if (m_videoDecoder) counts.video = m_videoDecoder->GetCounts();
  counts.overtaken = m_overtakenPictures;
  counts.bufferingEpisodes = m_bufferingEpisodes;
  counts.bufferingNs = m_bufferingNs + (m_stallStartNs ? HostNowNs() - *m_stallStartNs : 0);
  // A sink dropped at the metadata played nothing for this controller.
  if (m_audioSink) {
    const AudioSinkCounts now = m_audioSink->GetCounts();
    counts.audio.framesPlayed = now.framesPlayed - m_sinkCountsAtStart.framesPlayed;
    counts.audio.ranDry = now.ranDry - m_sinkCountsAtStart.ranDry;
  }
  counts.frameIntervalNs = m_frameInterval.Estimate().value_or(0);
  return counts;
}

void VideoController::PauseClock() {
  ++m_clockPauses;
  if (m_audioSink) m_audioSink->Pause();
  if (!m_audioSink || StopwatchIsTheClock())
    m_playbackStopwatch.Pause();
}

void VideoController::ResumeClock() {
  --m_clockPauses;
  if (m_audioSink) m_audioSink->Resume();
  if (!m_audioSink || StopwatchIsTheClock())
    m_playbackStopwatch.Resume();
}

void VideoController::UpdateClockSource() {
  if (!m_audioSink) return;
  if (m_clockSource == ClockSource::AwaitingSound) {
    if (const std::optional<int64_t> start = m_audioSink->GetStartTime()) {
      if (*start == kSilentRunStartNs || SoundComesLater(*start)) {
        RunOnStopwatch(*start);
      } else {
        ReleaseSink();
        m_clockSource = ClockSource::Starting;
      }
    } else if (const std::optional<int64_t> queued = QueuedStartTime();
               queued && *queued != kSilentRunStartNs && SoundComesLater(*queued)) {
      // Not taken yet, but waiting in the queue: sound due later is held
      // back before the sink can play any of it.
      RunOnStopwatch(*queued);
    } else if (m_audioSink->IsFinished()) {
      // A sink that ended without a start (it could not start its thread)
      // has no sound to come: the pictures go on without it.
      RunOnStopwatch(kSilentRunStartNs);
    }
  }
  if (m_clockSource == ClockSource::Bridging) {
    // After an audio switch the start becomes known only here: a track
    // without sound from the switch on leaves the stopwatch the clock, and
    // one whose sound begins later than the switch time waits for it.
    const std::optional<int64_t> start = m_audioSink->GetStartTime();
    if (start && *start == kSilentRunStartNs) {
      ReleaseSink();
      m_clockSource = ClockSource::Stopwatch;
    } else if (start) {
      if (SoundComesLater(*start) && *start > m_soundStartNs) m_soundStartNs = *start;
      // The sound is let go in the host frame it falls due in, as a picture
      // is; a sound that lags its start that much earlier. Its clock is
      // read only once it is heard, the stopwatch's until then.
      const uint64_t lag = m_audioSink->SoundLagsStart() ? kSoundLagFrames * DueInterval().value_or(0) : 0;
      if (DueLimit(GetMediaTime()) + lag >= static_cast<uint64_t>(m_soundStartNs)) {
        ReleaseSink();
        m_clockSource = ClockSource::Joining;
      }
    }
  }
  if (m_clockSource == ClockSource::Joining && m_audioSink->SoundBegun()) {
    // Sound heard a little later than it was let go reads behind the
    // stopwatch for its first moments: the media time stands until it
    // catches up rather than go back.
    m_joinedAtNs = GetMediaTime();
    LeaveStopwatch();
  }
  if (m_clockSource == ClockSource::Starting && m_audioSink->SoundBegun()) m_clockSource = ClockSource::Sound;
}

bool VideoController::SoundComesLater(int64_t startNs) const {
  // A start this close after the target is the target's own sound (the
  // first block kept after a seek begins at it or a little after; Vorbis's
  // first samples lie a few ms in): held back, it would only come a host
  // frame late.
  // One further off than the longest gap the decoders fill with silence is
  // a damaged time, played at once as they play it.
  if (startNs <= m_mediaTimeBase) return false;
  const uint64_t after = static_cast<uint64_t>(startNs) - static_cast<uint64_t>(m_mediaTimeBase);
  return after > kOwnSoundNs && after <= static_cast<uint64_t>(PcmOutput::kMaxGapNs);
}

std::optional<int64_t> VideoController::QueuedStartTime() {
  if (!m_audioDecoder) return std::nullopt;
  return m_audioDecoder->GetFrameQueue()->ReadFront([this](const PcmFrame* head) -> std::optional<int64_t> {
    if (!head || head->sampleCount != 0 || head->seekGeneration != m_seekGeneration) return std::nullopt;
    return head->timestamp;
  });
}

void VideoController::RunOnStopwatch(int64_t soundStartNs) {
  // Started with the pauses the clock holds, so it runs exactly when the
  // sink would.
  for (int32_t i = 0; i < m_clockPauses; ++i) m_playbackStopwatch.Pause();
  m_playbackStopwatch.Start();
  if (soundStartNs == kSilentRunStartNs) {
    ReleaseSink();
    m_clockSource = ClockSource::Stopwatch;
    return;
  }
  HoldSink();
  m_soundStartNs = soundStartNs;
  m_clockSource = ClockSource::Bridging;
}

void VideoController::LeaveStopwatch() {
  for (int32_t i = 0; i < m_clockPauses; ++i) m_playbackStopwatch.Resume();
  ReleaseSink();
  m_clockSource = ClockSource::Sound;
}

void VideoController::HoldSink() {
  if (m_sinkHeld) return;
  m_audioSink->Pause();
  m_sinkHeld = true;
}

void VideoController::ReleaseSink() {
  if (!m_sinkHeld) return;
  m_audioSink->Resume();
  m_sinkHeld = false;
}

void VideoController::DropSink() {
  if (!m_audioSink) return;
  // The sink was only ever paused by us (construction, a user pause made
  // while parsing); it leaves with its count as it came, and the stopwatch,
  // untouched until now, takes over exactly those pauses.
  for (int32_t i = 0; i < m_clockPauses; ++i) m_audioSink->Resume();
  m_audioSink = nullptr;
  for (int32_t i = 0; i < m_clockPauses; ++i) m_playbackStopwatch.Pause();
  m_clockSource = ClockSource::Stopwatch;
}

void VideoController::DiscardUndecodedTracks() {
  // Re-finished on every tick: a seek's flushes (also those the reader makes
  // later on its own thread) reopen the queues.
  if (!m_audioDecoder) {
    if (EncodedAudioQueue* encoded = m_parser->GetAudioQueue()) encoded->Finish();
  }
  if (!m_videoDecoder) {
    if (EncodedVideoQueue* encoded = m_parser->GetVideoQueue()) encoded->Finish();
  }
}

uint64_t VideoController::DueLimit(int64_t mediaTime) const {
  // Unsigned: a negative timestamp lies after any positive media time.
  const uint64_t now = static_cast<uint64_t>(mediaTime);
  const uint64_t half = DueInterval().value_or(0) / 2;
  return now > UINT64_MAX - half ? UINT64_MAX : now + half;
}

std::optional<uint64_t> VideoController::DueInterval() const {
  return m_dueAtTickTime ? std::nullopt : m_frameInterval.Estimate();
}

void VideoController::PruneLateFrames(int64_t mediaTime) {
  if (!m_videoDecoder) return;
  VideoFrameQueue* queue = m_videoDecoder->GetFrameQueue();
  const uint64_t now = DueLimit(mediaTime);
  const std::optional<uint64_t> previous = std::exchange(m_previousPruneTime, now);
  m_shownThrough = std::exchange(m_previousPruneMediaTime, static_cast<uint64_t>(mediaTime));
  for (;;) {
    VideoFrame* head = queue->Peek(0);
    if (!head || static_cast<uint64_t>(head->timestamp) > now) break;
    VideoFrame* next = queue->Peek(1);
    const bool overtaken = next && Overtakes(*head, *next, now);
    // The head stays while it is the newest due picture. Only the last one,
    // once the decoder has finished, goes on its own, so that the queue
    // drains to empty at the end of the stream: at the first tick after the
    // one in which it fell due, so that it is shown too. Dropping any due
    // head of a finished queue would show each of the final pictures a
    // frame early; dropping the last one as soon as it is due would never
    // show it. It must also have been the head at that tick: a last picture
    // converted late, already due when it arrived, is still shown once.
    // A picture the last tick left at the head has been shown.
    const bool shownBefore = m_headTimestamp == head->timestamp && m_headTicks > 0;
    const bool lastOfStream = !next && queue->IsFinished() && previous && shownBefore &&
                              static_cast<uint64_t>(head->timestamp) <= *previous;
    if (!overtaken && !lastOfStream) break;
    if (overtaken && !shownBefore) ++m_overtakenPictures;
    // This thread is the queue's only consumer, so the peeked head is still
    // there and Pop does not block. The handle goes back to its owner here.
    queue->Pop();
  }
  // The head is what the player shows for this host frame.
  const VideoFrame* shown = queue->Peek(0);
  if (shown && m_headTimestamp == shown->timestamp) {
    ++m_headTicks;
  } else {
    m_headTimestamp = shown ? std::optional<int64_t>(shown->timestamp) : std::nullopt;
    m_headTicks = shown ? 1 : 0;
  }
}

bool VideoController::Overtakes(const VideoFrame& head, const VideoFrame& next, uint64_t limit) const {
  const uint64_t at = static_cast<uint64_t>(next.timestamp);
  const uint64_t from = static_cast<uint64_t>(head.timestamp);
  const std::optional<uint64_t> interval = DueInterval();
  const uint64_t gap = at > limit ? at - limit : limit - at;
  if (!interval || gap > kTieNs || at < from) return at <= limit;
  // A tie: each picture covers half of the coming host frame. Read by the
  // clock alone, whole-millisecond timestamps would break such ties one way
  // or the other as their rounding falls, and a steady cadence (3:2 for
  // 24 fps on 60 Hz) would stumble. The head keeps the frame until it has
  // been on screen for its own length.
  const uint64_t shownTicks = m_headTimestamp == head.timestamp ? m_headTicks : 0;
  return shownTicks * *interval >= at - from;
}

bool VideoController::IsRunningLow(int64_t mediaTime) {
  if (m_videoDecoder) {
    VideoFrameQueue* video = m_videoDecoder->GetFrameQueue();
    // Pruning keeps the newest due picture at the head, so a starved queue
    // is seldom empty: it holds that one picture, already due, and nothing
    // after it. That is running dry as well; waiting for the queue to empty
    // would let the clock run on under a frozen picture.
    if (!video->IsFinished()) {
      VideoFrame* head = video->Peek(0);
      if (!head) return true;
      if (!video->Peek(1) && static_cast<uint64_t>(head->timestamp) <= DueLimit(mediaTime)) return true;
    }
  }
  if (!m_audioDecoder) return false;
  // Until the sound is heard nothing plays from the decoded audio queue at
  // the clock's pace: its decoder is only filling it (a switched-to track),
  // or the engine sink has just taken its whole lead from it at once (as
  // its stretch starts), which the decoder refills long before the sound
  // is heard. The pictures' queue is still held to the clock.
  if (m_clockSource == ClockSource::Bridging || m_clockSource == ClockSource::Joining ||
      m_clockSource == ClockSource::Starting)
    return false;
  PcmFrameQueue* audio = m_audioDecoder->GetFrameQueue();
  if (audio->IsFinished()) return false;
  return audio->Size() < kRunningLowAudioFrames;
}

bool VideoController::IsPlaybackFinished() {
  if (!m_videoDecoder) return m_audioSink ? m_audioSink->IsFinished() : true;
  VideoFrameQueue* video = m_videoDecoder->GetFrameQueue();
  if (video->Peek(0)) return false;
  if (!video->IsFinished()) return false;
  return !m_audioSink || m_audioSink->IsFinished();
}

bool VideoController::IsInitialBufferingComplete() {
  if (m_audioDecoder && !m_audioDecoder->GetFrameQueue()->IsFull()) return false;
  if (m_videoDecoder && !m_videoDecoder->GetFrameQueue()->IsFull()) return false;
  // The encoded audio queue decides when it is full; the video queue has no
  // practical limit while audio is decoded, so it cannot be waited for then.
  EncodedAudioQueue* audio = m_parser->GetAudioQueue();
  if (audio && audio->IsFull()) return true;
  if (EncodedVideoQueue* video = m_parser->GetVideoQueue()) return video->IsFull();
  // A stream with no track at all has nothing to wait for.
  return !audio;
}

int64_t VideoController::GetMediaTime() {
  if (m_state == State::INITIAL_BUFFERING) return m_mediaTimeBase;
  if (m_state == State::DONE) return m_mediaTimeAtDone;
  if (m_clockSource == ClockSource::AwaitingSound) return m_mediaTimeBase;
  if (m_clockSource == ClockSource::Starting || m_clockSource == ClockSource::Sound)
    return std::max(m_audioSink->GetPlaybackTime(), m_joinedAtNs);
  // Saturating: after a seek far past the end the sum would wrap round to
  // before the start.
  const uint64_t elapsed = m_playbackStopwatch.ElapsedNs();
  const uint64_t room = static_cast<uint64_t>(INT64_MAX - m_mediaTimeBase);  // seek targets are never negative
  return elapsed >= room ? INT64_MAX : m_mediaTimeBase + static_cast<int64_t>(elapsed);
}

std::optional<int64_t> VideoController::GetHeardSoundTime() {
  if (m_state == State::DONE || m_state == State::INITIAL_BUFFERING || m_clockSource != ClockSource::Sound)
    return std::nullopt;
  // Only once some of the stretch has been heard: the waveOut sink's clock
  // reads its start from the moment it takes it, before the device has
  // played a sample, and whether that comes before or after the first
  // picture of the stretch is the threads' timing.
  const int64_t heard = m_audioSink->GetPlaybackTime();
  const std::optional<int64_t> start = m_audioSink->GetStartTime();
  if (start && heard <= *start) return std::nullopt;
  return heard;
}

VideoFrame* VideoController::GetCurrentVideoFrame() {
  if (static_cast<int32_t>(m_state) < static_cast<int32_t>(State::PLAYING) || !m_videoDecoder) return nullptr;
  // Held for not knowing when the sound starts, or a sound heard only some
  // host frames after its start: the picture waits with it, rather than
  // come before it. A paused player shows the picture at the target at
  // once; its sound follows the resume.
  const bool soundToCome = m_clockSource == ClockSource::AwaitingSound || m_clockSource == ClockSource::Starting;
  if (soundToCome && (m_sinkHeld || (!m_paused && m_audioSink->SoundLagsStart()))) return nullptr;
  return m_videoDecoder->GetFrameQueue()->Peek(0);
}

PlaybackErrors VideoController::GetErrors() {
  int32_t parser = m_parser ? m_parser->GetError() : 0;
  // A read error after the metadata ends the data; what was read before it
  // still plays. The error is told once that has played: at the end of
  // playback, or once the last block read was due at an earlier tick (a
  // looped file, which replays what it read, reaches no end). Told earlier,
  // it would stop the player on pictures it has not shown yet.
  if (parser == static_cast<int32_t>(ParserError::StreamCorrupt) && m_state != State::DONE) {
    const uint64_t last = static_cast<uint64_t>(m_parser->GetDownloadedMediaTime());
    const bool played = m_videoDecoder ? m_shownThrough && *m_shownThrough >= last
                                       : m_state != State::INITIAL_BUFFERING &&
                                             static_cast<uint64_t>(GetMediaTime()) > last;
    if (!played) parser = 0;
  }
  const int32_t video = m_videoDecoder          ? m_videoDecoder->GetError()
                        : m_videoDecoderMissing ? static_cast<int32_t>(DecoderError::Unsupported)
                                                : 0;
  return PlaybackErrors{parser, m_audioDecoder ? m_audioDecoder->GetError() : 0, video};
}

void VideoController::Pause() {
  if (m_paused) return;
  m_paused = true;
  PauseClock();
}

void VideoController::Resume() {
  if (!m_paused) return;
  m_paused = false;
  ResumeClock();
}

bool VideoController::CanSeek() const {
  switch (m_state) {
    case State::PLAYING:
    case State::BUFFERING:
    case State::FINISHING_BUFFERING:
      return true;
    case State::DONE:
      // Played to its end (or to an error after the metadata): the
      // decoders wait for a flush, the reader for a seek. A parser that
      // failed before has nothing to play again.
      return m_parser && m_parser->IsMetadataParsed();
    default:
      return false;
  }
}

void VideoController::SeekInPass(int64_t targetNs) {
  if (CanSeek()) Seek(m_loop.SeekTarget(GetMediaTime(), targetNs));
}

uint64_t VideoController::GetLoopCount() { return m_loop.PassAt(GetMediaTime()); }

int64_t VideoController::GetPassTime() { return m_loop.TimeInPass(GetMediaTime()); }

void VideoController::Seek(int64_t targetNs) {
  if (!CanSeek()) return;
  // BUFFERING and FINISHING_BUFFERING already hold a pause on the clock;
  // the resume at the end of the coming initial buffering takes it back.
  // DONE left the clock running (the sinks' by the host clock), as PLAYING.
  if (m_state == State::PLAYING || m_state == State::DONE) PauseClock();
  EndStall();  // what follows is the seek's initial buffering
  m_captions.Restart();
  m_mediaTimeBase = targetNs < 0 ? 0 : targetNs;  // as the parser takes it
  m_loop.Seeked(m_mediaTimeBase);
  m_endedPasses = 0;  // a pass the seek leaves has not ended
  m_previousPruneTime.reset();
  m_previousPruneMediaTime.reset();
  m_shownThrough.reset();
  m_headTimestamp.reset();
  m_headTicks = 0;
  // The decoded queues are flushed before the parser learns of the seek, so
  // that the seek's flush marker reaches each decoder after this flush. The
  // picture queue is flushed here once per parser seek and nowhere else: its
  // flush count is the seek's generation, which the parser's markers carry,
  // and the video decoder queues only pictures (and the end) of the
  // generation the queue is at. So however the parser serves the seek, the
  // queue refills with this seek's pictures or finishes.
  if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Flush();
  if (m_videoDecoder) m_videoDecoder->GetFrameQueue()->Flush();
  ++m_seekGeneration;
  if (m_audioSink) {
    // Whatever the clock was, it is the sink's again once it has this
    // seek's start; nothing it holds from before is heard.
    if (StopwatchIsTheClock()) LeaveStopwatch();
    ReleaseSink();  // the seek's own pause holds it until its buffering ends
    m_audioSink->Seek(m_seekGeneration);
    m_clockSource = ClockSource::AwaitingSound;
    m_joinedAtNs = INT64_MIN;
  }
  m_parser->Seek(m_mediaTimeBase);
  // The buffering stopwatch keeps running: the initial-buffering figure then
  // counts from its last start.
  m_state = State::INITIAL_BUFFERING;
}

bool VideoController::SelectAudioTrack(int32_t index) {
  if (m_state == State::PARSING_METADATA || !m_parser->IsMetadataParsed()) return false;
  if (index < 0 || index >= static_cast<int32_t>(CountTracks(*m_parser->GetTracks(), TrackKind::Audio))) return false;
  if (index == m_parser->GetAudioTrackIndex()) return true;
  EncodedAudioQueue* encoded = m_parser->GetAudioQueue();
  // Without audio demuxed (no sink) only the choice changes.
  if (!encoded) return m_parser->SelectAudioTrack(index, 0);
  const bool running =
      m_state == State::PLAYING || m_state == State::BUFFERING || m_state == State::FINISHING_BUFFERING;
  const int64_t now = GetMediaTime();
  // Before the clock runs the new sound starts where the pictures do.
  const int64_t from = running ? AddMediaTime(now, kSwitchLeadNs) : now;
  // The stopwatch's pauses and the hold on the sink are let go first: the
  // sink's Stop takes every pause off it.
  if (StopwatchIsTheClock()) LeaveStopwatch();
  ReleaseSink();
  // The sink lets go of the old decoder's frames in its Stop, so the
  // decoder goes after it; its finished queue wakes a feeding thread
  // waiting on it.
  if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Finish();
  if (m_audioSink) m_audioSink->Stop();
  m_audioDecoder.reset();
  m_audioSink = m_givenSink;
  m_parser->SelectAudioTrack(index, from);
  m_audioDecoder.reset(
      m_factories.createAudioDecoder(*m_parser->GetAudioMetadata(), encoded, AudioInput::FromFlushMarker));
  if (!m_audioDecoder) {
    // A track no decoder takes: the pictures go on without sound.
    m_audioSink = nullptr;
    RunOnStopwatchFrom(now);
    return true;
  }
  // Nothing plays once playback is done: the sink stays stopped until it
  // starts again.
  if (m_state == State::DONE) return true;
  m_audioSink->Start(m_parser->GetAudioMetadata(), m_audioDecoder->GetFrameQueue());
  for (int32_t i = 0; i < m_clockPauses; ++i) m_audioSink->Pause();
  if (running) {
    // The pictures' clock goes on from here on the stopwatch, the sink held
    // until the new sound falls due (Bridging).
    m_mediaTimeBase = now;
    RunOnStopwatch(from);
  } else {
    // Its start comes as after a seek: the clock waits at the target.
    m_clockSource = ClockSource::AwaitingSound;
    m_joinedAtNs = INT64_MIN;
  }
  return true;
}

void VideoController::RunOnStopwatchFrom(int64_t nowNs) {
  m_mediaTimeBase = nowNs;
  for (int32_t i = 0; i < m_clockPauses; ++i) m_playbackStopwatch.Pause();
  m_playbackStopwatch.Start();
  m_clockSource = ClockSource::Stopwatch;
}
