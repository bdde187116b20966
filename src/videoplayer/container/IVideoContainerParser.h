// The container parser: reads a stream on a thread of its own, fills the
// metadata records, then demuxes the selected tracks into two queues of
// encoded frames. Its one user is the controller, on the script thread.
//
// Calling order: create; poll GetError and IsMetadataParsed each tick; once
// parsed, read the metadata and the queues; Seek as needed; before
// destruction Stop, destroy the queues' consumers, then the parser.
#pragma once

#include <cstdint>

#include "queue/FrameQueue.h"
#include "IKivStream.h"
#include "media/Metadata.h"
#include "media/Tracks.h"

class IVideoContainerParser {
 public:
  // Stops and joins the reader, destroys both queues with the frames still
  // in them and frees everything the parser retained.
  virtual ~IVideoContainerParser() = default;
  // The metadata records are filled and will not change any more.
  virtual bool IsMetadataParsed() = 0;
  // The parser's own records, valid for its lifetime.
  virtual const VideoMetadata* GetVideoMetadata() = 0;
  // The audio record is the chosen audio track's (SelectAudioTrack), the
  // default record when the file has none; each track's record stays valid
  // for the parser's lifetime, also once another is chosen.
  virtual const AudioMetadata* GetAudioMetadata() = 0;
  // One picture's length in ns: the video track's DefaultDuration, else the
  // shortest step between the first video block times read (0 until two
  // have been). Thread-safe; valid once parsed.
  virtual int64_t GetFrameDuration() = 0;
  // Every track of the file in file order; valid once parsed, never changed.
  virtual const TrackList* GetTracks() = 0;
  // The chosen audio track, an index among the file's audio tracks; -1 when
  // it has none. Valid once parsed.
  virtual int32_t GetAudioTrackIndex() = 0;
  // Chooses audio track `index` (as GetAudioTrackIndex counts) from now on.
  // With audio demuxed, the audio queue is flushed at once and then gets
  // one flush marker carrying the number of seeks so far, followed by the
  // new track's blocks from `fromNs` on (those before it marked preroll),
  // read again from the file around that time, while the video queue goes
  // on where it was without a block twice or missing. False, and nothing
  // changes, for an index that is no audio track or before the metadata.
  virtual bool SelectAudioTrack(int32_t index, int64_t fromNs) = 0;
  // Finishes both queues: waiters wake, a blocked Push discards and returns.
  // Neither ends the reader nor destroys anything.
  virtual void Stop() = 0;
  // Declared duration in ns; 0 when none. Valid once parsed.
  virtual int64_t GetDuration() = 0;
  // Block time (without loop offset) of the last block queued; thread-safe.
  virtual int64_t GetDownloadedMediaTime() = 0;
  // Flushes both queues at once; the reader continues from `targetNs`. The
  // n-th call is seek n: unless the parser is stopped, each queue then gets
  // one flush marker carrying n (IEncodedFrame::GetSeekGeneration), followed
  // by the blocks from the target on, or by the end of the data when none
  // can be served. A later call may overtake an earlier one's marker.
  virtual void Seek(int64_t targetNs) = 0;
  // The queues belong to the parser; callers pop from them, never delete
  // them. Null when not requested or when the file has no such track.
  virtual EncodedAudioQueue* GetAudioQueue() = 0;
  virtual EncodedVideoQueue* GetVideoQueue() = 0;
  // The cues of every text track, in file order, for the host thread (its
  // one consumer): after each seek a flush marker carrying the seek's
  // number comes first, ahead of the cues read from the new position. The
  // reader never waits on it: a cue that finds it full is dropped. Null
  // before the metadata is parsed and for a file without text tracks.
  virtual TextCueQueue* GetTextQueue() { return nullptr; }
  // The file's text tracks (TextCue::track counts among them). Valid once
  // parsed.
  virtual uint32_t GetTextTrackCount() { return 0; }
  // A ParserError value; once set it never returns to 0.
  virtual int32_t GetError() = 0;
};

// A parser that has already started reading `stream`, or nullptr when it
// cannot be allocated. `stream` is not owned and must outlive the parser.
// `streams` is a ParserStreams bit set; an `audioStreamIndex` with no such
// audio track selects the first one. The caller owns the result.
IVideoContainerParser* CreateVideoContainerParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex,
                                                  bool looped);
