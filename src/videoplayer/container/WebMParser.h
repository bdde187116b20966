// WebMParser: the container parser for WebM, with its reader thread.
//
// Threads:
// - the reader (ReadThread) owns the demuxer and the stream: it reads the
//   metadata, then demuxes the selected tracks into the two encoded queues,
//   carries out seeks and, when looped, replays the blocks it kept;
// - the controller's thread calls every interface operation;
// - the destructor may run on another thread (deferred destruction) once
//   nothing else calls the parser; it stops and joins the reader. A reader
//   blocked inside the stream's Read delays it until that Read returns.
//
// The queues are made by the reader at the end of the metadata phase, with
// their final limits, and published together with m_metadataParsed; before
// that the queue getters return none.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "IKivStream.h"
#include "container/IVideoContainerParser.h"
#include "KIVMemory.h"
#include "KivMutex.h"
#include "KivSemaphore.h"
#include "KivThread.h"
#include "media/Metadata.h"
#include "TrackableContainer.h"
#include "container/WebMDemuxer.h"

class WebMParser : public IVideoContainerParser {
 public:
  static constexpr uint32_t kVideoQueueFrames = 30;
  static constexpr int64_t kAudioQueueSpanNs = 30000000000;
  // Opus needs this much decoded audio before a seek target to converge,
  // whatever the track declares.
  static constexpr int64_t kOpusMinimumSeekPreRollNs = 80000000;

  // Starts the reader and returns once it holds m_metadataMutex. `stream` is
  // not owned and must outlive the parser.
  WebMParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex, bool looped);
  ~WebMParser() override;
  WebMParser(const WebMParser&) = delete;
  WebMParser& operator=(const WebMParser&) = delete;

  bool IsMetadataParsed() override;
  // Wait for the end of the metadata phase.
  const VideoMetadata* GetVideoMetadata() override;
  const AudioMetadata* GetAudioMetadata() override;
  void Stop() override;
  int64_t GetDuration() override;
  int64_t GetDownloadedMediaTime() override;
  void Seek(int64_t targetNs) override;
  EncodedAudioQueue* GetAudioQueue() override;
  EncodedVideoQueue* GetVideoQueue() override;
  int32_t GetError() override;

 private:
  enum class ReadState { Streaming, IdleAtEnd, Replaying, Ended };

  void ReadThread();
  // The metadata phase; false when the file cannot be opened.
  bool ReadMetadata();
  // Streams blocks until stop, a read error (looped or not), or the end of
  // the data of a looped file. Returns the state the reader goes on in.
  ReadState Stream();
  void Replay();
  // Carries out a pending seek. False when it could not be (yet).
  bool ApplySeek(bool* pendingFlush, int64_t* prerollTarget);
  // How far before a seek target reading starts, for the audio decoder.
  int64_t AudioSeekLead() const;
  // Queues one frame for `block`'s track; false when the block belongs to no
  // queue. A looped parser keeps the block and queues a borrowing frame.
  bool QueueBlock(KivPtr<WebMBlock> block, bool preroll);

  int32_t SelectTrack(WebMDemuxer::TrackType type, int32_t n) const;
  void PopulateVideoMetadata(int32_t track);
  void PopulateAudioMetadata(int32_t track);
  void FinishQueues();
  void FlushQueues();
  // One flush marker carrying `timeNs` into each queue.
  void PushFlushMarkers(int64_t timeNs);
  bool AllQueuesFinished();
  // The queue a block of `track` feeds: at most one of the two is set.
  void Route(uint32_t track, EncodedVideoQueue** video, EncodedAudioQueue** audio);

  // Written by the reader during the metadata phase only (under
  // m_metadataMutex), read by anyone after m_metadataParsed.
  VideoMetadata m_videoMetadata;
  AudioMetadata m_audioMetadata;
  std::atomic<bool> m_metadataParsed{false};  // release by the reader, acquire by readers
  KivMutex m_metadataMutex;   // held by the reader for the whole metadata phase
  KivSemaphore m_startedSignal;  // the reader holds m_metadataMutex
  KivMutex m_downloadedMediaTimeMutex;  // guards m_downloadedMediaTime
  // Owned; made by the reader before m_metadataParsed, destroyed by the
  // destructor after the join. Exist only when requested and selected.
  KivPtr<EncodedAudioQueue> m_audioQueue;
  KivPtr<EncodedVideoQueue> m_videoQueue;
  KivPtr<WebMDemuxer> m_demuxer;  // reader thread only
  IKivStream* m_stream;           // not owned; reader thread only
  int32_t m_videoTrack = -1;      // written in the metadata phase
  int32_t m_audioTrack = -1;
  const int32_t m_audioStreamIndex;
  std::atomic<bool> m_stopRequested{false};  // set by the destructor only
  // Set by Stop; a reader that makes its queues after a Stop finishes them.
  std::atomic<bool> m_queuesStopped{false};
  const bool m_looped;
  KivThread m_thread;
  std::atomic<int32_t> m_error{0};  // ParserError; written by the reader, never back to 0
  const uint32_t m_streams;
  int64_t m_duration = 0;  // written in the metadata phase
  int64_t m_downloadedMediaTime = 0;  // guarded by m_downloadedMediaTimeMutex
  std::atomic<int64_t> m_seekTarget{-1};  // -1: none. Stored by Seek, cleared by the reader
  // Looped mode: every block queued in the first pass, in reading order;
  // the frames queued for them borrow them. Reader thread only until the join.
  std::vector<KivPtr<WebMBlock>, TrackableContainer<KivPtr<WebMBlock>>> m_packets;
};
