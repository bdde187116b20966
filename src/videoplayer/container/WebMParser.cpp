#include "container/WebMParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "KivHost.h"
#include "KivLog.h"
#include "container/WebMFrame.h"

WebMParser::WebMParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex, bool looped)
    : m_metadataMutex("WebMParser", "m_metadataMutex", 0),
      m_downloadedMediaTimeMutex("WebMParser", "m_downloadedMediaTimeMutex", 100),
      m_stream(stream),
      m_audioStreamIndex(audioStreamIndex),
      m_looped(looped),
      m_streams(streams),
      m_seekMutex("WebMParser", "m_seekMutex", 0),
      m_packets(TrackableContainer<KivPtr<WebMBlock>>("WebMParser::m_packets")) {
  if (!m_thread.Start(&WebMParser::ReadThread, this, "vp-reader")) {
    // Without a reader no metadata will ever come; say so rather than leave
    // the controller waiting.
    m_error.store(static_cast<int32_t>(ParserError::MetadataUnreadable));
    return;
  }
  m_startedSignal.Wait();
}

WebMParser::~WebMParser() {
  {
    // Under the lock, so that a reader about to wait sees it.
    KivMutex::ScopedLock lock(m_seekMutex);
    m_stopRequested.store(true);
  }
  m_seekChanged.notify_all();
  Stop();  // a reader blocked in Push returns
  m_thread.Join();
  // Queued frames may borrow blocks of m_packets: the queues go first.
  m_audioQueue.reset();
  m_videoQueue.reset();
  m_textQueue.reset();
  m_packets.clear();
  m_demuxer.reset();
}

bool WebMParser::IsMetadataParsed() { return m_metadataParsed.load(std::memory_order_acquire); }

const VideoMetadata* WebMParser::GetVideoMetadata() {
  KivMutex::ScopedLock lock(m_metadataMutex);
  return &m_videoMetadata;
}

const AudioMetadata* WebMParser::GetAudioMetadata() {
  KivMutex::ScopedLock lock(m_metadataMutex);
  return m_audioIndex >= 0 ? &m_audioRecords[static_cast<size_t>(m_audioIndex)] : &m_noAudio;
}

int64_t WebMParser::GetFrameDuration() {
  if (!IsMetadataParsed()) return 0;
  for (const TrackRecord& track : m_tracks) {
    if (track.kind == TrackKind::Video && track.index == 0 && track.defaultDurationNs > 0 &&
        track.defaultDurationNs <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(track.defaultDurationNs);
  }
  return m_measuredFrameNs.load(std::memory_order_relaxed);
}

void WebMParser::MeasureFrameStep(const WebMBlock& block) {
  // Enough steps for the shortest to be one picture's, whatever a seek or
  // a dropped frame did to a few of them.
  constexpr uint32_t kSteps = 16;
  if (static_cast<int32_t>(block.track) != m_videoTrack || m_measuredSteps >= kSteps) return;
  if (m_lastVideoRead && block.timeNs > *m_lastVideoRead) {
    const int64_t step = block.timeNs - *m_lastVideoRead;
    const int64_t shortest = m_measuredFrameNs.load(std::memory_order_relaxed);
    if (shortest == 0 || step < shortest) m_measuredFrameNs.store(step, std::memory_order_relaxed);
    ++m_measuredSteps;
  }
  m_lastVideoRead = block.timeNs;
}

const TrackList* WebMParser::GetTracks() {
  KivMutex::ScopedLock lock(m_metadataMutex);
  return &m_tracks;
}

int32_t WebMParser::GetAudioTrackIndex() { return IsMetadataParsed() ? m_audioIndex : -1; }

bool WebMParser::SelectAudioTrack(int32_t index, int64_t fromNs) {
  if (!IsMetadataParsed() || index < 0 || static_cast<size_t>(index) >= m_audioRecords.size()) return false;
  m_audioIndex = index;
  // Without audio demuxed (not asked for) the choice is all there is; a
  // stopped parser reads no more.
  if (!m_audioQueue || m_queuesStopped.load()) return true;
  {
    // As in Seek: the flush frees a reader blocked on the full audio queue,
    // which then pushes at most the block it held before it takes the switch.
    KivMutex::ScopedLock lock(m_seekMutex);
    m_audioQueue->Flush();
    if (m_queuesStopped.load()) m_audioQueue->Finish();
    m_pendingSwitch = PendingSwitch{AudioTrackAt(index), fromNs < 0 ? 0 : fromNs, m_seekGeneration, ++m_switchCount};
  }
  m_seekChanged.notify_all();
  return true;
}

void WebMParser::Stop() {
  // Paired with the reader's publication of the queues: whichever of the two
  // comes second sees the other's store, so a queue made after a Stop is
  // finished too.
  m_queuesStopped.store(true);
  if (m_metadataParsed.load()) FinishQueues();
}

int64_t WebMParser::GetDuration() { return IsMetadataParsed() ? m_duration : 0; }

int64_t WebMParser::GetDownloadedMediaTime() {
  KivMutex::ScopedLock lock(m_downloadedMediaTimeMutex);
  return m_downloadedMediaTime;
}

void WebMParser::Seek(int64_t targetNs) {
  // A stopped parser stays stopped: reopened queues would leave the decoders
  // waiting for input that never comes.
  if (m_queuesStopped.load()) return;
  {
    // The host's flush (which frees a reader blocked on a full queue) and
    // the target are one step for the reader, which looks for a seek before
    // every push: freed, it pushes at most the frame it held, then takes the
    // seek. Were the target published after the flush, a freed reader could
    // refill a queue and block in Push before ever seeing it. And as the
    // reader takes a seek under this lock, the flush can never discard the
    // markers it pushes once it has carried the seek out.
    KivMutex::ScopedLock lock(m_seekMutex);
    if (IsMetadataParsed()) {
      FlushQueues();
      // The flag is published before the queues are finished, so a stop
      // that came between the test above and the flush is still seen here.
      if (m_queuesStopped.load()) FinishQueues();
    }
    m_seekTarget = targetNs < 0 ? 0 : targetNs;  // a time before the start is the start
    ++m_seekGeneration;
  }
  m_seekChanged.notify_all();
}

EncodedAudioQueue* WebMParser::GetAudioQueue() { return IsMetadataParsed() ? m_audioQueue.get() : nullptr; }

EncodedVideoQueue* WebMParser::GetVideoQueue() { return IsMetadataParsed() ? m_videoQueue.get() : nullptr; }

TextCueQueue* WebMParser::GetTextQueue() { return IsMetadataParsed() ? m_textQueue.get() : nullptr; }

uint32_t WebMParser::GetTextTrackCount() { return IsMetadataParsed() ? m_textTrackCount : 0; }

int32_t WebMParser::GetError() { return m_error.load(); }

void WebMParser::FinishQueues() {
  if (m_audioQueue) m_audioQueue->Finish();
  if (m_videoQueue) m_videoQueue->Finish();
  if (m_textQueue) m_textQueue->Finish();
}

void WebMParser::FlushQueues() {
  if (m_audioQueue) m_audioQueue->Flush();
  if (m_videoQueue) m_videoQueue->Flush();
  if (m_textQueue) m_textQueue->Flush();
}

namespace {

// Both queues' markers carry the video frame tag.
constexpr const char* kFlushMarkerTag = "WebMParser/video frame";

// Makes `marker` unless it exists, and only for a queue that exists.
template <class Queue>
bool Reserve(const KivPtr<Queue>& queue, KivPtr<WebMFrame>* marker) {
  if (queue && !*marker) marker->reset(KivNew(WebMFrame, kFlushMarkerTag, WebMFrame::FlushMarker{0, 0}));
  return !queue || *marker;
}

template <class Queue>
void PushMarker(const KivPtr<Queue>& queue, KivPtr<WebMFrame>* marker, WebMFrame::FlushMarker value) {
  if (!queue || !*marker) return;
  (*marker)->SetMarker(value);
  queue->Push(KivPtr<IEncodedFrame>(std::move(*marker)));
}

}  // namespace

bool WebMParser::ReserveFlushMarkers() {
  const bool video = Reserve(m_videoQueue, &m_videoMarker);
  const bool audio = Reserve(m_audioQueue, &m_audioMarker);
  if (m_textQueue && !m_textMarker) {
    m_textMarker.reset(KivNew(TextCue, "WebMParser/text cue"));
    if (m_textMarker) m_textMarker->flushMarker = true;
  }
  return video && audio && (!m_textQueue || m_textMarker);
}

void WebMParser::PushFlushMarkers(int64_t timeNs, SeekProgress* progress) {
  // A seek's markers go out to both queues, whatever track comes next; an
  // audio switch's to the audio queue alone.
  const WebMFrame::FlushMarker value{timeNs, progress->generation};
  if (progress->videoMarkerDue) PushMarker(m_videoQueue, &m_videoMarker, value);
  if (progress->audioMarkerDue) PushMarker(m_audioQueue, &m_audioMarker, value);
  progress->videoMarkerDue = progress->audioMarkerDue = false;
}

bool WebMParser::AllQueuesFinished() {
  // The text queue is left out: cues alone never keep the reader going
  // (its consumer, the host, never finishes it).
  return (!m_audioQueue || m_audioQueue->IsFinished()) && (!m_videoQueue || m_videoQueue->IsFinished());
}

void WebMParser::ReadThread() {
  tmTaskletZone zone(2, "WebMParser::ReadThread");
  m_metadataMutex.Lock();
  m_startedSignal.Signal();
  if (!ReadMetadata()) {
    m_error.store(static_cast<int32_t>(ParserError::MetadataUnreadable));
    m_demuxer.reset();
    m_metadataMutex.Unlock();
    return;
  }
  if ((m_streams & ParserStreams_Audio) && m_audioTrack != -1) {
    m_audioQueue.reset(KivNew(EncodedAudioQueue, "WebMParser.m_audioQueue", SpanLimit{kAudioQueueSpanNs}));
    if (m_audioQueue) m_audioQueue->SetFirstPopHook(&WebMParser::AudioConsumerArrived, this);
  }
  // Without its queue (no memory) the file plays without captions.
  if (m_textTrackCount > 0)
    m_textQueue.reset(KivNew(TextCueQueue, "WebMParser.m_textQueue", CountLimit{kTextQueueCues}));
  // Limited until an audio decoder drains the audio queue (PaceVideoQueue).
  if ((m_streams & ParserStreams_Video) && m_videoTrack != -1)
    m_videoQueue.reset(KivNew(EncodedVideoQueue, "WebMParser.m_videoQueue", CountLimit{kVideoQueueFrames}));
  if ((m_streams & ParserStreams_Video) && m_videoTrack != -1 && !m_videoQueue) {
    // No memory for the video queue: the metadata is not published, as for a
    // demuxer that could not be made, or the player would end as if it had
    // played. (Without its audio queue the video still plays.)
    m_error.store(static_cast<int32_t>(ParserError::MetadataUnreadable));
    m_audioQueue.reset();
    m_textQueue.reset();
    m_demuxer.reset();
    m_metadataMutex.Unlock();
    return;
  }
  m_metadataMutex.Unlock();
  m_metadataParsed.store(true);
  if (m_queuesStopped.load()) FinishQueues();

  // Both loops end only on the stop request: a reader whose data has ended,
  // or failed, stays to answer seeks, so that every seek reaches the
  // decoders as a marker and then blocks or the end of the data.
  if (m_looped)
    Loop();
  else
    Stream();
  m_queuesStopped.store(true);
  FinishQueues();
}

bool WebMParser::ReadMetadata() {
  m_demuxer.reset(KivNew(WebMDemuxer, "WebMParser::m_demuxer", m_stream));
  if (!m_demuxer || !m_demuxer->Open()) return false;
  int64_t duration = 0;
  m_duration = m_demuxer->GetDuration(&duration) ? duration : 0;
  m_videoTrack = SelectTrack(WebMDemuxer::TrackType::Video, 0);
  PopulateVideoMetadata(m_videoTrack);
  if (!DescribeTracks()) return false;
  m_audioTrack = SelectTrack(WebMDemuxer::TrackType::Audio, m_audioStreamIndex);
  for (const TrackRecord& record : m_tracks) {
    if (record.kind == TrackKind::Audio && AudioTrackAt(static_cast<int32_t>(record.index)) == m_audioTrack)
      m_audioIndex = static_cast<int32_t>(record.index);
  }
  if (m_audioTrack != -1 && m_audioIndex != m_audioStreamIndex)
    KivLogLine("WebMParser: the file has no audio track of the index asked for; its first one plays");
  m_textTrackCount = 0;
  for (uint32_t i = 0; i < m_demuxer->GetTrackCount(); ++i)
    if (m_demuxer->GetTrackType(i) == WebMDemuxer::TrackType::Text) ++m_textTrackCount;
  return true;
}

bool WebMParser::DescribeTracks() {
  const uint32_t count = m_demuxer->GetTrackCount();
  uint32_t perKind[4] = {0, 0, 0, 0};
  try {
    for (uint32_t i = 0; i < count; ++i) {
      TrackRecord record = *m_demuxer->GetTrackRecord(i);
      record.index = perKind[static_cast<int32_t>(record.kind)]++;
      if (record.kind == TrackKind::Audio) {
        m_audioRecords.emplace_back();
        DescribeAudio(i, &m_audioRecords.back());
      }
      m_tracks.push_back(std::move(record));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t WebMParser::AudioTrackAt(int32_t index) const {
  int32_t seen = 0;
  for (uint32_t i = 0; i < m_demuxer->GetTrackCount(); ++i) {
    if (m_demuxer->GetTrackType(i) != WebMDemuxer::TrackType::Audio) continue;
    if (seen++ == index) return static_cast<int32_t>(i);
  }
  return -1;
}

const AudioMetadata& WebMParser::ReaderAudio() const {
  int32_t index = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(m_audioTrack) && i < m_demuxer->GetTrackCount(); ++i)
    index += m_demuxer->GetTrackType(i) == WebMDemuxer::TrackType::Audio ? 1 : 0;
  return m_audioTrack >= 0 && static_cast<size_t>(index) < m_audioRecords.size()
             ? m_audioRecords[static_cast<size_t>(index)]
             : m_noAudio;
}

int32_t WebMParser::SelectTrack(WebMDemuxer::TrackType type, int32_t n) const {
  int32_t first = -1;
  int32_t seen = 0;
  const uint32_t count = m_demuxer->GetTrackCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (m_demuxer->GetTrackType(i) != type) continue;
    if (seen == 0) first = static_cast<int32_t>(i);
    if (seen == n) return static_cast<int32_t>(i);
    ++seen;
  }
  return first;  // an ordinal with no such track, negative ones included
}

void WebMParser::PopulateVideoMetadata(int32_t track) {
  m_videoMetadata = VideoMetadata();
  if (track == -1) return;
  switch (m_demuxer->GetTrackCodec(static_cast<uint32_t>(track))) {
    case WebMDemuxer::Codec::VP8: m_videoMetadata.codec = VideoCodec::VP8; break;
    case WebMDemuxer::Codec::VP9: m_videoMetadata.codec = VideoCodec::VP9; break;
    case WebMDemuxer::Codec::AV1: m_videoMetadata.codec = VideoCodec::AV1; break;
    default: m_videoMetadata.codec = VideoCodec::None; break;
  }
  WebMDemuxer::VideoParams params;
  if (m_demuxer->GetVideoParams(static_cast<uint32_t>(track), &params)) {
    m_videoMetadata.width = params.width;
    m_videoMetadata.height = params.height;
    m_videoMetadata.hasAlpha = params.alphaMode != 0;
  }
  // Without it (none in the file, or no memory) the decoder takes the
  // sequence header from the first keyframe instead.
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (m_videoMetadata.codec == VideoCodec::AV1 && m_demuxer->GetCodecData(static_cast<uint32_t>(track), 0, &data, &size) &&
      size <= UINT32_MAX)
    m_videoMetadata.codecPrivate.Assign(data, static_cast<uint32_t>(size));
}

void WebMParser::DescribeAudio(uint32_t index, AudioMetadata* metadata) const {
  switch (m_demuxer->GetTrackCodec(index)) {
    case WebMDemuxer::Codec::Vorbis: metadata->codec = AudioCodec::Vorbis; break;
    case WebMDemuxer::Codec::Opus: metadata->codec = AudioCodec::Opus; break;
    default: metadata->codec = AudioCodec::None; break;
  }
  WebMDemuxer::AudioParams params;
  if (m_demuxer->GetAudioParams(index, &params)) {
    metadata->channels = params.channels;
    metadata->bitsPerSample = params.depth;
    // Truncated toward zero; a rate outside 32 bits (or NaN) is no rate.
    const double rate = std::trunc(params.rate);
    metadata->sampleRate = rate >= 0 && rate <= 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
    // Opus is always decoded at 48 kHz; the container's rate (that of the
    // encoder's input) is not the rate of the samples the sinks get.
    if (metadata->codec == AudioCodec::Opus) metadata->sampleRate = kOpusSampleRate;
    metadata->codecDelayNs = params.codecDelayNs;
    metadata->seekPreRollNs = params.seekPreRollNs;
  }
  uint32_t count = 0;
  if (!m_demuxer->GetCodecDataCount(index, &count) || count > AudioMetadata::kCodecDataCount) return;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* data;
    size_t size;
    if (!m_demuxer->GetCodecData(index, i, &data, &size)) {
      // All or nothing: a decoder must not get two headers of three.
      for (CodecInitializationData& entry : metadata->codecData) entry.Clear();
      return;
    }
    metadata->codecData[i].Assign(data, static_cast<uint32_t>(size));
  }
}

void WebMParser::Route(uint32_t track, EncodedVideoQueue** video, EncodedAudioQueue** audio) {
  *video = nullptr;
  *audio = nullptr;
  if (m_demuxer->GetTrackType(track) == WebMDemuxer::TrackType::Video) {
    if (static_cast<int32_t>(track) == m_videoTrack) *video = m_videoQueue.get();
  } else if (static_cast<int32_t>(track) == m_audioTrack) {
    *audio = m_audioQueue.get();
  }
}

namespace {

const char* FrameTag(const EncodedVideoQueue* video) {
  return video ? "WebMParser/video frame" : "WebMParser/audio frame";
}

// Into whichever of the two queues is set (Route sets at most one).
void PushTo(EncodedVideoQueue* video, EncodedAudioQueue* audio, KivPtr<IEncodedFrame> frame) {
  if (video)
    video->Push(std::move(frame));
  else if (audio)
    audio->Push(std::move(frame));
}

}  // namespace


bool WebMParser::PeekSeek(PendingSeek* seek) {
  KivMutex::ScopedLock lock(m_seekMutex);
  if (m_seekTarget == -1) return false;
  *seek = PendingSeek{m_seekTarget, m_seekGeneration};
  return true;
}

void WebMParser::ClearSeek(uint64_t generation) {
  KivMutex::ScopedLock lock(m_seekMutex);
  // One stored meanwhile is acted on next.
  if (m_seekGeneration == generation) m_seekTarget = -1;
}

void WebMParser::WaitForSeek() {
  std::unique_lock<KivMutex> lock(m_seekMutex);
  m_seekChanged.wait(lock, [&] { return m_stopRequested.load() || m_seekTarget != -1 || m_pendingSwitch; });
}

void WebMParser::WaitForNewSeek(uint64_t generation, std::chrono::milliseconds timeout) {
  std::unique_lock<KivMutex> lock(m_seekMutex);
  m_seekChanged.wait_for(lock, timeout, [&] { return m_stopRequested.load() || m_seekGeneration != generation; });
}

bool WebMParser::ReadyToSeek(const PendingSeek& seek) {
  if (ReserveFlushMarkers()) return true;
  // No memory for the markers yet: the seek waits, and nothing is flushed.
  WaitForNewSeek(seek.generation, std::chrono::milliseconds(1));
  return false;
}

void WebMParser::BeginSeek(const PendingSeek& seek, SeekProgress* progress) {
  // Again on the reader's side: a frame pushed after the host's flush (by a
  // Push that the flush freed) is from before the seek.
  FlushQueues();
  // A Stop that finished the queues just before this flush reopened them
  // must still hold: Stop publishes its flag before finishing.
  if (m_queuesStopped.load()) FinishQueues();
  *progress = SeekProgress{true, true, seek.targetNs, false, seek.generation};
  m_lastVideoQueued.reset();
  m_skipVideoThrough.reset();
  // The text queue's marker goes at once: its consumer needs no frame time,
  // and every cue from here on is read after the seek.
  if (m_textQueue && m_textMarker) {
    m_textMarker->seekGeneration = seek.generation;
    m_textQueue->Push(KivPtr<TextCue>(std::move(m_textMarker)));
  }
  ClearSeek(seek.generation);
}

bool WebMParser::PeekSwitch(PendingSwitch* change) {
  KivMutex::ScopedLock lock(m_seekMutex);
  if (!m_pendingSwitch) return false;
  *change = *m_pendingSwitch;
  return true;
}

void WebMParser::ClearSwitch(uint64_t count) {
  KivMutex::ScopedLock lock(m_seekMutex);
  if (m_pendingSwitch && m_pendingSwitch->count == count) m_pendingSwitch.reset();
}

bool WebMParser::TakeSwitch(const PendingSwitch& change, SeekProgress* progress) {
  if (!Reserve(m_audioQueue, &m_audioMarker)) {
    WaitForNewSeek(change.generation, std::chrono::milliseconds(1));
    return false;
  }
  m_audioTrack = change.track;
  ClearSwitch(change.count);
  PendingSeek seek;
  if (PeekSeek(&seek)) return false;  // the seek serves the new track too
  // Again on the reader's side: a block pushed after the host's flush is
  // the old track's.
  m_audioQueue->Flush();
  if (m_queuesStopped.load()) m_audioQueue->Finish();
  progress->audioMarkerDue = true;
  progress->generation = change.generation;
  // A seek's preroll still running covers the pictures too, up to its own
  // target, which the switch made while it buffers shares.
  if (progress->prerollTarget == -1 || progress->prerollAudioOnly) {
    progress->prerollTarget = change.fromNs;
    progress->prerollAudioOnly = true;
  }
  // Video blocks up to the last one queued are read again, not queued again.
  m_skipVideoThrough = m_lastVideoQueued;
  return true;
}

int64_t WebMParser::SwitchReadStart(int64_t fromNs) const {
  // Stored blocks are found by their start: the block holding the switch
  // time begins up to a block's length before it.
  const int64_t lead = std::max(AudioSeekLead(), kSwitchReadLeadNs);
  int64_t start = fromNs > lead ? fromNs - lead : 0;
  if (m_lastVideoQueued && *m_lastVideoQueued < start) start = *m_lastVideoQueued;
  return start < 0 ? 0 : start;
}

bool WebMParser::BeforeFrame(SeekProgress* progress, int64_t timeNs, bool audio) {
  if (progress->videoMarkerDue || progress->audioMarkerDue) PushFlushMarkers(timeNs, progress);
  // The first frame at or after the target ends the preroll, for every
  // track (an audio switch's, for the audio).
  if (progress->prerollTarget == -1 || (progress->prerollAudioOnly && !audio)) return false;
  if (static_cast<uint64_t>(timeNs) < static_cast<uint64_t>(progress->prerollTarget)) return true;
  progress->prerollTarget = -1;
  return false;
}

bool WebMParser::SkipsVideo(const WebMBlock& block, int64_t timeNs) {
  if (!m_skipVideoThrough || static_cast<int32_t>(block.track) != m_videoTrack) return false;
  if (timeNs <= *m_skipVideoThrough) return true;
  m_skipVideoThrough.reset();
  return false;
}

void WebMParser::EndData(SeekProgress* progress, int64_t markerTimeNs) {
  // A seek whose data ends at once: no frame follows to carry the markers,
  // yet every stage downstream must still learn of it.
  if (progress->videoMarkerDue || progress->audioMarkerDue) PushFlushMarkers(markerTimeNs, progress);
  progress->prerollTarget = -1;
  m_skipVideoThrough.reset();
  PendingSeek pending;
  if (!PeekSeek(&pending)) FinishQueues();
}

void WebMParser::PaceVideoQueue() {
  // Unlimited only while an audio decoder really drains the audio queue:
  // then that queue's span paces the reader. Without one (no audio track,
  // audio not asked for, or a codec no decoder takes, whose queue the
  // controller keeps finished) nothing else would stop the reader from
  // pulling the whole video track into memory. Before the audio decoder's
  // first Pop the limit holds; a reader waiting on the full queue then goes
  // on at the video decoder's first Pop, and finds the limit lifted; and
  // the audio decoder's first Pop lifts it too (AudioConsumerArrived), as
  // the reader may already wait on the full queue: sound that begins later
  // than the pictures lies beyond the video read-ahead, and nothing else
  // would ever wake it. Under m_paceMutex, so that the reader's decision,
  // made before that Pop, cannot overwrite the one made after it.
  KivMutex::ScopedLock lock(m_paceMutex);
  const bool audioPaces = m_audioQueue && !m_audioQueue->IsFinished() && m_audioQueue->PopCount() > 0;
  m_videoQueue->SetLimit(CountLimit{audioPaces ? CountLimit::kUnlimited : kVideoQueueFrames});
}

void WebMParser::AudioConsumerArrived(void* parser) {
  WebMParser* self = static_cast<WebMParser*>(parser);
  // The video queue is made with the audio queue, before either is handed out.
  if (self->m_videoQueue) self->PaceVideoQueue();
}

int32_t WebMParser::TextTrackIndex(uint32_t track) const {
  if (m_demuxer->GetTrackType(track) != WebMDemuxer::TrackType::Text) return -1;
  int32_t index = 0;
  for (uint32_t i = 0; i < track; ++i)
    if (m_demuxer->GetTrackType(i) == WebMDemuxer::TrackType::Text) ++index;
  return index;
}

bool WebMParser::QueueText(const WebMBlock& block, int64_t offset) {
  const int32_t index = TextTrackIndex(block.track);
  if (index < 0) return false;
  if (!m_textQueue) return true;
  KivPtr<TextCue> cue(KivNew(TextCue, "WebMParser/text cue"));
  const unsigned char* text = nullptr;
  uint32_t size = 0;
  block.GetLace(0, &text, &size);
  if (m_demuxer->GetTrackCodec(block.track) == WebMDemuxer::Codec::WebMWebVTT) {
    // The identifier and settings lines go; a payload without them is all
    // text.
    for (int line = 0; line < 2; ++line) {
      const void* end = size ? std::memchr(text, '\n', size) : nullptr;
      if (!end) break;
      const uint32_t skipped = static_cast<uint32_t>(static_cast<const unsigned char*>(end) - text) + 1;
      text += skipped;
      size -= skipped;
    }
  }
  if (!cue || !cue->SetText(text, size)) return true;  // dropped: no memory
  cue->track = static_cast<uint32_t>(index);
  cue->passStartNs = offset;
  if (__builtin_add_overflow(block.timeNs, offset, &cue->startNs)) return true;
  if (block.durationNs < 0 || __builtin_add_overflow(cue->startNs, block.durationNs, &cue->endNs))
    cue->endNs = INT64_MAX;
  m_textQueue->PushUnlessFull(std::move(cue));
  return true;
}

bool WebMParser::QueueBlock(KivPtr<WebMBlock> block, bool preroll) {
  EncodedVideoQueue* video;
  EncodedAudioQueue* audio;
  Route(block->track, &video, &audio);
  if (!video && !audio) return false;  // the block is freed here
  const int64_t time = block->timeNs;
  KivPtr<IEncodedFrame> frame(KivNew(WebMFrame, FrameTag(video), std::move(block), 0, preroll));
  if (!frame) return false;
  if (video) {
    m_lastVideoQueued = time;
    PaceVideoQueue();
  }
  PushTo(video, audio, std::move(frame));
  return true;
}

int64_t WebMParser::AudioSeekLead() const {
  if (!m_audioQueue) return 0;  // nobody decodes the audio
  const AudioMetadata& audio = ReaderAudio();
  if (audio.codec == AudioCodec::Opus) return std::max(audio.seekPreRollNs, kOpusMinimumSeekPreRollNs);
  return audio.seekPreRollNs;
}

void WebMParser::Stream() {
  SeekProgress progress;
  // The queues are finished: the data ended, a read failed, or a seek found
  // nothing to play. Only a seek brings the reader back.
  bool atEnd = false;
  // A read failed: the data can be read no more, so no seek is tried. Set
  // with the error, so that whether a seek is served never depends on how
  // far the reader had got when the host saw the queues end.
  bool readFailed = false;
  uint32_t failedTries = 0;
  while (!m_stopRequested.load()) {
    PendingSwitch change;
    if (PeekSwitch(&change)) {
      if (TakeSwitch(change, &progress)) {
        // The new track is read again from before the switch time, the
        // video only up to where it was. Where the stream cannot be
        // positioned the new track plays from where reading is.
        const int32_t track = m_videoTrack != -1 ? m_videoTrack : m_audioTrack;
        if (!readFailed && m_demuxer->SeekTrack(static_cast<uint32_t>(track), SwitchReadStart(change.fromNs)))
          atEnd = false;
        else if (atEnd)
          EndData(&progress, change.fromNs);
      }
      continue;
    }
    PendingSeek seek;
    if (PeekSeek(&seek)) {
      if (!ReadyToSeek(seek)) continue;
      const int32_t track = m_videoTrack != -1 ? m_videoTrack : m_audioTrack;
      // Reading starts early enough for the audio decoder to converge before
      // the target, also when the target lies just after a cue point; blocks
      // before the target are still only preroll.
      const int64_t lead = AudioSeekLead();
      const int64_t start = seek.targetNs > lead ? seek.targetNs - lead : 0;
      if (!readFailed && track != -1 && m_demuxer->SeekTrack(static_cast<uint32_t>(track), start)) {
        failedTries = 0;
        BeginSeek(seek, &progress);
        atEnd = false;
      } else if (atEnd || ++failedTries >= kSeekTries) {
        // Nothing can serve the target: all the data has been read (or can
        // be read no more) and no cue or cluster leads to it, or the stream
        // keeps refusing to be positioned. The seek still passes down as its
        // markers, then the end of the data: the player ends instead of
        // buffering for ever.
        failedTries = 0;
        BeginSeek(seek, &progress);
        EndData(&progress, seek.targetNs);
        atEnd = true;
      } else {
        // Perhaps not yet possible (the data may still arrive): tried again
        // after a wait that doubles each time, cut short by a newer seek.
        WaitForNewSeek(seek.generation, std::chrono::milliseconds(1u << (failedTries - 1)));
      }
      continue;
    }
    if (atEnd) {
      WaitForSeek();
      continue;
    }
    KivPtr<WebMBlock> block;
    const WebMDemuxer::ReadResult result = m_demuxer->ReadBlock(&block);
    if (result != WebMDemuxer::ReadResult::Block) {
      // A read error ends the data as its end does; the consumers play what
      // was queued, and a seek still gets its markers.
      if (result == WebMDemuxer::ReadResult::Error) {
        m_error.store(static_cast<int32_t>(ParserError::StreamCorrupt));
        readFailed = true;
      }
      EndData(&progress, progress.prerollTarget);
      atEnd = true;
      continue;
    }
    // A cue neither carries the markers nor ends the preroll: both are
    // the pictures' and the sound's.
    if (QueueText(*block, 0)) continue;
    const int64_t time = block->timeNs;
    MeasureFrameStep(*block);
    if (SkipsVideo(*block, time)) continue;
    const bool preroll = BeforeFrame(&progress, time, static_cast<int32_t>(block->track) == m_audioTrack);
    if (QueueBlock(std::move(block), preroll)) {
      KivMutex::ScopedLock lock(m_downloadedMediaTimeMutex);
      m_downloadedMediaTime = time;
    }
  }
}

bool WebMParser::Keeps(uint32_t track) const {
  // Every audio track is kept, not just the one playing: the sound may be
  // switched to another in any pass.
  if (static_cast<int32_t>(track) == m_videoTrack) return m_videoQueue != nullptr;
  switch (m_demuxer->GetTrackType(track)) {
    case WebMDemuxer::TrackType::Audio: return m_audioQueue != nullptr;
    case WebMDemuxer::TrackType::Text: return m_textQueue != nullptr;
    default: return false;
  }
}

size_t WebMParser::FirstStoredAt(int64_t withinPassNs) const {
  size_t index = 0;
  while (index < m_packets.size() && m_packets[index]->timeNs < withinPassNs) ++index;
  return index;
}

void WebMParser::StoreBlock(KivPtr<WebMBlock> block) {
  if (!Keeps(block->track)) return;  // the block is freed here
  const int64_t time = block->timeNs;
  try {
    m_packets.push_back(std::move(block));  // unchanged if it throws
  } catch (const std::bad_alloc&) {
    return;  // not kept: this block is missing from every pass
  }
  KivMutex::ScopedLock lock(m_downloadedMediaTimeMutex);
  m_downloadedMediaTime = time;
}

void WebMParser::QueueStored(const WebMBlock& block, int64_t offset, bool preroll, bool* passStart) {
  EncodedVideoQueue* video;
  EncodedAudioQueue* audio;
  Route(block.track, &video, &audio);
  if (!video && !audio) return;  // another audio track's
  // Without a duration every pass has the same times: no pass has an end,
  // and none a start to re-anchor on.
  WebMFrame::LoopPass pass{INT64_MAX, false};
  if (m_duration > 0) {
    if (__builtin_add_overflow(offset, m_duration, &pass.endNs)) pass.endNs = INT64_MAX;
    pass.startsPass = audio && *passStart;
  }
  if (audio) *passStart = false;
  KivPtr<IEncodedFrame> frame(KivNew(WebMFrame, FrameTag(video), block, offset, preroll, pass));
  if (!frame) return;
  if (video) {
    m_lastVideoQueued = AddMediaTime(block.timeNs, offset);
    PaceVideoQueue();
  }
  PushTo(video, audio, std::move(frame));
}

bool WebMParser::IsVideoKeyframe(const WebMBlock& block) const {
  const unsigned char* data;
  uint32_t size;
  if (!block.GetLace(0, &data, &size) || size == 0) return false;
  const unsigned bits = data[0];
  if (m_videoMetadata.codec == VideoCodec::VP8) return (bits & 1) == 0;  // frame type 0: key
  // An AV1 temporal unit's key frame lies behind its OBU headers and the
  // sequence header: the block's own flag says it.
  if (m_videoMetadata.codec == VideoCodec::AV1) return block.keyframe;
  if (m_videoMetadata.codec != VideoCodec::VP9) return false;
  // VP9's uncompressed header, from the top bit: frame marker (2), profile
  // (low bit, high bit), a reserved bit in profile 3, show_existing_frame,
  // frame type (0: key).
  if ((bits >> 6) != 2) return false;
  const unsigned profile = ((bits >> 5) & 1) | (((bits >> 4) & 1) << 1);
  const unsigned showExisting = profile == 3 ? 2 : 3;
  if ((bits >> showExisting) & 1) return false;
  return ((bits >> (showExisting - 1)) & 1) == 0;
}

size_t WebMParser::SyncIndex(int64_t withinPassNs) const {
  const bool byVideo = m_videoQueue != nullptr;
  size_t sync = 0;
  for (size_t i = 0; i < m_packets.size(); ++i) {
    const WebMBlock& block = *m_packets[i];
    if (block.timeNs > withinPassNs) continue;
    if (!byVideo || (static_cast<int32_t>(block.track) == m_videoTrack && IsVideoKeyframe(block))) sync = i;
  }
  return sync;
}

void WebMParser::Loop() {
  // The stream is read once, front to back, and never positioned: every
  // block is stored exactly once and in file order, whatever the seeks. The
  // queues are fed from the stored blocks at `cursor`, which trails the
  // reading in the first pass and wraps round in later ones; a seek, in
  // any pass, moves it.
  SeekProgress progress;
  size_t cursor = 0;
  int64_t offset = 0;    // added to the stored blocks' times in this pass
  bool readAll = false;  // the data has ended (or failed): every block there is is stored
  bool ended = false;    // nothing to queue until a seek
  // The pass from `offset` wrapped round and its first audio block is yet
  // to be queued; a seek's flush marker restarts the sound anyway.
  bool passStart = false;
  while (!m_stopRequested.load()) {
    PendingSwitch change;
    if (PeekSwitch(&change)) {
      if (TakeSwitch(change, &progress)) {
        // Back to the pass and block the new track's sound is read from;
        // the pictures queued since are not queued again.
        const int64_t start = SwitchReadStart(change.fromNs);
        offset = m_duration > 0 ? start / m_duration * m_duration : 0;
        cursor = FirstStoredAt(start - offset);
        ended = false;
        passStart = false;
      }
      continue;
    }
    PendingSeek seek;
    if (PeekSeek(&seek)) {
      if (!ReadyToSeek(seek)) continue;
      BeginSeek(seek, &progress);
      // The pass that holds the target (times of pass k are block time plus
      // k durations), and the block in it that the pictures decode from,
      // with the audio decoder's lead as in streaming.
      offset = m_duration > 0 ? seek.targetNs / m_duration * m_duration : 0;
      cursor = SyncIndex(std::max<int64_t>(seek.targetNs - offset - AudioSeekLead(), 0));
      ended = false;
      passStart = false;
      continue;
    }
    // Nothing to queue, or nobody to take it (every queue finished): wait
    // for a seek or the stop instead of spinning.
    if (ended || AllQueuesFinished()) {
      WaitForSeek();
      continue;
    }
    if (cursor < m_packets.size()) {
      const WebMBlock& block = *m_packets[cursor];
      int64_t time;
      if (__builtin_add_overflow(block.timeNs, offset, &time)) {
        // The loop has reached the end of the time line: it stops there, as
        // a file ends, rather than wrap round to times before the start.
        EndData(&progress, INT64_MAX);
        ended = true;
        continue;
      }
      ++cursor;
      if (QueueText(block, offset)) continue;
      if (SkipsVideo(block, time)) continue;
      QueueStored(block, offset, BeforeFrame(&progress, time, static_cast<int32_t>(block.track) == m_audioTrack),
                  &passStart);
      continue;
    }
    if (!readAll) {
      KivPtr<WebMBlock> block;
      const WebMDemuxer::ReadResult result = m_demuxer->ReadBlock(&block);
      if (result == WebMDemuxer::ReadResult::Block) {
        MeasureFrameStep(*block);
        StoreBlock(std::move(block));  // queued from the store next
      } else {
        // A read error ends the first pass as the end of the data does: the
        // blocks read so far are the loop.
        if (result == WebMDemuxer::ReadResult::Error)
          m_error.store(static_cast<int32_t>(ParserError::StreamCorrupt));
        readAll = true;
      }
      continue;
    }
    // Every stored block of this pass is queued: the next pass, unless there
    // is none to play or its times would not fit.
    if (m_packets.empty() || __builtin_add_overflow(offset, m_duration, &offset)) {
      EndData(&progress, progress.prerollTarget);
      ended = true;
      continue;
    }
    cursor = 0;
    passStart = true;
  }
}
