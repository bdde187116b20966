// VideoPlayer: the script-visible player.
//
// Script creates it through the host (wrapped by the host templates, which
// add the reference count, interface queries and weak references), calls
// Init with a host stream, and from then on the host's per-frame event drives
// it: each tick advances the controller, reports the first errors through
// on_error, reports state changes through on_state_change and writes the due
// picture into the output texture, asking script for a texture of the
// picture's size through on_create_textures when needed.
//
// Threads: everything here, construction and destruction included, runs on
// the host's script thread with the interpreter lock held; the player has no
// lock. Worker threads reach it only through the controller's frame queues.
//
// Ownership: the player owns its controller and holds one reference each to
// the stream and the sink. On destruction, and when Init replaces it, the
// controller goes to the deferred-destruction reaper together with new
// references to stream and sink, so that neither the host's frame nor a
// stalled stream holds up the script thread.
#pragma once

#include <cstdint>
#include <optional>

#include "player/CallStatus.h"
#include "player/ErrorReport.h"
#include "audio/IAudioSink.h"
#include "KIVMemory.h"
#include "playback/VideoController.h"
#include "prism/IPrismTextureRes.h"
#include "quill/IQuillStream.h"
#include "quill/QuOS.h"
#include "quill/QuObject.h"
#include "quill/QuillScriptCallback.h"

// What get_video_info hands to script, valid once the metadata is parsed.
struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t hasAlpha = 0;  // 1 when the pictures carry an alpha plane
  // One picture's length (the track's DefaultDuration, else measured from
  // the first block times read; 0 while unknown) and the rate it makes.
  int64_t frameDurationNs = 0;
  double frameRate = 0;
  const char* videoCodec = "";  // "VP8", "VP9", "AV1"; "" for none or another
  const char* audioCodec = "";  // the chosen audio track's: "Vorbis", "Opus", ""
  int32_t audioTrack = -1;      // the chosen audio track's index, -1 for none
  int32_t audioChannels = 0;    // its channels and rate as the file declares them
  int32_t audioRate = 0;
};

// The video information, or the report of why there is none yet.
struct VideoInfoResult {
  ErrorReport error;
  VideoInfo info;
};

// What get_tracks hands to script: the parser's track list (valid while
// the controller lives), which audio track plays (-1: none), which text
// track captions tell (-1: none), and whether the video track plays, or the
// report of why there is none yet.
struct TracksResult {
  ErrorReport error;
  const TrackList* tracks = nullptr;
  int32_t playingAudio = -1;
  int32_t playingText = -1;
  bool playingVideo = false;
};

// What select_audio_track answers: nothing, VideoPlayerError (`error`), or
// one of the host's exceptions (`status`).
struct TrackChoiceResult {
  ErrorReport error;
  CallStatus status;
};

// What get_statistics hands to script: counts since Init. Offsets are a
// picture's timestamp minus the media clock when it was written (positive:
// the picture came early), in ns.
struct PlayerStatistics {
  PlaybackCounts playback;
  uint64_t picturesShown = 0;   // written into the texture
  int64_t avOffsetNs = 0;       // of the last picture written while sound was heard
  int64_t avOffsetMeanNs = 0;
  int64_t avOffsetWorstNs = 0;  // the largest in size, with its sign
};

// The current caption's text (UTF-8 as the file has it), borrowed from the
// controller until its next tick, seek or destruction.
struct CaptionText {
  const char* data;
  size_t size;
};

// The text track whose captions are shown; none: no captions.
struct TextTrackChoice {
  std::optional<uint32_t> track;
};

// The fields script reads and writes directly (member properties).
enum class VideoPlayerMember { AudioSink, OnStateChange, OnError, OnCreateTextures, OnLoop, OnCaption };

class VideoPlayer : public INotify, public IQuillEvents {
 public:
  static constexpr Qu::IID kIID{"VideoPlayer"};

  // Adds the player to the host's per-frame receivers.
  VideoPlayer();
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;

  // Starts playing `stream` (required) with `sink` (may be null: no audio).
  // Both are retained. A sink another player holds (a player with a
  // controller or one waiting to be made, for an engine sink also any sink
  // on the same channel) is refused with RuntimeError; the player then
  // stays as it was. A controller from an earlier Init goes to the reaper;
  // the new stream's output starts afresh (its first state is reported, its
  // first picture written, the old stream's errors are forgotten).
  //
  // While a controller still being destroyed (this player's old one, or
  // another player's) reads `stream` or plays to `sink`, the new controller
  // is made only at the first tick after that one is gone, and reads the
  // stream from where it was at this call. Until then the player reads as
  // PARSING_METADATA, keeps pause and resume for the new controller, and an
  // allocation failure then is reported through on_error and validate.
  CallStatus Init(IQuillStream* stream, IAudioSinkExposed* sink, uint32_t audioStream, bool looped);

  // Quiet without a controller. A seek on a looped file is to a time
  // within the pass being played; once DONE, a seek plays the file again.
  void Pause();
  void Resume();
  void Seek(uint64_t targetNs);
  // Plays the file again from its start, a looped one from its first pass
  // (loop_count 0); once DONE too. Quiet where a seek is.
  void Replay();

  VideoInfoResult GetVideoInfo();
  TracksResult GetTracks();
  // Plays audio track `index` (among the file's audio tracks) from now on,
  // while playing and without a seek (VideoController::SelectAudioTrack).
  // Before the metadata the report of get_video_info; an index that is no
  // audio track an IndexError, and nothing changes.
  TrackChoiceResult SelectAudioTrack(uint32_t index);
  // Counts since the last Init (all 0 before); the workers' counts are read
  // from their atomics, without a lock.
  PlayerStatistics GetStatistics();
  // The first errors seen by a tick; no error while none was seen.
  ErrorReport Validate() const { return m_storedErrors; }
  // Writes black with alpha 0 into the output texture.
  void ClearTextures();
  // Chooses the text track (the index among the file's text tracks) whose
  // cues on_caption and caption give, or none. Refused before the metadata
  // is parsed, and for an index with no such track (IndexError); the
  // choice holds across seeks and loops, until the next Init.
  CallStatus SelectTextTrack(std::optional<uint32_t> track);
  TextTrackChoice GetTextTrack() const;
  // Empty between cues, without a chosen track, and before PLAYING.
  CaptionText GetCaption() const;

  State GetState() const;
  bool IsPaused() const;
  // Of a looped file, the time within the pass being played.
  uint64_t GetMediaTime() const;
  uint64_t GetLoopCount() const;
  uint64_t GetDuration() const;
  uint64_t GetDownloadedMediaTime() const;

  // The live output texture (borrowed), or null.
  IPrismTextureRes* GetOutputTexture() const { return m_outputTexture.Get(); }
  // Re-points the output texture (null clears it); the current picture is
  // written into it at the next tick.
  void SetOutputTexture(IPrismTextureRes* texture);

  // INotify: the current picture is written again at the next tick.
  bool Notify(void* argument) override;
  // IQuillEvents: the per-frame tick.
  void OnQuillEvent(int eventId, void* eventData) override;

  // Byte position of a member property's field from the object's start (the
  // player's IRoot face), and its size.
  static uint32_t MemberPosition(VideoPlayerMember member);
  static uint32_t MemberSize(VideoPlayerMember member);

 protected:
  // The host's wrapper destroys the player when its last reference goes.
  ~VideoPlayer();

 private:
  // What an Init waiting for a retiring controller starts with.
  struct PendingStart {
    int32_t audioStream;
    bool looped;
    int32_t streamPosition;  // the stream's position at Init; -1 when unknown
    bool paused;             // pause and resume made while waiting
  };

  // A controller for `stream` and `sink`, or an empty one with
  // `*failure` naming what could not be allocated.
  static KivPtr<VideoController> NewController(IQuillStream* stream, IAudioSinkExposed* sink, int32_t audioStream,
                                               bool looped, const char** failure);
  // Hands the controller (if any) to the reaper with its stream and sink,
  // and gives back the hold on the sink.
  void RetireController();
  // Gives back the hold on the sink (IAudioSink::SetHolder), if it is ours.
  void ReleaseSink();
  // Makes the controller a waiting Init asked for, once nothing retiring
  // uses its stream or sink.
  void StartPendingController();
  void Tick();
  // Picture output, the last step of a tick without errors.
  void WritePicture();
  void CallOnCreateTextures(const VideoFrame& frame);
  // on_caption for each cue that fell due in this tick, in order.
  void CallOnCaption();
  // A picture of `timestamp` was written: counted, with its A/V offset if
  // sound is heard.
  void CountShown(int64_t timestamp);
  // The parser once its metadata is parsed; else null with `*error` set to
  // why not ("video not initialized", "... not yet parsed").
  IVideoContainerParser* ParsedParser(ErrorReport* error) const;
  // The player's script face, wrapped for a callback.
  IRoot* Self() { return static_cast<INotify*>(this); }

  // Destruction runs in reverse: callbacks (on_create_textures first), then
  // the texture's weak reference, then the sink, then the stream.
  KivPtr<VideoController> m_controller;  // empty before Init; when set, it has a parser
  std::optional<PendingStart> m_pendingStart;  // set only while m_controller is empty
  QuRef<IQuillStream> m_stream;
  // Read by the host as a plain interface pointer (property "audio_sink").
  QuRef<IAudioSinkExposed> m_audioSink;
  QuillWeakRef<IPrismTextureRes> m_outputTexture;
  int64_t m_lastUploadedTimestamp = -1;  // -1: the next due picture is written
  int32_t m_lastReportedState = -1;      // -1: the next tick reports
  // The pictures written since Init, and the offsets of those written while
  // sound was heard (PlayerStatistics).
  uint64_t m_picturesShown = 0;
  uint64_t m_offsetsMeasured = 0;
  int64_t m_lastOffsetNs = 0;
  int64_t m_offsetSumNs = 0;
  int64_t m_worstOffsetNs = 0;
  ErrorReport m_storedErrors;            // the first errors seen; never replaced
  QuillScriptCallback m_onStateChange;
  QuillScriptCallback m_onError;
  QuillScriptCallback m_onCreateTextures;
  QuillScriptCallback m_onLoop;  // (player) once each pass of a looped file has ended
  QuillScriptCallback m_onCaption;
  // True during on_create_textures: a tick that script runs inside it does
  // not ask again for the texture being made.
  bool m_askingForTextures = false;
};
