// WebMDemuxer: the module's view of a WebM file, on top of libwebm's
// incremental parser, read through an IKivStream.
//
// It offers what the WebM parser needs and nothing more: open (header, info,
// tracks, up to the first cluster), the declared duration, per-track type,
// codec and parameters, the codec's initialisation data (for Vorbis the three
// headers split out of the Xiph-laced CodecPrivate), a seek of a track to the
// cue point at or before a time (by cluster when the file has no usable
// Cues), and the next block with its laces and BlockAdditional ID 1.
//
// Threads: one. The demuxer and the stream belong to the thread that reads
// (the parser's reader); nothing here is locked.
//
// Stream rules: a Read that returns fewer bytes than asked ends the data for
// the current ReadBlock (which then reports EndOfData); the bytes already read
// are kept and the next ReadBlock resumes exactly there. Positions are signed
// 32-bit, so inputs must be smaller than 2 GiB.
//
// Sizes, counts and lace lengths come from the file and are checked: a bad one
// fails the open or the read, never reads past a buffer, and no allocation is
// larger than the data the file actually delivers. Frame and BlockAdditional
// data grow only as their bytes are read; the header elements libwebm
// buffers whole are capped and may not reach past the stream's known length
// (nor past their parent, which libwebm checks).
//
// A frame of 0 bytes is no damage (other readers take such files): it is left
// out of its block and counted, and a block left without frames is not
// delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "IKivStream.h"
#include "KIVMemory.h"
#include "TrackableContainer.h"
#include "media/Tracks.h"

template <class T>
using TrackedVector = std::vector<T, TrackableContainer<T>>;

// One demuxed block: its laces back to back in `data`, and its
// BlockAdditional with ID 1 if it had one. Made by the demuxer, owned by
// whoever holds the KivPtr; the bytes never move once the block is complete.
struct WebMBlock {
  struct Lace {
    uint32_t offset;  // into data
    uint32_t size;
  };

  WebMBlock();

  uint32_t track = 0;  // track index, in file order from 0
  int64_t timeNs = 0;  // (cluster timecode + block timecode) * timecode scale
  TrackedVector<unsigned char> data;
  TrackedVector<Lace> laces;
  TrackedVector<unsigned char> additional;  // BlockAdditional ID 1
  bool hasAdditional = false;
  int64_t discardPaddingNs = 0;  // the BlockGroup's DiscardPadding; 0 when none
  // A SimpleBlock's keyframe flag, or a BlockGroup without ReferenceBlock.
  bool keyframe = false;
  // The BlockGroup's BlockDuration in ns; -1 when it has none (a
  // SimpleBlock never has one).
  int64_t durationNs = -1;

  int32_t LaceCount() const { return static_cast<int32_t>(laces.size()); }
  // False (outputs untouched) for an index outside the laces.
  bool GetLace(int32_t index, const unsigned char** bytes, uint32_t* size) const;
};

class WebMDemuxer {
 public:
  // Numbering as the module's container layer has always used it.
  // Text: a subtitle track of a text codec (WebVTT, plain UTF-8); a
  // subtitle track of any other codec is Unknown.
  enum class TrackType : int32_t { Video = 0, Audio = 1, Text = 2, Unknown = 2147483647 };
  // WebVTT: S_TEXT/WEBVTT, PlainText: S_TEXT/UTF8; either's block payload
  // is the cue text. WebMWebVTT: D_WEBVTT/*, as WebM's own muxers write it:
  // the payload is the cue's identifier line, its settings line, then its
  // text.
  enum class Codec : int32_t {
    VP8 = 0, Vorbis = 1, VP9 = 2, Opus = 3, AV1 = 4, WebVTT = 5, PlainText = 6, WebMWebVTT = 7,
    Unknown = 2147483647
  };
  struct VideoParams {
    uint32_t width;
    uint32_t height;
    uint32_t alphaMode;  // non-zero: alpha pictures ride in BlockAdditional ID 1
  };
  struct AudioParams {
    double rate;
    uint32_t channels;
    uint32_t depth;
    int64_t codecDelayNs;    // the track's CodecDelay, 0 when absent
    int64_t seekPreRollNs;   // the track's SeekPreRoll, 0 when absent
  };
  enum class ReadResult { Block, EndOfData, Error };

  // `stream` is not owned and must outlive the demuxer; reading starts at its
  // current position.
  explicit WebMDemuxer(IKivStream* stream);
  ~WebMDemuxer();
  WebMDemuxer(const WebMDemuxer&) = delete;
  WebMDemuxer& operator=(const WebMDemuxer&) = delete;

  // Reads the EBML header, the segment's header elements and the track list,
  // stopping at the first cluster. False for data that is not WebM (document
  // type other than "webm"), an unreadable or oversized header element, no
  // track, or a timecode scale of 0. Call once; nothing else works before it
  // succeeded.
  bool Open();

  // False when the file declares no duration (or one that does not fit).
  bool GetDuration(int64_t* ns) const;
  uint32_t GetTrackCount() const;
  // Unknown / false for a track index out of range.
  TrackType GetTrackType(uint32_t track) const;
  Codec GetTrackCodec(uint32_t track) const;
  // What the track list tells of the track (its per-kind index left to the
  // caller); null for an index out of range. Lives as long as the demuxer.
  const TrackRecord* GetTrackRecord(uint32_t track) const;
  bool GetVideoParams(uint32_t track, VideoParams* params) const;
  bool GetAudioParams(uint32_t track, AudioParams* params) const;
  // Vorbis: the three headers; Opus and AV1: the whole CodecPrivate. False for other
  // codecs and for a CodecPrivate whose lacing does not add up. The bytes
  // live as long as the demuxer.
  bool GetCodecDataCount(uint32_t track, uint32_t* count) const;
  bool GetCodecData(uint32_t track, uint32_t item, const unsigned char** data, size_t* size) const;

  // Positions reading at the cluster of the cue point of `track` at or before
  // `targetNs` (the first cue point when the target precedes them all). Cues
  // placed after the clusters are loaded through the SeekHead on the first
  // seek. Without a usable cue point it positions at the last cluster that
  // starts at or before the target, scanning forward over cluster headers when
  // the target lies beyond the clusters met so far. False when nothing can be
  // positioned (the reading position is then unchanged, or lost when the
  // stream failed to seek back: reading reports EndOfData until a seek works).
  bool SeekTrack(uint32_t track, int64_t targetNs);

  // Block: *block holds the next block of any track. EndOfData: the data ended
  // (a short read, or the end of the segment); a later call tries again from
  // the same place, unless the stream's known length has been reached: then
  // later calls report EndOfData at once until a seek. Error: the file is
  // corrupt (also an element header reaching past the element it lies in,
  // which no further data can mend) or the stream failed; every later call
  // fails too.
  ReadResult ReadBlock(KivPtr<WebMBlock>* block);

  // Frames of 0 bytes met so far. They hold nothing to decode: they are left
  // out of their block, and a block left with no frame is not delivered.
  uint32_t GetSkippedEmptyFrames() const;

 private:
  struct Impl;
  KivPtr<Impl> m_impl;  // the libwebm parser and everything met in the file
};
