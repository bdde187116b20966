// A container parser with no reader: it offers real encoded-frame queues
// with the limits of the WebM parser, and the test decides when the metadata
// is parsed, which tracks and codecs the file has, and what gets demuxed.
// Stop and destruction go to the CallLog as "parser.Stop" and "~Parser".
// Asking for the metadata or the queues before the metadata is parsed fails
// the running test, as the real parser has nothing to give then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "FakeCallLog.h"
#include "media/IEncodedFrame.h"
#include "container/IVideoContainerParser.h"
#include "KIVMemory.h"
#include "QueueRoom.h"

namespace vptest {

// An encoded block with a timestamp and no data.
class FakeEncodedFrame : public IEncodedFrame {
 public:
  explicit FakeEncodedFrame(int64_t timestampNs) : m_timestamp(timestampNs) {}
  int32_t GetFrameCount() override { return 1; }
  int64_t GetTimestamp() override { return m_timestamp; }
  bool IsFlushMarker() override { return false; }
  bool GetFrame(int32_t, const unsigned char** data, uint32_t* size) override {
    *data = nullptr;
    *size = 0;
    return false;
  }
  bool GetAdditionalData(const unsigned char**, uint32_t*) override { return false; }
  bool IsPreroll() override { return false; }

 private:
  const int64_t m_timestamp;
};

// What the file holds, as the next parser will report it.
struct FakeFile {
  bool hasVideoTrack = true;
  bool hasAudioTrack = true;
  VideoMetadata video{VideoCodec::VP8, 2, 2, false, {}};
  AudioCodec audioCodec = AudioCodec::Vorbis;
  // The codecs of the audio tracks after the first one.
  std::vector<AudioCodec> moreAudio;
};

class FakeParser : public IVideoContainerParser {
 public:
  static constexpr int64_t kAudioSpanNs = 30000000000;
  static constexpr uint32_t kVideoCount = 30;

  FakeParser(const FakeFile& file, uint32_t streams, int32_t audioStreamIndex, bool looped)
      : m_file(file),
        m_streams(streams),
        m_audioStreamIndex(audioStreamIndex),
        m_looped(looped),
        // The video queue has no practical limit while audio is demuxed.
        m_videoQueue(CountLimit{OffersAudio() ? CountLimit::kUnlimited : kVideoCount}),
        m_audioQueue(SpanLimit{kAudioSpanNs}),
        m_tracks(TrackableContainer<TrackRecord>("FakeParser/tracks")) {
    if (file.hasVideoTrack) {
      m_videoMetadata = file.video;
      m_tracks.emplace_back();
      m_tracks.back().kind = TrackKind::Video;
    }
    if (file.hasAudioTrack) {
      m_tracks.emplace_back();
      m_tracks.back().kind = TrackKind::Audio;
      m_audioMetadata.codec = file.audioCodec;
      m_audioMetadata.channels = 2;
      m_audioMetadata.sampleRate = 48000;
    }
    for (uint32_t i = 0; file.hasAudioTrack && i < file.moreAudio.size(); ++i) {
      m_moreAudio.emplace_back();
      m_moreAudio.back().codec = file.moreAudio[i];
      m_tracks.emplace_back();
      m_tracks.back().kind = TrackKind::Audio;
      m_tracks.back().index = i + 1;
    }
  }
  ~FakeParser() override { CallLog::Add("~Parser"); }

  bool IsMetadataParsed() override { return m_parsed.load(); }
  const VideoMetadata* GetVideoMetadata() override {
    ExpectParsed("GetVideoMetadata");
    return &m_videoMetadata;
  }
  const AudioMetadata* GetAudioMetadata() override {
    ExpectParsed("GetAudioMetadata");
    return m_audioIndex > 0 ? &m_moreAudio[static_cast<size_t>(m_audioIndex - 1)] : &m_audioMetadata;
  }
  int64_t GetFrameDuration() override { return 0; }
  const TrackList* GetTracks() override {
    ExpectParsed("GetTracks");
    return &m_tracks;
  }
  int32_t GetAudioTrackIndex() override { return m_file.hasAudioTrack ? m_audioIndex : -1; }
  // Flushes the audio queue as the real parser does; the test feeds the new
  // track's frames.
  bool SelectAudioTrack(int32_t index, int64_t fromNs) override {
    if (!m_file.hasAudioTrack || index < 0 || static_cast<size_t>(index) > m_file.moreAudio.size()) return false;
    m_audioIndex = index;
    m_switchedFrom = fromNs;
    if (OffersAudio()) m_audioQueue.Flush();
    return true;
  }
  // Where the last switch asked the new track to be heard from.
  int64_t SwitchedFrom() const { return m_switchedFrom; }
  void Stop() override {
    CallLog::Add("parser.Stop");
    m_audioQueue.Finish();
    m_videoQueue.Finish();
  }
  int64_t GetDuration() override { return 0; }
  int64_t GetDownloadedMediaTime() override { return 0; }
  void Seek(int64_t targetNs) override {
    if (m_onSeek) m_onSeek();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seeks.push_back(targetNs);
    }
    m_audioQueue.Flush();
    m_videoQueue.Flush();
  }
  EncodedAudioQueue* GetAudioQueue() override {
    ExpectParsed("GetAudioQueue");
    return OffersAudio() ? &m_audioQueue : nullptr;
  }
  EncodedVideoQueue* GetVideoQueue() override {
    ExpectParsed("GetVideoQueue");
    return (m_streams & ParserStreams_Video) && m_file.hasVideoTrack ? &m_videoQueue : nullptr;
  }
  int32_t GetError() override { return m_error.load(); }

  // --- steering
  void FinishMetadata() { m_parsed = true; }
  void SetError(ParserError error) { m_error = static_cast<int32_t>(error); }
  // A push that would block fails the test instead (QueueRoom.h).
  void PushVideo(int64_t timestampNs) {
    if (HasRoom(m_videoQueue, "the parser's encoded video queue"))
      m_videoQueue.Push(KivPtr<IEncodedFrame>(MakeFrame(timestampNs)));
  }
  void PushAudio(int64_t timestampNs) {
    if (HasRoom(m_audioQueue, "the parser's encoded audio queue"))
      m_audioQueue.Push(KivPtr<IEncodedFrame>(MakeFrame(timestampNs)));
  }
  // Both queues as a reader leaves them at the end of the data.
  void FinishQueues() {
    m_videoQueue.Finish();
    m_audioQueue.Finish();
  }

  // --- what the controller asked for
  uint32_t Streams() const { return m_streams; }
  int32_t AudioStreamIndex() const { return m_audioStreamIndex; }
  bool Looped() const { return m_looped; }
  // Runs at the start of every Seek, on the caller's thread: lets a test see
  // what the caller had done by then.
  void OnSeek(std::function<void()> hook) { m_onSeek = std::move(hook); }
  std::vector<int64_t> Seeks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seeks;
  }

 private:
  std::function<void()> m_onSeek;  // script thread only
  // Which tracks there are is known only once the metadata is parsed.
  void ExpectParsed(const char* call) const {
    if (!m_parsed.load()) ADD_FAILURE() << call << " asked before the metadata was parsed";
  }
  bool OffersAudio() const { return (m_streams & ParserStreams_Audio) && m_file.hasAudioTrack; }
  static IEncodedFrame* MakeFrame(int64_t timestampNs) {
    return KivNew(FakeEncodedFrame, "FakeParser/frame", timestampNs);
  }

  const FakeFile m_file;
  const uint32_t m_streams;
  const int32_t m_audioStreamIndex;
  const bool m_looped;
  VideoMetadata m_videoMetadata;
  AudioMetadata m_audioMetadata;
  std::atomic<bool> m_parsed{false};
  std::atomic<int32_t> m_error{0};
  std::mutex m_mutex;
  std::vector<int64_t> m_seeks;  // guarded by m_mutex
  EncodedVideoQueue m_videoQueue;
  EncodedAudioQueue m_audioQueue;
  TrackList m_tracks;
  std::vector<AudioMetadata> m_moreAudio;
  int32_t m_audioIndex = 0;
  int64_t m_switchedFrom = -1;
};

}  // namespace vptest
