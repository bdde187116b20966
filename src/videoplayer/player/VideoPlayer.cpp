#include "player/VideoPlayer.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "player/ScriptCallbacks.h"
#include "playback/VideoPlayerDeleter.h"

namespace {

// A texture takes a picture only at exactly the picture's size.
bool SizeMatches(IPrismTextureRes* texture, const VideoFrame& frame) {
  return static_cast<int64_t>(texture->GetWidth()) == frame.width &&
         static_cast<int64_t>(texture->GetHeight()) == frame.height;
}

// A script object may offer the exposed face without being a sink the
// controller can drive; it is then kept but not played to.
IAudioSink* Playable(IAudioSinkExposed* sink) { return sink ? dynamic_cast<IAudioSink*>(sink) : nullptr; }

}  // namespace

VideoPlayer::VideoPlayer() { QuOS::AddEventReceiver(this, 0); }

VideoPlayer::~VideoPlayer() {
  // No tick may reach a player that is going away.
  QuOS::RemoveEventReceiver(this, 0);
  ReleaseSink();
  // The record takes references of its own: the controller's workers may
  // still read the stream and feed the sink until the destroy thread is done.
  VideoPlayerDeleter::HandOff(std::move(m_controller), m_stream.Get(), m_audioSink.Get());
  // The members go in reverse order of declaration: the callbacks, the
  // texture's weak reference, then our references to the sink and the stream.
}

CallStatus VideoPlayer::Init(IQuillStream* stream, IAudioSinkExposed* sink, uint32_t audioStream, bool looped) {
  if (!stream) return CallStatus::Error(CallStatus::kValueError, "need a valid stream");
  // Track numbers beyond the file's tracks select its first audio track, so
  // clamping keeps that meaning for indices the parser cannot represent.
  const int32_t trackIndex = audioStream > INT32_MAX ? INT32_MAX : static_cast<int32_t>(audioStream);
  // A sink another player plays to stays that player's: two controllers
  // driving one sink would pause, restart and stop each other's sound.
  IAudioSink* playable = Playable(sink);
  if (const char* refusal = playable ? playable->RefusesHolder(Self()) : nullptr)
    return CallStatus::Error(CallStatus::kRuntimeError, refusal);

  // A stream and a sink serve one controller at a time: a controller's
  // destruction stops its reader and its sink, which must not overlap the
  // new controller's use of either, and it may take as long as a stalled
  // read, which the script thread never waits for. So when the old
  // controller (or another player's, still being destroyed) shares either,
  // it goes to the reaper and the new one is made once it is gone.
  const bool sharesOld = m_controller && (m_stream.Get() == stream || (sink && m_audioSink.Get() == sink));
  if (sharesOld || VideoPlayerDeleter::InUse(stream, sink)) {
    RetireController();
    // The retiring reader may still move the stream on; the new one starts
    // from where script has put it. The host's streams allow Tell beside a
    // reader.
    m_pendingStart = PendingStart{trackIndex, looped, stream->GetKivStream()->Tell(), false};
    m_stream = QuRef<IQuillStream>(stream);
    m_audioSink = QuRef<IAudioSinkExposed>(sink);
    if (playable) playable->SetHolder(Self());
  } else {
    // Made before anything changes, so that a failure leaves the player as
    // it was.
    const char* failure = nullptr;
    KivPtr<VideoController> controller = NewController(stream, sink, trackIndex, looped, &failure);
    if (!controller) return CallStatus::Error(CallStatus::kMemoryError, failure);
    RetireController();
    m_pendingStart.reset();
    m_controller = std::move(controller);
    m_stream = QuRef<IQuillStream>(stream);
    m_audioSink = QuRef<IAudioSinkExposed>(sink);
    if (playable) playable->SetHolder(Self());
  }
  // The new stream's output starts afresh: its first picture is written
  // even when the old stream's last one had the same time, its first state
  // is reported, and errors are those of the new stream alone.
  m_lastUploadedTimestamp = -1;
  m_lastReportedState = -1;
  m_storedErrors = ErrorReport();
  m_picturesShown = m_offsetsMeasured = 0;
  m_lastOffsetNs = m_offsetSumNs = m_worstOffsetNs = 0;
  return CallStatus::Ok();
}

KivPtr<VideoController> VideoPlayer::NewController(IQuillStream* stream, IAudioSinkExposed* sink, int32_t audioStream,
                                                   bool looped, const char** failure) {
  KivPtr<VideoController> controller(
      KivNew(VideoController, "VideoPlayer.m_video", Playable(sink), stream->GetKivStream(), audioStream, looped));
  if (!controller) {
    *failure = "could not allocate the video controller";
  } else if (!controller->GetParser()) {
    *failure = "could not allocate the parser";
    controller.reset();
  }
  return controller;
}

void VideoPlayer::RetireController() {
  ReleaseSink();
  if (m_controller) VideoPlayerDeleter::HandOff(std::move(m_controller), m_stream.Get(), m_audioSink.Get());
}

void VideoPlayer::ReleaseSink() {
  IAudioSink* playable = Playable(m_audioSink.Get());
  if (playable && playable->IsHeldBy(Self())) playable->SetHolder(nullptr);
}

void VideoPlayer::StartPendingController() {
  const PendingStart pending = *m_pendingStart;
  m_pendingStart.reset();
  if (pending.streamPosition >= 0) m_stream->GetKivStream()->Seek(pending.streamPosition, 0);
  const char* failure = nullptr;
  m_controller = NewController(m_stream.Get(), m_audioSink.Get(), pending.audioStream, pending.looped, &failure);
  if (!m_controller) {
    // Init has long returned: the failure is this stream's error. Nothing
    // plays to the sink, so another player may have it.
    ReleaseSink();
    m_storedErrors = ErrorReport::Message(failure);
    CallWithPlayer(m_onError, Self());
    return;
  }
  if (pending.paused) m_controller->Pause();
}

void VideoPlayer::Pause() {
  if (m_controller) m_controller->Pause();
  if (m_pendingStart) m_pendingStart->paused = true;
}

void VideoPlayer::Resume() {
  if (m_controller) m_controller->Resume();
  if (m_pendingStart) m_pendingStart->paused = false;
}

void VideoPlayer::Seek(uint64_t targetNs) {
  // Script times beyond the controller's signed range lie past the end of
  // any stream, as its largest time does; wrapped, they would read as times
  // before the start and play the stream again from there.
  if (m_controller) m_controller->SeekInPass(targetNs > INT64_MAX ? INT64_MAX : static_cast<int64_t>(targetNs));
}

CallStatus VideoPlayer::SelectTextTrack(std::optional<uint32_t> track) {
  if (!m_controller && !m_pendingStart) return CallStatus::Error(CallStatus::kRuntimeError, "video not initialized");
  IVideoContainerParser* parser = m_controller ? m_controller->GetParser() : nullptr;
  if (!parser || !parser->IsMetadataParsed())
    return CallStatus::Error(CallStatus::kRuntimeError, "video information is not yet parsed");
  if (track && *track >= parser->GetTextTrackCount())
    return CallStatus::Error(CallStatus::kIndexError, "text track index out of range");
  m_controller->Captions().SelectTrack(track);
  return CallStatus::Ok();
}

TextTrackChoice VideoPlayer::GetTextTrack() const {
  return TextTrackChoice{m_controller ? m_controller->Captions().SelectedTrack() : std::nullopt};
}

CaptionText VideoPlayer::GetCaption() const {
  if (!m_controller) return CaptionText{"", 0};
  const auto& text = m_controller->Captions().CurrentText();
  return CaptionText{text.data(), text.size()};
}

void VideoPlayer::Replay() {
  // The start of the clock's time line: the first pass of a looped file.
  if (m_controller) m_controller->Seek(0);
}

IVideoContainerParser* VideoPlayer::ParsedParser(ErrorReport* error) const {
  if (!m_controller && !m_pendingStart) {
    *error = ErrorReport::Message("video not initialized");
    return nullptr;
  }
  IVideoContainerParser* parser = m_controller ? m_controller->GetParser() : nullptr;
  if (!parser || !parser->IsMetadataParsed()) {
    *error = ErrorReport::Message("video information is not yet parsed");
    return nullptr;
  }
  return parser;
}

namespace {

const char* VideoCodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::AV1: return "AV1";
    case VideoCodec::None: break;
  }
  return "";
}

const char* AudioCodecName(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Vorbis: return "Vorbis";
    case AudioCodec::Opus: return "Opus";
    case AudioCodec::None: break;
  }
  return "";
}

// The record of the `index`-th track of `kind`, or null.
const TrackRecord* TrackOf(const TrackList& tracks, TrackKind kind, int32_t index) {
  for (const TrackRecord& track : tracks) {
    if (track.kind == kind && static_cast<int32_t>(track.index) == index) return &track;
  }
  return nullptr;
}

}  // namespace

VideoInfoResult VideoPlayer::GetVideoInfo() {
  VideoInfoResult result;
  IVideoContainerParser* parser = ParsedParser(&result.error);
  if (!parser) return result;
  const VideoMetadata* metadata = parser->GetVideoMetadata();
  result.info.width = static_cast<int32_t>(metadata->width);
  result.info.height = static_cast<int32_t>(metadata->height);
  result.info.hasAlpha = metadata->hasAlpha ? 1 : 0;
  result.info.videoCodec = VideoCodecName(metadata->codec);
  result.info.frameDurationNs = parser->GetFrameDuration();
  if (result.info.frameDurationNs > 0) result.info.frameRate = 1e9 / static_cast<double>(result.info.frameDurationNs);
  result.info.audioTrack = parser->GetAudioTrackIndex();
  if (const TrackRecord* audio = TrackOf(*parser->GetTracks(), TrackKind::Audio, result.info.audioTrack)) {
    result.info.audioCodec = AudioCodecName(parser->GetAudioMetadata()->codec);
    result.info.audioChannels = static_cast<int32_t>(audio->channels);
    result.info.audioRate = static_cast<int32_t>(audio->sampleRate);
  }
  return result;
}

TracksResult VideoPlayer::GetTracks() {
  TracksResult result;
  IVideoContainerParser* parser = ParsedParser(&result.error);
  if (!parser) return result;
  result.tracks = parser->GetTracks();
  result.playingAudio = m_controller->IsPlayingAudio() ? parser->GetAudioTrackIndex() : -1;
  result.playingVideo = m_controller->IsPlayingVideo();
  if (const std::optional<uint32_t> text = m_controller->Captions().SelectedTrack())
    result.playingText = static_cast<int32_t>(*text);
  return result;
}

TrackChoiceResult VideoPlayer::SelectAudioTrack(uint32_t index) {
  TrackChoiceResult result;
  IVideoContainerParser* parser = ParsedParser(&result.error);
  if (!parser) return result;
  // Parsed, but the controller has not yet made its decoders from it: that
  // is the next tick's.
  if (m_controller->GetState() == State::PARSING_METADATA) {
    result.error = ErrorReport::Message("video information is not yet parsed");
    return result;
  }
  if (index >= CountTracks(*parser->GetTracks(), TrackKind::Audio) ||
      !m_controller->SelectAudioTrack(static_cast<int32_t>(index)))
    result.status = CallStatus::Error(CallStatus::kIndexError,
                                      "there is no audio track of that index: get_tracks() lists the file's tracks");
  return result;
}

void VideoPlayer::ClearTextures() {
  QuRef<IPrismTextureRes> texture = m_outputTexture.Lock();
  if (!texture) return;
  const int32_t width = texture->GetWidth();
  const int32_t height = texture->GetHeight();
  if (width <= 0 || height <= 0) return;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  KivTrackedBuffer black(bytes, "VideoPlayer::ClearTextures");
  if (!black.Data()) return;
  std::memset(black.Data(), 0, bytes);
  texture->UpdatePixels(0, 0, width, height, black.Data(), width * 4);
  texture->SetAverageColor(0.0f, 0.0f, 0.0f, 0.0f);
}

PlayerStatistics VideoPlayer::GetStatistics() {
  PlayerStatistics statistics;
  if (m_controller) statistics.playback = m_controller->GetCounts();
  statistics.picturesShown = m_picturesShown;
  if (m_offsetsMeasured) {
    statistics.avOffsetNs = m_lastOffsetNs;
    statistics.avOffsetMeanNs = m_offsetSumNs / static_cast<int64_t>(m_offsetsMeasured);
    statistics.avOffsetWorstNs = m_worstOffsetNs;
  }
  return statistics;
}

State VideoPlayer::GetState() const {
  if (m_pendingStart) return State::PARSING_METADATA;  // the new stream is as good as being opened
  return m_controller ? m_controller->GetState() : State::UNINITIALIZED;
}

bool VideoPlayer::IsPaused() const {
  return m_pendingStart ? m_pendingStart->paused : m_controller && m_controller->IsPaused();
}

uint64_t VideoPlayer::GetMediaTime() const {
  return m_controller ? static_cast<uint64_t>(m_controller->GetPassTime()) : 0;
}

uint64_t VideoPlayer::GetLoopCount() const { return m_controller ? m_controller->GetLoopCount() : 0; }

uint64_t VideoPlayer::GetDuration() const {
  return m_controller ? static_cast<uint64_t>(m_controller->GetParser()->GetDuration()) : 0;
}

uint64_t VideoPlayer::GetDownloadedMediaTime() const {
  return m_controller ? static_cast<uint64_t>(m_controller->GetParser()->GetDownloadedMediaTime()) : 0;
}

void VideoPlayer::SetOutputTexture(IPrismTextureRes* texture) {
  m_outputTexture.Set(texture);
  m_lastUploadedTimestamp = -1;
}

bool VideoPlayer::Notify(void* /*argument*/) {
  m_lastUploadedTimestamp = -1;
  return true;
}

void VideoPlayer::OnQuillEvent(int /*eventId*/, void* /*eventData*/) {
  // A callback may drop script's last reference to the player; it stays
  // alive until the tick is over.
  QuRef<IRoot> self(Self());
  Tick();
}

void VideoPlayer::Tick() {
  if (m_pendingStart && !VideoPlayerDeleter::InUse(m_stream.Get(), m_audioSink.Get())) StartPendingController();
  if (!m_controller) return;
  m_controller->Update();
  const ErrorReport seen = ErrorReport::FromCodes(m_controller->GetErrors());
  if (seen.IsError()) {
    m_controller->Captions().TakeEvents();  // no caption is told once playback has failed
    if (!m_storedErrors.IsError()) {
      m_storedErrors = seen;
      CallWithPlayer(m_onError, Self());
    }
    return;
  }
  const int32_t state = static_cast<int32_t>(m_controller->GetState());
  if (state != m_lastReportedState) {
    // Recorded first: a tick that script runs inside the callback must not
    // report the same state again (and again, without end).
    m_lastReportedState = state;
    CallWithPlayer(m_onStateChange, Self());
  }
  // One call a pass. A callback that replaces the controller (Init) ends
  // the run of calls: the passes left were the old playback's.
  VideoController* const playing = m_controller.get();
  for (uint64_t ended = playing ? playing->TakeEndedPasses() : 0; ended && m_controller.get() == playing; --ended)
    CallWithPlayer(m_onLoop, Self());
  // The callback may have replaced the controller (Init) or dropped it.
  if (m_controller) WritePicture();
  // After the picture: a caption comes with the picture it belongs to.
  if (m_controller) CallOnCaption();
}

void VideoPlayer::CallOnCaption() {
  // Taken out first: a callback that runs a host frame, seeks or starts
  // another stream leaves these events as they are.
  VideoController* controller = m_controller.get();
  const CaptionSchedule::Events events = controller->Captions().TakeEvents();
  for (const CaptionSchedule::Event& event : events) {
    // Those of a stream replaced inside an earlier callback are not told.
    if (m_controller.get() != controller) return;
    CallWithCaption(m_onCaption, Self(), event.text.data(), event.text.size(), event.startNs, event.endNs);
  }
}

void VideoPlayer::CountShown(int64_t timestamp) {
  ++m_picturesShown;
  // Against what is heard, not the clock: a clock that strayed from the
  // sound (it has, in loops) must show here.
  const std::optional<int64_t> heard = m_controller->GetHeardSoundTime();
  if (!heard) return;
  const int64_t offset = timestamp - *heard;
  ++m_offsetsMeasured;
  m_lastOffsetNs = offset;
  m_offsetSumNs += offset;
  if ((offset < 0 ? -offset : offset) > (m_worstOffsetNs < 0 ? -m_worstOffsetNs : m_worstOffsetNs))
    m_worstOffsetNs = offset;
}

void VideoPlayer::CallOnCreateTextures(const VideoFrame& frame) {
  if (m_askingForTextures) return;
  m_askingForTextures = true;
  CallWithPlayerAndSize(m_onCreateTextures, Self(), frame.width, frame.height);
  m_askingForTextures = false;
}

void VideoPlayer::WritePicture() {
  // The head of the decoded queue: valid until the controller is next
  // updated, seeks or goes, and none of that happens outside a script call.
  VideoFrame* frame = m_controller->GetCurrentVideoFrame();
  if (!frame) return;
  // A texture takes each picture once; without one, script is asked at
  // every tick.
  if (m_outputTexture && frame->timestamp == m_lastUploadedTimestamp) return;
  const int64_t timestamp = frame->timestamp;

  QuRef<IPrismTextureRes> texture = m_outputTexture.Lock();
  if (!texture || !texture->IsValid() || !SizeMatches(texture.Get(), *frame)) {
    CallOnCreateTextures(*frame);
    // Script may have seeked or re-initialised inside the callback, which
    // hands the picture back to its pool; only a picture still at the head
    // may be read.
    VideoFrame* head = m_controller ? m_controller->GetCurrentVideoFrame() : nullptr;
    if (head != frame || head->timestamp != timestamp) return;
    // A texture made inside the callback takes the picture in this tick: by
    // the next one it may be gone (a stream's last picture is dropped at the
    // first tick after the one in which it fell due).
    texture = m_outputTexture.Lock();
    if (!texture) return;  // still none: asked again at the next tick
  }
  if (SizeMatches(texture.Get(), *frame)) {
    texture->UpdatePixels(0, 0, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height),
                          frame->pixels, static_cast<int32_t>(frame->width * 4));
    texture->SetAverageColor(frame->averageColour[0], frame->averageColour[1], frame->averageColour[2],
                             frame->averageColour[3]);
    CountShown(timestamp);
  }
  // Taken even when it did not fit: a picture is tried once, unless the
  // texture is assigned anew or the player is notified.
  m_lastUploadedTimestamp = timestamp;
}

// The host reads and writes these fields in place. The player's IRoot face
// is its first base and so the object's start, and the class has no virtual
// bases, so the offsets are fixed at compile time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
uint32_t VideoPlayer::MemberPosition(VideoPlayerMember member) {
  switch (member) {
    case VideoPlayerMember::AudioSink: return offsetof(VideoPlayer, m_audioSink);
    case VideoPlayerMember::OnStateChange: return offsetof(VideoPlayer, m_onStateChange);
    case VideoPlayerMember::OnError: return offsetof(VideoPlayer, m_onError);
    case VideoPlayerMember::OnCreateTextures: return offsetof(VideoPlayer, m_onCreateTextures);
    case VideoPlayerMember::OnLoop: return offsetof(VideoPlayer, m_onLoop);
    case VideoPlayerMember::OnCaption: return offsetof(VideoPlayer, m_onCaption);
  }
  return 0;
}
#pragma GCC diagnostic pop

uint32_t VideoPlayer::MemberSize(VideoPlayerMember member) {
  // The sink field is read as a plain pointer: a QuRef is exactly one.
  static_assert(sizeof(QuRef<IAudioSinkExposed>) == sizeof(IAudioSinkExposed*));
  return member == VideoPlayerMember::AudioSink ? sizeof(IAudioSinkExposed*) : sizeof(QuillScriptCallback);
}
