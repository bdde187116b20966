// WebMParser: the container parser for WebM, with its reader thread.
//
// Threads:
// - the reader (ReadThread) owns the demuxer and the stream: it reads the
//   metadata, then demuxes the selected tracks into the two encoded queues
//   and carries out seeks; when looped it reads the file once, keeps every
//   block, and queues from what it kept, pass after pass. It lives until
//   the stop request, and waits on m_seekChanged whenever it is idle;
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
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
#include "container/WebMFrame.h"

class WebMParser : public IVideoContainerParser {
 public:
  static constexpr uint32_t kVideoQueueFrames = 30;
  static constexpr int64_t kAudioQueueSpanNs = 30000000000;
  // Far more cues than lie within the audio queue's span in any film, even
  // looped passes of a short file ahead.
  static constexpr uint32_t kTextQueueCues = 1024;
  // A seek the stream cannot be positioned for is tried this many times,
  // the waits between doubling from 1 ms, before it is given up.
  static constexpr uint32_t kSeekTries = 10;
  // Opus needs this much decoded audio before a seek target to converge,
  // whatever the track declares.
  static constexpr int64_t kOpusMinimumSeekPreRollNs = 80000000;
  // An audio switch reads the new track again from at least this long
  // before the switch time: longer than an audio block (laced ones included).
  static constexpr int64_t kSwitchReadLeadNs = 250000000;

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
  int64_t GetFrameDuration() override;
  const TrackList* GetTracks() override;
  int32_t GetAudioTrackIndex() override;
  bool SelectAudioTrack(int32_t index, int64_t fromNs) override;
  void Stop() override;
  int64_t GetDuration() override;
  int64_t GetDownloadedMediaTime() override;
  void Seek(int64_t targetNs) override;
  EncodedAudioQueue* GetAudioQueue() override;
  EncodedVideoQueue* GetVideoQueue() override;
  TextCueQueue* GetTextQueue() override;
  uint32_t GetTextTrackCount() override;
  int32_t GetError() override;

 private:
  // A seek asked for and not yet carried out: its target and its number.
  struct PendingSeek {
    int64_t targetNs;
    uint64_t generation;
  };
  // An audio track chosen and not yet taken by the reader: its demuxer
  // track, from when, and the number of seeks at the choice.
  struct PendingSwitch {
    int32_t track;
    int64_t fromNs;
    uint64_t generation;
    uint64_t count;  // switches asked for so far
  };
  // The reader's progress through the seek (or audio switch) it carried
  // out last: the flush markers still to send ahead of the next frame, and
  // the preroll target (for an audio switch, of the audio only).
  struct SeekProgress {
    bool videoMarkerDue = false;
    bool audioMarkerDue = false;
    int64_t prerollTarget = -1;
    bool prerollAudioOnly = false;
    uint64_t generation = 0;
  };

  void ReadThread();
  // The metadata phase; false when the file cannot be opened.
  bool ReadMetadata();
  // The reader's loops, until the stop request: Stream demuxes the stream
  // (seeking in it), Loop stores every block once and queues from memory.
  void Stream();
  void Loop();

  // Seek hand-over, under m_seekMutex. PeekSeek: the pending seek, if any.
  // ClearSeek: no seek pending, unless a newer one than `generation` came.
  bool PeekSeek(PendingSeek* seek);
  void ClearSeek(uint64_t generation);
  // The same for an audio switch; ClearSwitch clears only switch `count`.
  bool PeekSwitch(PendingSwitch* change);
  void ClearSwitch(uint64_t count);
  // Takes `change` on once its flush marker can be had (false while not):
  // the track is the reader's from here, and unless a seek is pending
  // (which repositions and marks both queues anyway) the audio queue is
  // flushed again and its marker is due, with the audio before the switch
  // time as preroll.
  bool TakeSwitch(const PendingSwitch& change, SeekProgress* progress);
  // Where a re-reading for an audio switch starts: `fromNs` less the audio
  // lead, but never after the last video block queued, so that no video
  // block is missed.
  int64_t SwitchReadStart(int64_t fromNs) const;
  // The reader's idle waits: until a seek or an audio switch is pending or
  // the stop request;
  // the second also ends when a seek newer than `generation` comes, or after
  // `timeout`.
  void WaitForSeek();
  void WaitForNewSeek(uint64_t generation, std::chrono::milliseconds timeout);
  // ReserveFlushMarkers for `seek`; while that fails, waits a millisecond
  // (cut short by a newer seek or the stop) and returns false.
  bool ReadyToSeek(const PendingSeek& seek);
  // Takes `seek` on: the queues are flushed again and its markers are due.
  void BeginSeek(const PendingSeek& seek, SeekProgress* progress);
  // Called for each frame about to be queued at `timeNs` (a block read, in
  // streaming mode of any track): sends the due markers ahead of it and
  // tells whether it is preroll.
  bool BeforeFrame(SeekProgress* progress, int64_t timeNs, bool audio);
  // Whether `block`, to be queued at `timeNs`, is a video block an audio
  // switch's re-reading has queued already.
  bool SkipsVideo(const WebMBlock& block, int64_t timeNs);
  // No more data from here: markers still due carry `markerTimeNs`, then
  // both queues are finished (unless a seek is pending, whose flush would
  // reopen them at once).
  void EndData(SeekProgress* progress, int64_t markerTimeNs);

  // How far before a seek target reading starts, for the audio decoder.
  int64_t AudioSeekLead() const;
  // Queues one frame owning `block` for its track; false when the block
  // belongs to no queue.
  bool QueueBlock(KivPtr<WebMBlock> block, bool preroll);
  // Looped: whether blocks of `track` are stored (the video track, every
  // audio track and every text track, where each is demuxed).
  bool Keeps(uint32_t track) const;
  // Looped: the first stored block at or after `withinPassNs`.
  size_t FirstStoredAt(int64_t withinPassNs) const;
  // A cue of a text track `block` belongs to, at its time plus `offset`,
  // into the text queue (never waiting). False for a block of no text track.
  bool QueueText(const WebMBlock& block, int64_t offset);
  // The index of demuxer track `track` among the text tracks, or -1.
  int32_t TextTrackIndex(uint32_t track) const;
  // Looped: keeps `block` (of a stored track) at the end of m_packets.
  void StoreBlock(KivPtr<WebMBlock> block);
  // Looped: queues a frame borrowing `block`, at its time plus `offset`, in
  // the pass that ends at `offset` plus the duration. With `*passStart` set
  // and `block` an audio block, the frame is marked as its pass's first and
  // `*passStart` cleared.
  void QueueStored(const WebMBlock& block, int64_t offset, bool preroll, bool* passStart);
  // Looped: the stored block a seek to `withinPassNs` starts from: the last
  // one at or before it from which pictures decode (a video keyframe; any
  // block without a video queue), else the first.
  size_t SyncIndex(int64_t withinPassNs) const;
  bool IsVideoKeyframe(const WebMBlock& block) const;
  // Reader: the step from the last video block read to `block`, for the
  // measured frame duration (the shortest step among the first ones).
  void MeasureFrameStep(const WebMBlock& block);
  // Sets the video queue's limit before a video push.
  void PaceVideoQueue();
  static void AudioConsumerArrived(void* parser);  // the audio queue's first Pop

  int32_t SelectTrack(WebMDemuxer::TrackType type, int32_t n) const;
  void PopulateVideoMetadata(int32_t track);
  // The track list and one audio record per audio track; false when out of
  // memory.
  bool DescribeTracks();
  void DescribeAudio(uint32_t track, AudioMetadata* metadata) const;
  // The demuxer track of audio track `index`, -1 for none.
  int32_t AudioTrackAt(int32_t index) const;
  // The reader's audio record: that of m_audioTrack.
  const AudioMetadata& ReaderAudio() const;
  void FinishQueues();
  void FlushQueues();
  // Makes the flush markers of the pending seek unless they exist. A seek is
  // carried out only with its markers in hand: flushed queues without the
  // marker that follows would leave a decoder waiting for ever. False while
  // memory is short.
  bool ReserveFlushMarkers();
  // The reserved markers, carrying `timeNs` and the seek's generation, into
  // each queue.
  void PushFlushMarkers(int64_t timeNs, SeekProgress* progress);
  bool AllQueuesFinished();
  // The queue a block of `track` feeds: at most one of the two is set (text
  // blocks go by QueueText).
  void Route(uint32_t track, EncodedVideoQueue** video, EncodedAudioQueue** audio);

  // Written by the reader during the metadata phase only (under
  // m_metadataMutex), read by anyone after m_metadataParsed.
  VideoMetadata m_videoMetadata;
  TrackList m_tracks{TrackableContainer<TrackRecord>("WebMParser::m_tracks")};
  // One per audio track, in the order of their indices.
  std::vector<AudioMetadata, TrackableContainer<AudioMetadata>> m_audioRecords{
      TrackableContainer<AudioMetadata>("WebMParser::m_audioRecords")};
  const AudioMetadata m_noAudio;  // the record of a file without audio
  // The chosen audio track's index: set in the metadata phase, then by the
  // controller's thread alone.
  int32_t m_audioIndex = -1;
  std::atomic<bool> m_metadataParsed{false};  // release by the reader, acquire by readers
  KivMutex m_metadataMutex;   // held by the reader for the whole metadata phase
  KivSemaphore m_startedSignal;  // the reader holds m_metadataMutex
  KivMutex m_downloadedMediaTimeMutex;  // guards m_downloadedMediaTime
  // Owned; made by the reader before m_metadataParsed, destroyed by the
  // destructor after the join. Exist only when requested and selected.
  KivPtr<EncodedAudioQueue> m_audioQueue;
  KivPtr<EncodedVideoQueue> m_videoQueue;
  KivPtr<TextCueQueue> m_textQueue;  // only for a file with text tracks
  KivPtr<WebMDemuxer> m_demuxer;  // reader thread only
  IKivStream* m_stream;           // not owned; reader thread only
  int32_t m_videoTrack = -1;      // written in the metadata phase
  // The demuxer track whose blocks feed the audio queue: the metadata
  // phase's choice, then the reader's alone (switches reach it through
  // m_pendingSwitch).
  int32_t m_audioTrack = -1;
  // Reader only: the time of the last video block queued since the last
  // seek, and where a re-reading for an audio switch resumes the video:
  // blocks up to then are queued already.
  std::optional<int64_t> m_lastVideoQueued;
  // Reader only: the last video block time read and the steps measured.
  std::optional<int64_t> m_lastVideoRead;
  uint32_t m_measuredSteps = 0;
  std::atomic<int64_t> m_measuredFrameNs{0};  // written by the reader, read by anyone
  std::optional<int64_t> m_skipVideoThrough;
  uint32_t m_textTrackCount = 0;  // written in the metadata phase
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
  // The seek hand-over from the controller's thread to the reader. The
  // reader waits on m_seekChanged whenever it has nothing to do; Seek and
  // the destructor notify it.
  KivMutex m_seekMutex;
  // Orders the video queue's limit decisions (PaceVideoQueue): taken before
  // either queue's lock, never under one.
  KivMutex m_paceMutex{"WebMParser", "m_paceMutex"};
  std::condition_variable_any m_seekChanged;
  int64_t m_seekTarget = -1;      // guarded by m_seekMutex; -1: none pending
  uint64_t m_seekGeneration = 0;  // guarded by m_seekMutex; Seek calls so far
  std::optional<PendingSwitch> m_pendingSwitch;  // guarded by m_seekMutex
  uint64_t m_switchCount = 0;                    // guarded by m_seekMutex
  // Looped mode: every block of the selected tracks, each once, in file
  // order; the frames queued for them borrow them. Reader thread only until
  // the join.
  std::vector<KivPtr<WebMBlock>, TrackableContainer<KivPtr<WebMBlock>>> m_packets;
  // The markers of the seek being carried out, from ReserveFlushMarkers to
  // PushFlushMarkers; one per existing queue. Reader thread only.
  KivPtr<WebMFrame> m_videoMarker;
  KivPtr<WebMFrame> m_audioMarker;
  KivPtr<TextCue> m_textMarker;
};
