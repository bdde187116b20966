// VideoController: the playback state machine of one player.
//
// Owns the parser and the two decoders; borrows the audio sink. It has no
// thread and no lock of its own: every operation but destruction runs on the
// host's script thread (the player's tick), and it looks at the worker
// threads only through the frame queues' locked operations. Update never
// blocks; destruction joins the workers and may run on another thread once
// nothing else calls the controller.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "decode/IAudioDecoder.h"
#include "audio/IAudioSink.h"
#include "IKivStream.h"
#include "container/IVideoContainerParser.h"
#include "decode/IVideoDecoder.h"
#include "KIVMemory.h"
#include "media/Metadata.h"
#include "playback/CaptionSchedule.h"
#include "playback/HostFrameInterval.h"
#include "playback/LoopPasses.h"
#include "playback/PausableStopwatch.h"
#include "playback/Statistics.h"

enum class State : int32_t {
  UNINITIALIZED = 0,  // only the player reports it: no controller
  PARSING_METADATA = 1,
  INITIAL_BUFFERING = 2,
  PLAYING = 3,
  BUFFERING = 4,
  FINISHING_BUFFERING = 5,
  DONE = 6,
};
const char* StateName(State state);

// The three error codes, each 0 when its object is absent.
struct PlaybackErrors {
  int32_t parser;  // ParserError
  int32_t audio;   // DecoderError of the audio decoder
  int32_t video;   // DecoderError of the video decoder
};

// Where the controller gets its parser and decoders. Each returns an object
// the caller owns, or nullptr. The default table is the real factories; a
// test may hand in its own.
struct ControllerFactories {
  IVideoContainerParser* (*createParser)(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex, bool looped);
  IVideoDecoder* (*createVideoDecoder)(const VideoMetadata& metadata, EncodedVideoQueue* encoded);
  IAudioDecoder* (*createAudioDecoder)(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input);

  static const ControllerFactories& Default();
};

class VideoController {
 public:
  // `sink` may be null; it must outlive the controller. `stream` is handed
  // to the parser and must outlive the controller too.
  VideoController(IAudioSink* sink, IKivStream* stream, int32_t audioStreamIndex, bool looped,
                  const ControllerFactories& factories = ControllerFactories::Default());
  // Finishes the decoded queues, stops the sink and the parser, then
  // destroys the audio decoder, the video decoder and the parser (joining
  // their threads). Timed into "VideoPlayer/destructorTime".
  ~VideoController();
  VideoController(const VideoController&) = delete;
  VideoController& operator=(const VideoController&) = delete;

  void Update();  // one host tick
  State GetState() const { return m_state; }
  // Media time in ns: the seek target while initially buffering, where it
  // ended once DONE, else the clock (ClockSource).
  int64_t GetMediaTime();
  // Media time in ns of the sound being heard now, from the sink's played
  // position: only while that sound runs the clock and once some of its
  // stretch has been played (none without sound, before it is heard, and
  // while the stopwatch bridges a silent stretch).
  // What a viewer sees a picture against.
  std::optional<int64_t> GetHeardSoundTime();
  // The due picture at the head of the decoded video queue, left in the
  // queue; null below PLAYING, without a video decoder, or while the sink is
  // held until its start is known (HoldSink). Valid until the
  // next Update or Seek.
  VideoFrame* GetCurrentVideoFrame();
  // The parser's read error after the metadata (StreamCorrupt) shows only
  // once what was read before the damage has played (DONE, or the clock past
  // the last block read).
  PlaybackErrors GetErrors();
  void Pause();
  void Resume();
  bool IsPaused() const { return m_paused; }
  // `targetNs` on the clock's time line (a looped file's pass k lies k
  // durations on). Ignored outside PLAYING, BUFFERING, FINISHING_BUFFERING
  // and a DONE that played (CanSeek); from DONE the file plays again.
  void Seek(int64_t targetNs);
  // Script's seek: to `targetNs` within the pass being played (LoopPasses).
  void SeekInPass(int64_t targetNs);
  // Whether a seek is taken now: while playing, and once playback is DONE
  // after its metadata (not after a parser that failed before).
  bool CanSeek() const;
  // Script's view of a looped file: the passes that have ended (0 in the
  // first pass; always 0 unless looped) and the media time within the pass
  // being played. Either may run ahead of the tick by the clock's run since.
  uint64_t GetLoopCount();
  int64_t GetPassTime();
  // The passes that ended since the last call; the player's tick asks once
  // a tick, after Update, and reports each.
  uint64_t TakeEndedPasses() { return std::exchange(m_endedPasses, 0); }
  // Plays audio track `index` (among the file's audio tracks) instead of
  // the one playing, from kSwitchLeadNs after the current media time on;
  // the pictures go on, and the media time too, on the stopwatch until the
  // new sound falls due. The old sound stops at once (its decoder goes,
  // and the sink is stopped and started again on the new decoder's
  // output, with the controller's pauses). A track no decoder takes plays
  // the pictures without sound, as at the start. False, and nothing
  // changes, before the metadata and for an index that is no audio track.
  bool SelectAudioTrack(int32_t index);
  // How far after the media time of the choice the new track is heard from:
  // time for the reader to read it again and the decoder and sink to start
  // on it before it is due.
  static constexpr int64_t kSwitchLeadNs = 200000000;
  IVideoContainerParser* GetParser() { return m_parser.get(); }
  // Whether the chosen audio track is decoded and played to a sink, and
  // whether the video track is decoded.
  bool IsPlayingAudio() const { return m_audioDecoder && m_audioSink; }
  bool IsPlayingVideo() const { return m_videoDecoder != nullptr; }
  // The captions by the clock of the picture on screen: cues are taken from
  // the parser at every tick after the metadata, and the clock steps from
  // PLAYING on; a seek restarts them, DONE stops them. Script thread only.
  CaptionSchedule& Captions() { return m_captions; }
  // Counts since construction: the controller's own and those of its
  // decoders and sink (read from their atomics, no lock taken). The sink's
  // are counted from this controller's construction.
  PlaybackCounts GetCounts();

 private:
  friend struct VideoControllerProbe;  // tests read the clocks' pause counts

  // One handler per state; a handler that changes the state goes on with the
  // new state's handler in the same tick.
  void UpdateParsingMetadata();
  void UpdateInitialBuffering();
  void UpdatePlaying();
  void UpdateBuffering();
  void UpdateFinishingBuffering();

  // Pauses go to the sink when there is one, and to the playback stopwatch
  // while that runs the clock (ClockSource).
  void PauseClock();
  void ResumeClock();
  // At every tick from PLAYING on, before the clock is read: from
  // AwaitingSound, once the sink has its start; from Bridging, once
  // the stopwatch reaches the sound; from Starting, once it is heard.
  void UpdateClockSource();
  // The time of this seek's start marker while it waits at the head of the
  // decoded audio queue, not yet taken by the sink.
  std::optional<int64_t> QueuedStartTime();
  // Whether sound starting at `startNs` lies later than the last target,
  // beyond the target's own sound.
  bool SoundComesLater(int64_t startNs) const;
  // The stopwatch runs the clock from the last seek target; with a sound
  // to come at `soundStartNs` the sink waits for it under a pause of its
  // own (Bridging), without one (kSilentRunStartNs) the stopwatch stays.
  void RunOnStopwatch(int64_t soundStartNs);
  // Back from the stopwatch to the sink: its pauses are taken off the
  // stopwatch, and the controller's own hold off the sink.
  void LeaveStopwatch();
  // The one pause the controller places on the sink of its own, beside the
  // clock's: while the sound waits for the pictures (Bridging), and while
  // the clock runs before the sink's start is known (AwaitingSound), so that
  // nothing is heard before the controller knows when it is due.
  void HoldSink();
  void ReleaseSink();
  // Makes the playback stopwatch the clock: the pauses this controller holds
  // on the sink are taken back from it and placed on the stopwatch instead.
  void DropSink();
  // The stopwatch takes the clock from the media time `nowNs` on, with the
  // clock's pauses, for a sink that is stopped (it holds none of them).
  void RunOnStopwatchFrom(int64_t nowNs);
  // An encoded queue with no decoder behind it is drained by nobody; keeping
  // it finished makes the reader discard its blocks rather than block on a
  // full audio queue (starving the video) or pile up the whole file in the
  // unlimited video queue. Only between metadata and DONE: the parser
  // exists and may be asked for its queues.
  void DiscardUndecodedTracks();

  // The latest timestamp due at `mediaTime` (unsigned, saturating): a
  // picture is due when it starts before the middle of the host frame about
  // to be shown, so that it is chosen for the frame it covers the most of.
  // Without an estimate of the host's frame interval yet, the media time
  // itself. Pruning, running low and the end of the stream all use it.
  uint64_t DueLimit(int64_t mediaTime) const;
  // The host frame interval the due test plans for: none yet, or none at
  // all when the environment chose pictures due at the tick time.
  std::optional<uint64_t> DueInterval() const;
  // `mediaTime` is the clock as read once for this tick.
  void PruneLateFrames(int64_t mediaTime);
  // Whether `next` takes the coming host frame from `head`, both due by
  // `limit` (DueLimit) or `next` near it.
  bool Overtakes(const VideoFrame& head, const VideoFrame& next, uint64_t limit) const;
  // True when buffering must start. Run after pruning at the same
  // `mediaTime`.
  bool IsRunningLow(int64_t mediaTime);
  bool IsPlaybackFinished();
  bool IsInitialBufferingComplete();

  State m_state = State::PARSING_METADATA;
  const bool m_dueAtTickTime;  // VP_PICTURE_DUE=tick, read at construction
  PausableStopwatch m_bufferingStopwatch;  // never paused
  KivPtr<IVideoContainerParser> m_parser;  // empty only when it could not be allocated
  KivPtr<IVideoDecoder> m_videoDecoder;  // made once metadata is parsed
  KivPtr<IAudioDecoder> m_audioDecoder;  // made once metadata is parsed
  // A video track whose decoder could not be made (no memory): reported as
  // a video decoder that could not be set up, or the player would end as if
  // it had played. A missing audio decoder only silences the stream.
  bool m_videoDecoderMissing = false;
  IAudioSink* m_audioSink;               // borrowed; dropped when there is no audio to play
  IAudioSink* const m_givenSink;         // borrowed; the sink as given, also once dropped
  PausableStopwatch m_playbackStopwatch;  // the clock without a sink, or while it has no sound
  // Where the media clock comes from. After the start and after every seek
  // the sink's clock still reads the time before until its feeding thread
  // takes the new start marker: it is never read until then, and the
  // pictures wait at the target. Sound that starts after the target (a
  // track that begins late) waits for the pictures' clock to reach it;
  // a target that no sound follows plays on the stopwatch. A sink whose
  // sound lags its start (the engine's mixer plays from a later host frame)
  // gets no picture written until its sound is heard (unless paused, when
  // the picture at the target is all there is to see).
  enum class ClockSource {
    Stopwatch,      // no sink, or the sink's run is silent
    AwaitingSound,  // the sink has no start for the current seek yet
    Bridging,       // the stopwatch until the sound's start; the sink held
    Joining,        // the stopwatch until the sound let go is heard
    Starting,       // the sink, standing at its start until its sound is heard
    Sound,          // the sink
  };
  ClockSource m_clockSource;
  bool StopwatchIsTheClock() const {
    return m_clockSource == ClockSource::Stopwatch || m_clockSource == ClockSource::Bridging ||
           m_clockSource == ClockSource::Joining;
  }
  // How many host frames the engine's mixer takes to let a sound be heard:
  // late sound is let go that much before it falls due.
  static constexpr uint64_t kSoundLagFrames = 2;
  int64_t m_soundStartNs = 0;   // while Bridging: where the sound begins
  // The stopwatch's last reading as Joining ended (a floor under the sink's
  // clock); none since the last seek or switch to a stopped clock.
  int64_t m_joinedAtNs = INT64_MIN;
  bool m_sinkHeld = false;      // HoldSink's pause is on the sink
  uint64_t m_seekGeneration = 0;  // parser seeks so far: the generation the sink waits for
  int64_t m_mediaTimeBase = 0;            // the last seek target
  int64_t m_mediaTimeAtDone = 0;          // the clock when playback finished; 0 for a failed start
  // Buffering entered, and the host time it began at (ns), for the counts.
  void BeginStall();
  void EndStall();

  HostFrameInterval m_frameInterval;  // fed at every Update
  const bool m_looped;
  LoopPasses m_loop;  // its pass length set with the metadata
  uint64_t m_endedPasses = 0;  // since the last TakeEndedPasses
  // Due limit (DueLimit) of the previous pruning; none before the first
  // and after a seek. The last picture of a stream is dropped only once it
  // was already due then, so that it is shown for at least one host frame.
  std::optional<uint64_t> m_previousPruneTime;
  // The previous pruning's media time as of this tick's: pictures due by
  // then have been written by the player. Reset with m_previousPruneTime.
  std::optional<uint64_t> m_shownThrough;
  // The media time of the previous pruning, which m_shownThrough takes on:
  // an error waits for the clock itself to pass the last block read, so the
  // last picture has been written even when it was converted late.
  std::optional<uint64_t> m_previousPruneMediaTime;
  bool m_paused = false;
  // Pauses this controller holds on the clock; the clock runs when it is 0.
  int32_t m_clockPauses = 0;
  // The picture left at the head by the last pruning and the pruned ticks
  // it has been there for; reset by a seek.
  std::optional<int64_t> m_headTimestamp;
  uint64_t m_headTicks = 0;
  uint64_t m_overtakenPictures = 0;  // popped by pruning because a newer one was due
  uint64_t m_bufferingEpisodes = 0;
  uint64_t m_bufferingNs = 0;        // ended episodes, BUFFERING to PLAYING or a seek
  std::optional<uint64_t> m_stallStartNs;  // set while an episode runs
  AudioSinkCounts m_sinkCountsAtStart;  // the sink's counts at construction
  const ControllerFactories m_factories;  // a copy: the caller's table may be a temporary
  CaptionSchedule m_captions;
  // Steps the captions at the end of a tick, by the state it ends in.
  void UpdateCaptions();
};
