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

}  // namespace

VideoPlayer::VideoPlayer() { QuOS::AddEventReceiver(this, 0); }

VideoPlayer::~VideoPlayer() {
  // No tick may reach a player that is going away.
  QuOS::RemoveEventReceiver(this, 0);
  // The record takes references of its own: the controller's workers may
  // still read the stream and feed the sink until the destroy thread is done.
  VideoPlayerDeleter::HandOff(std::move(m_controller), m_stream.Get(), m_audioSink.Get());
  // The members go in reverse order of declaration: the callbacks, the
  // texture's weak reference, then our references to the sink and the stream.
}

CallStatus VideoPlayer::Init(IQuillStream* stream, IAudioSinkExposed* sink, uint32_t audioStream, bool looped) {
  if (!stream) return CallStatus::Error(CallStatus::kValueError, "need a valid stream");
  // A script object may offer the exposed face without being a sink the
  // controller can drive; it is then kept but not played to.
  IAudioSink* sinkFace = sink ? dynamic_cast<IAudioSink*>(sink) : nullptr;
  // Track numbers beyond the file's tracks select its first audio track, so
  // clamping keeps that meaning for indices the parser cannot represent.
  const int32_t trackIndex = audioStream > INT32_MAX ? INT32_MAX : static_cast<int32_t>(audioStream);

  // A stream and a sink serve one controller at a time: the old
  // controller's destruction stops its parser's reader and its sink, which
  // must not overlap the new controller's use of either, so when it shares
  // one it goes here and now (joining its threads). Otherwise it goes to the
  // reaper, which keeps its stream and sink alive, and nothing waits.
  const bool shared = m_stream.Get() == stream || (sink && m_audioSink.Get() == sink);
  if (m_controller && shared) m_controller.reset();

  KivPtr<VideoController> controller(
      KivNew(VideoController, "VideoPlayer.m_video", sinkFace, stream->GetKivStream(), trackIndex, looped));
  if (!controller) return CallStatus::Error(CallStatus::kMemoryError, "could not allocate the video controller");
  if (!controller->GetParser()) return CallStatus::Error(CallStatus::kMemoryError, "could not allocate the parser");

  if (m_controller) VideoPlayerDeleter::HandOff(std::move(m_controller), m_stream.Get(), m_audioSink.Get());
  m_controller = std::move(controller);
  m_stream = QuRef<IQuillStream>(stream);
  m_audioSink = QuRef<IAudioSinkExposed>(sink);
  return CallStatus::Ok();
}

void VideoPlayer::Pause() {
  if (m_controller) m_controller->Pause();
}

void VideoPlayer::Resume() {
  if (m_controller) m_controller->Resume();
}

void VideoPlayer::Seek(uint64_t targetNs) {
  // Script times beyond the controller's signed range lie past the end of
  // any stream, as its largest time does; wrapped, they would read as times
  // before the start and play the stream again from there.
  if (m_controller) m_controller->Seek(targetNs > INT64_MAX ? INT64_MAX : static_cast<int64_t>(targetNs));
}

VideoInfoResult VideoPlayer::GetVideoInfo() {
  VideoInfoResult result;
  if (!m_controller) {
    result.error = ErrorReport::Message("video not initialized");
    return result;
  }
  IVideoContainerParser* parser = m_controller->GetParser();
  if (!parser->IsMetadataParsed()) {
    result.error = ErrorReport::Message("video information is not yet parsed");
    return result;
  }
  const VideoMetadata* metadata = parser->GetVideoMetadata();
  result.info.width = static_cast<int32_t>(metadata->width);
  result.info.height = static_cast<int32_t>(metadata->height);
  result.info.hasAlpha = metadata->hasAlpha ? 1 : 0;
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

State VideoPlayer::GetState() const { return m_controller ? m_controller->GetState() : State::UNINITIALIZED; }

bool VideoPlayer::IsPaused() const { return m_controller && m_controller->IsPaused(); }

uint64_t VideoPlayer::GetMediaTime() const {
  return m_controller ? static_cast<uint64_t>(m_controller->GetMediaTime()) : 0;
}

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
  if (!m_controller) return;
  m_controller->Update();
  const ErrorReport seen = ErrorReport::FromCodes(m_controller->GetErrors());
  if (seen.IsError()) {
    if (!m_storedErrors.IsError()) {
      m_storedErrors = seen;
      CallWithPlayer(m_onError, Self());
    }
    return;
  }
  const int32_t state = static_cast<int32_t>(m_controller->GetState());
  if (state != m_lastReportedState) {
    CallWithPlayer(m_onStateChange, Self());
    m_lastReportedState = state;
  }
  // The callback may have replaced the controller (Init) or dropped it.
  if (m_controller) WritePicture();
}

void VideoPlayer::CallOnCreateTextures(const VideoFrame& frame) {
  CallWithPlayerAndSize(m_onCreateTextures, Self(), frame.width, frame.height);
}

void VideoPlayer::WritePicture() {
  // The head of the decoded queue: valid until the controller is next
  // updated, seeks or goes, and none of that happens outside a script call.
  VideoFrame* frame = m_controller->GetCurrentVideoFrame();
  if (!frame) return;
  if (!m_outputTexture) {
    CallOnCreateTextures(*frame);
    return;
  }
  if (frame->timestamp == m_lastUploadedTimestamp) return;
  const int64_t timestamp = frame->timestamp;

  QuRef<IPrismTextureRes> texture = m_outputTexture.Lock();
  if (!texture->IsValid() || !SizeMatches(texture.Get(), *frame)) {
    CallOnCreateTextures(*frame);
    // Script may have seeked or re-initialised inside the callback, which
    // hands the picture back to its pool; only a picture still at the head
    // may be read.
    VideoFrame* head = m_controller ? m_controller->GetCurrentVideoFrame() : nullptr;
    if (head != frame || head->timestamp != timestamp) return;
    texture = m_outputTexture.Lock();
  }
  if (texture && SizeMatches(texture.Get(), *frame)) {
    texture->UpdatePixels(0, 0, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height),
                          frame->pixels, static_cast<int32_t>(frame->width * 4));
    texture->SetAverageColor(frame->averageColour[0], frame->averageColour[1], frame->averageColour[2],
                             frame->averageColour[3]);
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
  }
  return 0;
}
#pragma GCC diagnostic pop

uint32_t VideoPlayer::MemberSize(VideoPlayerMember member) {
  // The sink field is read as a plain pointer: a QuRef is exactly one.
  static_assert(sizeof(QuRef<IAudioSinkExposed>) == sizeof(IAudioSinkExposed*));
  return member == VideoPlayerMember::AudioSink ? sizeof(IAudioSinkExposed*) : sizeof(QuillScriptCallback);
}
