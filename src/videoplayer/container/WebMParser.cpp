#include "container/WebMParser.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "KivHost.h"
#include "container/WebMFrame.h"

WebMParser::WebMParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex, bool looped)
    : m_metadataMutex("WebMParser", "m_metadataMutex", 0),
      m_downloadedMediaTimeMutex("WebMParser", "m_downloadedMediaTimeMutex", 100),
      m_stream(stream),
      m_audioStreamIndex(audioStreamIndex),
      m_looped(looped),
      m_streams(streams),
      m_packets(TrackableContainer<KivPtr<WebMBlock>>("WebMParser::m_packets")) {
  if (!m_thread.Start(&WebMParser::ReadThread, this)) {
    // Without a reader no metadata will ever come; say so rather than leave
    // the controller waiting.
    m_error.store(static_cast<int32_t>(ParserError::MetadataUnreadable));
    return;
  }
  m_startedSignal.Wait();
}

WebMParser::~WebMParser() {
  m_stopRequested.store(true);
  Stop();  // a reader blocked in Push returns
  m_thread.Join();
  // Queued frames may borrow blocks of m_packets: the queues go first.
  m_audioQueue.reset();
  m_videoQueue.reset();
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
  return &m_audioMetadata;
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
  // A stopped parser (or one whose reader has ended) stays stopped: reopened
  // queues would leave the decoders waiting for input that never comes.
  if (m_queuesStopped.load()) return;
  // The host's flush (which frees a reader blocked on a full queue) comes
  // before the target is published, so it can never discard the flush
  // markers the reader pushes once it has carried the seek out.
  if (IsMetadataParsed()) {
    FlushQueues();
    // The flag is published before the queues are finished, so a stop that
    // came between the test above and the flush is still seen here.
    if (m_queuesStopped.load()) FinishQueues();
  }
  // -1 means "no seek"; a time before the start is the start.
  m_seekTarget.store(targetNs < 0 ? 0 : targetNs);
}

EncodedAudioQueue* WebMParser::GetAudioQueue() { return IsMetadataParsed() ? m_audioQueue.get() : nullptr; }

EncodedVideoQueue* WebMParser::GetVideoQueue() { return IsMetadataParsed() ? m_videoQueue.get() : nullptr; }

int32_t WebMParser::GetError() { return m_error.load(); }

void WebMParser::FinishQueues() {
  if (m_audioQueue) m_audioQueue->Finish();
  if (m_videoQueue) m_videoQueue->Finish();
}

void WebMParser::FlushQueues() {
  if (m_audioQueue) m_audioQueue->Flush();
  if (m_videoQueue) m_videoQueue->Flush();
}

void WebMParser::PushFlushMarkers(int64_t timeNs) {
  // Markers go out to both queues, whatever track comes next.
  if (m_videoQueue)
    m_videoQueue->Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "WebMParser/video frame", WebMFrame::FlushMarker{timeNs})));
  if (m_audioQueue)
    m_audioQueue->Push(KivPtr<IEncodedFrame>(KivNew(WebMFrame, "WebMParser/video frame", WebMFrame::FlushMarker{timeNs})));
}

bool WebMParser::AllQueuesFinished() {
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
  // The video queue runs unlimited only while a decodable audio track paces
  // the reader through the audio queue's span; otherwise (no audio, audio
  // not requested, or audio nobody decodes and the controller discards)
  // nothing would stop the reader from pulling the whole file into it.
  const bool audioPaces = (m_streams & ParserStreams_Audio) && m_audioTrack != -1 &&
                          m_audioMetadata.codec != AudioCodec::None;
  if ((m_streams & ParserStreams_Audio) && m_audioTrack != -1)
    m_audioQueue.reset(KivNew(EncodedAudioQueue, "WebMParser.m_audioQueue", SpanLimit{kAudioQueueSpanNs}));
  if ((m_streams & ParserStreams_Video) && m_videoTrack != -1)
    m_videoQueue.reset(KivNew(EncodedVideoQueue, "WebMParser.m_videoQueue",
                              CountLimit{audioPaces ? CountLimit::kUnlimited : kVideoQueueFrames}));
  m_metadataMutex.Unlock();
  m_metadataParsed.store(true);
  if (m_queuesStopped.load()) FinishQueues();

  if (Stream() == ReadState::Replaying) Replay();
  // The reader is done for good (stopped, or a read error ended the data):
  // from here on no seek may reopen the queues, whose consumers would then
  // wait for blocks that never come.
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
  m_audioTrack = SelectTrack(WebMDemuxer::TrackType::Audio, m_audioStreamIndex);
  PopulateAudioMetadata(m_audioTrack);
  return true;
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
    default: m_videoMetadata.codec = VideoCodec::None; break;
  }
  WebMDemuxer::VideoParams params;
  if (m_demuxer->GetVideoParams(static_cast<uint32_t>(track), &params)) {
    m_videoMetadata.width = params.width;
    m_videoMetadata.height = params.height;
    m_videoMetadata.hasAlpha = params.alphaMode != 0;
  }
}

void WebMParser::PopulateAudioMetadata(int32_t track) {
  m_audioMetadata = AudioMetadata();
  if (track == -1) return;
  const uint32_t index = static_cast<uint32_t>(track);
  switch (m_demuxer->GetTrackCodec(index)) {
    case WebMDemuxer::Codec::Vorbis: m_audioMetadata.codec = AudioCodec::Vorbis; break;
    case WebMDemuxer::Codec::Opus: m_audioMetadata.codec = AudioCodec::Opus; break;
    default: m_audioMetadata.codec = AudioCodec::None; break;
  }
  WebMDemuxer::AudioParams params;
  if (m_demuxer->GetAudioParams(index, &params)) {
    m_audioMetadata.channels = params.channels;
    m_audioMetadata.bitsPerSample = params.depth;
    // Truncated toward zero; a rate outside 32 bits (or NaN) is no rate.
    const double rate = std::trunc(params.rate);
    m_audioMetadata.sampleRate = rate >= 0 && rate <= 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
    // Opus is always decoded at 48 kHz; the container's rate (that of the
    // encoder's input) is not the rate of the samples the sinks get.
    if (m_audioMetadata.codec == AudioCodec::Opus) m_audioMetadata.sampleRate = kOpusSampleRate;
    m_audioMetadata.codecDelayNs = params.codecDelayNs;
    m_audioMetadata.seekPreRollNs = params.seekPreRollNs;
  }
  uint32_t count = 0;
  if (!m_demuxer->GetCodecDataCount(index, &count) || count > AudioMetadata::kCodecDataCount) return;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* data;
    size_t size;
    if (!m_demuxer->GetCodecData(index, i, &data, &size)) {
      // All or nothing: a decoder must not get two headers of three.
      for (CodecInitializationData& entry : m_audioMetadata.codecData) entry.Clear();
      return;
    }
    m_audioMetadata.codecData[i].Assign(data, static_cast<uint32_t>(size));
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

bool WebMParser::QueueBlock(KivPtr<WebMBlock> block, bool preroll) {
  EncodedVideoQueue* video;
  EncodedAudioQueue* audio;
  Route(block->track, &video, &audio);
  if (!video && !audio) return false;  // the block is freed here
  const char* tag = FrameTag(video);
  KivPtr<IEncodedFrame> frame;
  bool kept = false;
  if (m_looped) {
    try {
      m_packets.push_back(std::move(block));  // unchanged if it throws
      kept = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (kept)
    frame.reset(KivNew(WebMFrame, tag, *m_packets.back(), 0, preroll));
  else
    frame.reset(KivNew(WebMFrame, tag, std::move(block), 0, preroll));
  if (!frame) return false;
  PushTo(video, audio, std::move(frame));
  return true;
}

int64_t WebMParser::AudioSeekLead() const {
  if (!m_audioQueue) return 0;  // nobody decodes the audio
  if (m_audioMetadata.codec == AudioCodec::Opus)
    return std::max(m_audioMetadata.seekPreRollNs, kOpusMinimumSeekPreRollNs);
  return m_audioMetadata.seekPreRollNs;
}

bool WebMParser::ApplySeek(bool* pendingFlush, int64_t* prerollTarget) {
  int64_t target = m_seekTarget.load();
  const int32_t track = m_videoTrack != -1 ? m_videoTrack : m_audioTrack;
  // Reading starts early enough for the audio decoder to converge before
  // the target, also when the target lies just after a cue point; blocks
  // before the target are still only preroll.
  const int64_t lead = AudioSeekLead();
  const int64_t start = target > lead ? target - lead : 0;
  if (track == -1 || !m_demuxer->SeekTrack(static_cast<uint32_t>(track), start)) return false;
  FlushQueues();
  // A Stop that finished the queues just before this flush reopened them
  // must still hold: Stop publishes its flag before finishing.
  if (m_queuesStopped.load()) FinishQueues();
  *pendingFlush = true;
  *prerollTarget = target;
  // Only the target just used: one stored meanwhile is acted on next pass.
  m_seekTarget.compare_exchange_strong(target, -1);
  return true;
}

WebMParser::ReadState WebMParser::Stream() {
  bool pendingFlush = false;
  int64_t prerollTarget = -1;
  ReadState state = ReadState::Streaming;
  while (!m_stopRequested.load()) {
    if (int64_t target = m_seekTarget.load(); target != -1) {
      if (!ApplySeek(&pendingFlush, &prerollTarget)) {
        if (state == ReadState::IdleAtEnd) {
          // All the data has been read and still no cue or cluster serves
          // the target: no later try can succeed. The seek is dropped and
          // the host's flush closed again, so the player ends instead of
          // buffering for ever.
          m_seekTarget.compare_exchange_strong(target, -1);
          FinishQueues();
          continue;
        }
        KivThreadSleep(1);  // not yet possible (the data may still arrive): try again, without spinning
        continue;
      }
      state = ReadState::Streaming;
    }
    if (state == ReadState::IdleAtEnd) {
      // The queues are finished: only a seek brings the reader back.
      KivThreadSleep(1);
      continue;
    }
    KivPtr<WebMBlock> block;
    const WebMDemuxer::ReadResult result = m_demuxer->ReadBlock(&block);
    if (result == WebMDemuxer::ReadResult::Error) {
      m_error.store(static_cast<int32_t>(ParserError::StreamCorrupt));
      return m_looped ? ReadState::Replaying : ReadState::Ended;
    }
    if (result == WebMDemuxer::ReadResult::EndOfData) {
      if (pendingFlush) {
        // A seek at or past the end: no block follows to carry the markers,
        // yet the decoders must still drop what they hold from before it.
        PushFlushMarkers(prerollTarget);
        pendingFlush = false;
      }
      if (m_looped) return ReadState::Replaying;
      if (m_seekTarget.load() == -1) {
        FinishQueues();
        state = ReadState::IdleAtEnd;
      }
      KivThreadSleep(1);
      continue;
    }
    const int64_t time = block->timeNs;
    if (pendingFlush) {
      PushFlushMarkers(time);
      pendingFlush = false;
    }
    // Decided for every block read, of any track: the first block at or after
    // the target ends the preroll, for every track.
    bool preroll = false;
    if (prerollTarget != -1) {
      if (static_cast<uint64_t>(time) < static_cast<uint64_t>(prerollTarget))
        preroll = true;
      else
        prerollTarget = -1;
    }
    if (QueueBlock(std::move(block), preroll)) {
      KivMutex::ScopedLock lock(m_downloadedMediaTimeMutex);
      m_downloadedMediaTime = time;
    }
  }
  return ReadState::Ended;
}

void WebMParser::Replay() {
  int64_t offset = m_duration;
  while (!m_stopRequested.load()) {
    // Nothing to replay, or nobody to take it (every queue finished): wait
    // for the destructor instead of spinning through empty passes.
    if (m_packets.empty() || AllQueuesFinished()) {
      KivThreadSleep(1);
      continue;
    }
    for (const KivPtr<WebMBlock>& block : m_packets) {
      if (m_stopRequested.load()) break;
      EncodedVideoQueue* video;
      EncodedAudioQueue* audio;
      Route(block->track, &video, &audio);
      KivPtr<IEncodedFrame> frame(KivNew(WebMFrame, FrameTag(video), *block, offset, false));
      if (frame) PushTo(video, audio, std::move(frame));
    }
    offset += m_duration;
  }
}
