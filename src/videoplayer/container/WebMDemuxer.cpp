#include "container/WebMDemuxer.h"

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

using webm::Action;
using webm::ElementMetadata;
using webm::Id;
using webm::Status;

// Our own stop codes (positive: never confused with libwebm's). A stop that
// is not an error leaves the parser resumable: libwebm calls the same
// callback method again on the next Feed.
constexpr int32_t kPausedAtBlock = 1;    // a complete block is ready
constexpr int32_t kPausedAtCluster = 2;  // open: the first cluster begins
constexpr int32_t kSegmentEnded = 3;     // the data of interest is over
constexpr int32_t kScanDone = 4;         // a side scan found what it wanted
constexpr int32_t kStreamFailed = 100;   // the stream reported an error
constexpr int32_t kRefused = 101;        // a value we will not accept
constexpr int32_t kNoMemory = 102;

// Elements libwebm buffers whole before we see them. A size above these caps
// is refused before anything is allocated for it. (BlockAdditional is not
// left to libwebm in the main parse: it is read into the block as its bytes
// arrive, see StreamReader::CaptureSkipped.)
constexpr uint64_t kMaxBufferedElement = 16u << 20;
constexpr uint64_t kMaxBlockAdditional = 64u << 20;
constexpr uint64_t kUnknownLength = ~uint64_t{0};
// A block's header: track number (1 to 8 bytes), timecode (2), flags (1).
// A block no larger than the longest header may hold no frame at all.
constexpr size_t kMaxBlockHeader = 11;
// Frame bytes are read in steps of at most this, so a lace that claims more
// than the file holds never allocates beyond what was actually read.
constexpr uint64_t kFrameReadStep = 1u << 20;
// Skips at least this long try a seek before reading through the bytes.
constexpr uint64_t kSeekSkipThreshold = 64u << 10;
constexpr uint64_t kMaxStreamPosition = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

bool IsBufferedElement(Id id, uint64_t* limit) {
  switch (id) {
    case Id::kBlockAdditional:
      *limit = kMaxBlockAdditional;
      return true;
    case Id::kDocType: case Id::kSeekId: case Id::kTitle: case Id::kMuxingApp: case Id::kWritingApp:
    case Id::kName: case Id::kLanguage: case Id::kCodecId: case Id::kCodecPrivate: case Id::kCodecName:
    case Id::kProjectionPrivate: case Id::kContentEncKeyId: case Id::kChapterStringUid: case Id::kChapString:
    case Id::kChapLanguage: case Id::kChapCountry: case Id::kTargetType: case Id::kTagName:
    case Id::kTagLanguage: case Id::kTagString: case Id::kTagBinary:
      *limit = kMaxBufferedElement;
      return true;
    default:
      return false;
  }
}

// The stream as libwebm's Reader. A short read latches the end of the data
// until ClearEnd, so one ReadBlock never waits on a stream that has nothing
// more to give; the bytes that did arrive are handed on, never dropped.
class StreamReader : public webm::Reader {
 public:
  explicit StreamReader(IKivStream* stream) : m_stream(stream) {}

  Status Read(std::size_t count, std::uint8_t* buffer, std::uint64_t* read) override {
    *read = 0;
    if (m_peekedBegin < m_peekedEnd) {
      // Bytes read ahead go first; the rest of the request comes from the
      // stream in the same call.
      const std::size_t n = std::min(count, m_peekedEnd - m_peekedBegin);
      std::memcpy(buffer, m_peeked + m_peekedBegin, n);
      Remember(buffer, n);
      m_peekedBegin += n;
      m_position += n;
      *read = n;
      if (n == count) return Status(Status::kOkCompleted);
      std::uint64_t more = 0;
      const Status status = Read(count - n, buffer + n, &more);
      *read = n + more;
      return status.code == Status::kEndOfFile ? Status(Status::kOkPartial) : status;
    }
    if (m_ended) return Status(Status::kEndOfFile);
    const int32_t want = static_cast<int32_t>(std::min<std::size_t>(count, kMaxStreamPosition));
    const int32_t got = m_stream->Read(buffer, want);
    if (got < 0 || got > want) return Status(kStreamFailed);
    Remember(buffer, static_cast<std::size_t>(got));
    m_position += static_cast<uint64_t>(got);
    *read = static_cast<uint64_t>(got);
    if (got < want) m_ended = true;
    if (got == 0) return Status(Status::kEndOfFile);
    return static_cast<std::size_t>(got) == count ? Status(Status::kOkCompleted) : Status(Status::kOkPartial);
  }

  Status Skip(std::uint64_t count, std::uint64_t* skipped) override {
    *skipped = 0;
    if (m_peekedBegin < m_peekedEnd) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_peekedEnd - m_peekedBegin));
      Remember(m_peeked + m_peekedBegin, n);
      m_peekedBegin += n;
      m_position += n;
      *skipped = n;
      return Status(n == count ? Status::kOkCompleted : Status::kOkPartial);
    }
    if (m_ended) return Status(Status::kEndOfFile);
    if (m_capture) return SkipIntoCapture(count, skipped);
    if (count >= kSeekSkipThreshold && m_position + count <= kMaxStreamPosition &&
        m_stream->Seek(static_cast<int32_t>(m_position + count), 0) >= 0) {
      m_position += count;
      m_recentFrom = m_position;
      *skipped = count;
      return Status(Status::kOkCompleted);
    }
    // A failed seek (for instance past the end) leaves the stream where it
    // was; reading through finds out how much is really there.
    std::uint8_t scratch[4096];
    const Status status = Read(static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch)), scratch, skipped);
    if (status.completed_ok() && *skipped < count) return Status(Status::kOkPartial);
    return status;
  }

  // The bytes libwebm has consumed; bytes read ahead (Peek) are not among
  // them until it takes them.
  std::uint64_t Position() const override { return m_position; }

  // The next `count` bytes (at most kMaxBlockHeader), read ahead of libwebm,
  // which still gets them; false while they have not all arrived (a later
  // call after a short read goes on where this one stopped).
  bool Peek(std::size_t count, const std::uint8_t** bytes) {
    if (m_peekedBegin > 0) {
      std::memmove(m_peeked, m_peeked + m_peekedBegin, m_peekedEnd - m_peekedBegin);
      m_peekedEnd -= m_peekedBegin;
      m_peekedBegin = 0;
    }
    count = std::min(count, sizeof m_peeked);
    while (m_peekedEnd < count) {
      if (m_ended) return false;
      const int32_t want = static_cast<int32_t>(count - m_peekedEnd);
      const int32_t got = m_stream->Read(m_peeked + m_peekedEnd, want);
      if (got < 0 || got > want) return false;
      m_peekedEnd += static_cast<std::size_t>(got);
      if (got < want) m_ended = true;
    }
    *bytes = m_peeked;
    return true;
  }

  // Also learns the stream's length where it tells one.
  void Start() {
    m_position = static_cast<uint64_t>(static_cast<int64_t>(m_stream->Tell()));
    m_recentFrom = m_position;
    const int32_t length = m_stream->GetSize();
    m_length = length >= 0 ? static_cast<uint64_t>(length) : kUnknownLength;
  }
  uint64_t Length() const { return m_length; }

  // The next `count` bytes libwebm skips are appended to `sink` as they are
  // read, so that an element's data costs memory only as it arrives, never
  // what its size claims. `sink` must live until the capture is over or
  // stopped.
  void CaptureSkipped(TrackedVector<unsigned char>* sink, uint64_t count) {
    m_capture = count ? sink : nullptr;
    m_captureLeft = count;
  }
  void StopCapture() { CaptureSkipped(nullptr, 0); }
  bool SeekTo(uint64_t position) {
    if (position > kMaxStreamPosition) return false;
    if (m_stream->Seek(static_cast<int32_t>(position), 0) < 0) return false;
    m_position = position;
    m_recentFrom = position;
    m_ended = false;
    m_peekedBegin = m_peekedEnd = 0;
    return true;
  }
  void ClearEnd() { m_ended = false; }

  // The byte libwebm consumed at `position`, if it is among the last
  // kRecentBytes it consumed (and was read, not skipped by a seek).
  bool ByteAt(uint64_t position, std::uint8_t* byte) const {
    if (position >= m_position || position < m_recentFrom || m_position - position > kRecentBytes) return false;
    *byte = m_recent[position % kRecentBytes];
    return true;
  }

 private:
  Status SkipIntoCapture(std::uint64_t count, std::uint64_t* skipped) {
    std::uint8_t scratch[4096];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({count, m_captureLeft, sizeof scratch}));
    const Status status = Read(want, scratch, skipped);
    // Appending grows the sink geometrically: linear in the bytes, also
    // for a stream that trickles. A failed growth throws into FeedSafely.
    m_capture->insert(m_capture->end(), scratch, scratch + *skipped);
    m_captureLeft -= *skipped;
    if (m_captureLeft == 0) m_capture = nullptr;
    if (status.completed_ok() && *skipped < count) return Status(Status::kOkPartial);
    return status;
  }

  // Enough for an element header: an ID (4 bytes at most) and a size (8).
  static constexpr std::size_t kRecentBytes = 16;
  void Remember(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t from = count > kRecentBytes ? count - kRecentBytes : 0;
    for (std::size_t i = from; i < count; ++i) m_recent[(m_position + i) % kRecentBytes] = bytes[i];
  }

  IKivStream* m_stream;
  uint64_t m_position = 0;
  uint64_t m_recentFrom = 0;  // m_recent holds no byte before this position
  std::uint8_t m_recent[kRecentBytes];
  uint64_t m_length = kUnknownLength;
  bool m_ended = false;
  TrackedVector<unsigned char>* m_capture = nullptr;
  uint64_t m_captureLeft = 0;
  std::uint8_t m_peeked[kMaxBlockHeader];
  std::size_t m_peekedBegin = 0;  // m_peeked[m_peekedBegin, m_peekedEnd) is read but not consumed
  std::size_t m_peekedEnd = 0;
};

struct TrackInfo {
  TrackInfo() : codecPrivate(TrackableContainer<unsigned char>("WebMDemuxer/codec private")) {}
  TrackRecord record;  // what the track list tells of it
  uint64_t number = 0;
  WebMDemuxer::TrackType type = WebMDemuxer::TrackType::Unknown;
  WebMDemuxer::Codec codec = WebMDemuxer::Codec::Unknown;
  bool encrypted = false;
  bool hasVideo = false;
  WebMDemuxer::VideoParams video{};
  bool hasAudio = false;
  WebMDemuxer::AudioParams audio{};
  TrackedVector<unsigned char> codecPrivate;
};

struct CueEntry {
  uint64_t time;     // in timecode units
  uint64_t track;    // track number
  uint64_t cluster;  // position relative to the segment's data
  uint32_t point;    // index of the cue point, to keep their grouping
};

struct ClusterEntry {
  uint64_t position;  // absolute
  uint64_t timecode;
};

// Where libwebm is in the nesting of elements, as far as the callbacks of
// one parse show it, so that a parse that stopped for more data is not
// resumed where libwebm cannot go on: an element header that reaches past
// the end of the element it lies in (libwebm asserts when fed again there;
// Debian builds it with assertions). The check needs no knowledge of
// libwebm's inner state: the header begins where the last element begun
// ends (after a leaf) or where its data begins (in a master element libwebm
// reads), and its first bytes tell its length.
class ElementNesting {
 public:
  // An element libwebm begins (after its header), with the action taken.
  void Begin(const ElementMetadata& metadata, Action action) {
    if (metadata.position == webm::kUnknownElementPosition || metadata.header_size == webm::kUnknownHeaderSize) {
      m_headerKnown = false;
      return;
    }
    const uint64_t data = metadata.position + metadata.header_size;
    const bool sized = metadata.size != webm::kUnknownElementSize;
    const uint64_t end = sized ? data + metadata.size : kUnknownLength;
    // Elements that ended before this one began are closed; so is an
    // unknown-sized one this one follows as a sibling (a cluster after a
    // cluster).
    while (m_depth > 0 && ((m_open[m_depth - 1].end != kUnknownLength && m_open[m_depth - 1].end <= metadata.position) ||
                           (m_open[m_depth - 1].end == kUnknownLength && m_open[m_depth - 1].id == metadata.id)))
      --m_depth;
    if (action == Action::kRead && IsMaster(metadata.id)) {
      if (m_depth == kMaxDepth) {  // deeper than WebM goes: nothing more is judged
        m_headerKnown = false;
        return;
      }
      m_open[m_depth++] = Open{metadata.id, end};
      m_nextHeader = data;
      m_headerKnown = true;
    } else {
      m_nextHeader = end;
      m_headerKnown = sized;
    }
  }

  // After a reposition (libwebm's DidSeek): only the segment stays open.
  void Reposition() {
    while (m_depth > 0 && m_open[m_depth - 1].id != Id::kSegment) --m_depth;
    m_headerKnown = false;
  }

  // True when the bytes libwebm has consumed (up to `reader`'s position)
  // begin an element header that cannot end inside the element it lies in.
  bool HeaderOverflows(const StreamReader& reader) const {
    const uint64_t position = reader.Position();
    if (!m_headerKnown || position <= m_nextHeader) return false;
    const Open* parent = nullptr;
    for (uint32_t i = m_depth; i-- > 0;) {
      if (m_open[i].end > m_nextHeader) {
        parent = &m_open[i];
        break;
      }
    }
    if (!parent || parent->end == kUnknownLength) return false;  // libwebm bounds nothing there
    std::uint8_t first;
    if (!reader.ByteAt(m_nextHeader, &first)) return false;
    const uint32_t idLength = VintLength(first);
    if (idLength == 0 || idLength > 4) return false;  // libwebm refuses the ID itself
    uint64_t headerLength = idLength + 1u;
    std::uint8_t sizeFirst;
    if (reader.ByteAt(m_nextHeader + idLength, &sizeFirst)) {
      const uint32_t sizeLength = VintLength(sizeFirst);
      if (sizeLength == 0) return false;  // refused as a size
      headerLength = idLength + sizeLength;
    }
    if (position >= m_nextHeader + headerLength) return false;  // whole: libwebm checks the element's size itself
    return m_nextHeader + headerLength > parent->end;
  }

 private:
  struct Open {
    Id id;
    uint64_t end;  // kUnknownLength for an unknown size
  };
  static constexpr uint32_t kMaxDepth = 16;

  // The elements libwebm reads as children; any other is read whole.
  static bool IsMaster(Id id) {
    switch (id) {
      case Id::kEbml: case Id::kSegment: case Id::kSeekHead: case Id::kSeek: case Id::kInfo: case Id::kCluster:
      case Id::kBlockGroup: case Id::kBlockAdditions: case Id::kBlockMore: case Id::kSlices: case Id::kTimeSlice:
      case Id::kTracks: case Id::kTrackEntry: case Id::kVideo: case Id::kColour: case Id::kMasteringMetadata:
      case Id::kProjection: case Id::kAudio: case Id::kContentEncodings: case Id::kContentEncoding:
      case Id::kContentEncryption: case Id::kContentEncAesSettings: case Id::kCues: case Id::kCuePoint:
      case Id::kCueTrackPositions: case Id::kChapters: case Id::kEditionEntry: case Id::kChapterAtom:
      case Id::kChapterDisplay: case Id::kTags: case Id::kTag: case Id::kTargets: case Id::kSimpleTag:
        return true;
      default:
        return false;
    }
  }
  // The length an EBML variable-size integer gives in its first byte; 0
  // for a first byte of 0.
  static uint32_t VintLength(std::uint8_t first) {
    for (uint32_t length = 1; length <= 8; ++length)
      if (first & (0x80u >> (length - 1))) return length;
    return 0;
  }

  Open m_open[kMaxDepth];
  uint32_t m_depth = 0;
  uint64_t m_nextHeader = 0;  // where the next element header begins
  bool m_headerKnown = false;
};

// Common refusals of every parse: the size caps of buffered elements, and
// for those libwebm buffers whole a size beyond the end of the stream (one
// beyond the end of a parent of known size libwebm refuses itself).
class GuardedCallback : public webm::Callback {
 public:
  Status OnElementBegin(const ElementMetadata& metadata, Action* action) override {
    *action = Action::kRead;
    uint64_t limit;
    if (IsBufferedElement(metadata.id, &limit) && metadata.size != webm::kUnknownElementSize) {
      if (metadata.size > limit) return Status(kRefused);
      if (metadata.id != Id::kBlockAdditional && !FitsInStream(metadata)) return Status(kRefused);
    }
    // Tags and chapters are of no use here; skipping them keeps their
    // strings out of memory. (Unknown-sized ones cannot be skipped.)
    if ((metadata.id == Id::kTags || metadata.id == Id::kChapters) && metadata.size != webm::kUnknownElementSize)
      *action = Action::kSkip;
    return Status(Status::kOkCompleted);
  }

  uint64_t streamLength = kUnknownLength;  // the stream's, once known

 private:
  bool FitsInStream(const ElementMetadata& metadata) const {
    if (streamLength == kUnknownLength || metadata.position == webm::kUnknownElementPosition ||
        metadata.header_size == webm::kUnknownHeaderSize)
      return true;
    // Positions are below 2^31 and buffered sizes below the caps: no overflow.
    return metadata.position + metadata.header_size + metadata.size <= streamLength;
  }
};

// Runs Feed, turning exceptions from libwebm's or our own allocations into a
// status: no exception leaves the demuxer.
Status FeedSafely(webm::WebmParser& parser, webm::Callback& callback, webm::Reader& reader) {
  try {
    return parser.Feed(&callback, &reader);
  } catch (const std::bad_alloc&) {
    return Status(kNoMemory);
  } catch (const std::exception&) {
    return Status(kRefused);
  }
}

// What may follow a parse that stopped for more data.
enum class Resume {
  Allowed,      // feed again: the data may still come
  AtStreamEnd,  // the stream has ended: nothing more can come; the data ends here
  Broken,       // an element there can never be completed: a read error
};

bool IsResumable(const Status& status) {
  return status.code == Status::kOkPartial || status.code == Status::kEndOfFile ||
         status.code == Status::kWouldBlock;
}

// LanguageBCP47, which libwebm does not know: its bytes are captured as
// libwebm skips them. Longer ones are no language tag.
constexpr Id kLanguageBcp47 = static_cast<Id>(0x22B59D);
constexpr uint64_t kMaxLanguageBcp47 = 64;

// The track list's record of `entry` (its index is set by the caller);
// `bcp47` is the entry's LanguageBCP47, empty when it had none.
void DescribeTrack(const webm::TrackEntry& entry, const TrackInfo& info, const TrackedVector<unsigned char>& bcp47,
                   TrackRecord* record) {
  switch (entry.track_type.value()) {
    case webm::TrackType::kVideo: record->kind = TrackKind::Video; break;
    case webm::TrackType::kAudio: record->kind = TrackKind::Audio; break;
    case webm::TrackType::kSubtitle: record->kind = TrackKind::Text; break;
    default: record->kind = TrackKind::Other; break;
  }
  record->number = info.number;
  record->codec.assign(entry.codec_id.value().begin(), entry.codec_id.value().end());
  if (!bcp47.empty())
    record->language.assign(bcp47.begin(), bcp47.end());
  else
    record->language.assign(entry.language.value().begin(), entry.language.value().end());
  // Strings may be padded with NULs to their element's size.
  for (TrackText* text : {&record->codec, &record->language}) text->resize(std::strlen(text->c_str()));
  record->name.assign(entry.name.value().begin(), entry.name.value().end());
  record->name.resize(std::strlen(record->name.c_str()));
  record->defaultDurationNs = entry.default_duration.value();
  if (info.type == WebMDemuxer::TrackType::Audio && info.hasAudio) {
    record->channels = info.audio.channels;
    const double rate = std::trunc(info.audio.rate);
    record->sampleRate = info.codec == WebMDemuxer::Codec::Opus ? 48000u
                         : rate >= 0 && rate <= 4294967295.0   ? static_cast<uint32_t>(rate)
                                                                : 0u;
  }
}

bool MapTrack(const webm::TrackEntry& entry, TrackInfo* info) {
  info->number = entry.track_number.value();
  const std::string& codec = entry.codec_id.value();
  if (codec == "V_VP8") info->codec = WebMDemuxer::Codec::VP8;
  else if (codec == "V_VP9") info->codec = WebMDemuxer::Codec::VP9;
  else if (codec == "V_AV1") info->codec = WebMDemuxer::Codec::AV1;
  else if (codec == "A_VORBIS") info->codec = WebMDemuxer::Codec::Vorbis;
  else if (codec == "A_OPUS") info->codec = WebMDemuxer::Codec::Opus;
  else if (codec == "S_TEXT/WEBVTT") info->codec = WebMDemuxer::Codec::WebVTT;
  else if (codec.rfind("D_WEBVTT/", 0) == 0) info->codec = WebMDemuxer::Codec::WebMWebVTT;
  else if (codec == "S_TEXT/UTF8") info->codec = WebMDemuxer::Codec::PlainText;
  else info->codec = WebMDemuxer::Codec::Unknown;
  const bool text = info->codec == WebMDemuxer::Codec::WebVTT || info->codec == WebMDemuxer::Codec::PlainText ||
                    info->codec == WebMDemuxer::Codec::WebMWebVTT;
  switch (entry.track_type.value()) {
    case webm::TrackType::kVideo: info->type = WebMDemuxer::TrackType::Video; break;
    case webm::TrackType::kAudio: info->type = WebMDemuxer::TrackType::Audio; break;
    case webm::TrackType::kSubtitle:
      info->type = text ? WebMDemuxer::TrackType::Text : WebMDemuxer::TrackType::Unknown;
      break;
    default: info->type = WebMDemuxer::TrackType::Unknown; break;
  }
  for (const auto& encoding : entry.content_encodings.value().encodings)
    if (encoding.value().type.value() == webm::ContentEncodingType::kEncryption) info->encrypted = true;
  if (entry.video.is_present()) {
    const webm::Video& video = entry.video.value();
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    if (video.pixel_width.value() > limit || video.pixel_height.value() > limit) return false;
    info->hasVideo = true;
    info->video.width = static_cast<uint32_t>(video.pixel_width.value());
    info->video.height = static_cast<uint32_t>(video.pixel_height.value());
    info->video.alphaMode = video.alpha_mode.value() != 0 ? 1u : 0u;
  }
  if (entry.audio.is_present()) {
    const webm::Audio& audio = entry.audio.value();
    info->hasAudio = true;
    info->audio.rate = audio.sampling_frequency.value();
    info->audio.channels = static_cast<uint32_t>(std::min<uint64_t>(audio.channels.value(), 0xffffffffu));
    // An absent BitDepth reads as 16, as the container layer always has.
    info->audio.depth = audio.bit_depth.is_present()
                            ? static_cast<uint32_t>(std::min<uint64_t>(audio.bit_depth.value(), 0xffffffffu))
                            : 16u;
  }
  // Track-level, but only audio tracks use them: kept with the audio
  // parameters, also for a track without an Audio element.
  const uint64_t maxNs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  info->audio.codecDelayNs = static_cast<int64_t>(std::min(entry.codec_delay.value(), maxNs));
  info->audio.seekPreRollNs = static_cast<int64_t>(std::min(entry.seek_pre_roll.value(), maxNs));
  const auto& priv = entry.codec_private.value();
  info->codecPrivate.assign(priv.begin(), priv.end());
  return true;
}

// An encrypted track's frames start with a signal byte, then for encrypted
// frames an 8-byte IV and, when partitioned, a count and 4-byte offsets. The
// frame proper follows; the module cannot decrypt, but it hands on the same
// bytes the container layer always has.
bool StripEncryptionHeaders(WebMBlock* block) {
  for (WebMBlock::Lace& lace : block->laces) {
    if (lace.size < 1) return false;
    const unsigned char signal = block->data[lace.offset];
    uint64_t header = 1;
    if (signal & 1) {
      header += 8;
      if (signal & 2) {
        if (lace.size < header + 1) return false;
        header += 1 + 4u * block->data[lace.offset + header];
      }
    }
    if (header > lace.size) return false;
    lace.offset += static_cast<uint32_t>(header);
    lace.size -= static_cast<uint32_t>(header);
  }
  return true;
}

}  // namespace

WebMBlock::WebMBlock()
    : data(TrackableContainer<unsigned char>("WebMBlock::data")),
      laces(TrackableContainer<Lace>("WebMBlock::laces")),
      additional(TrackableContainer<unsigned char>("WebMBlock::additional")) {}

bool WebMBlock::GetLace(int32_t index, const unsigned char** bytes, uint32_t* size) const {
  if (index < 0 || static_cast<size_t>(index) >= laces.size()) return false;
  const Lace& lace = laces[static_cast<size_t>(index)];
  *bytes = data.data() + lace.offset;
  *size = lace.size;
  return true;
}

// Everything met in the file, and the libwebm parser that meets it. Also the
// callback of the main parse: header elements while opening, then blocks.
struct WebMDemuxer::Impl : GuardedCallback {
  explicit Impl(IKivStream* stream)
      : stream(stream),
        reader(stream),
        tracks(TrackableContainer<TrackInfo>("WebMDemuxer::tracks")),
        cues(TrackableContainer<CueEntry>("WebMDemuxer::cues")),
        clusters(TrackableContainer<ClusterEntry>("WebMDemuxer::clusters")),
        additions(TrackableContainer<TrackedVector<unsigned char>>("WebMDemuxer::additions")),
        languageBcp47(TrackableContainer<unsigned char>("WebMDemuxer::languageBcp47")) {}

  // --- callback of the main parse ---
  Status OnElementBegin(const ElementMetadata& metadata, Action* action) override {
    const Status status = BeginElement(metadata, action);
    if (status.completed_ok()) nesting.Begin(metadata, *action);
    return status;
  }

  Status BeginElement(const ElementMetadata& metadata, Action* action) {
    if (!sawFirstElement) {
      sawFirstElement = true;
      if (metadata.id != Id::kEbml) return Status(kRefused);  // not EBML at all
    }
    if (metadata.id == Id::kTracks && metadata.size != webm::kUnknownElementSize &&
        metadata.position != webm::kUnknownElementPosition)
      tracksEnd = metadata.position + metadata.header_size + metadata.size;
    if (metadata.id == Id::kSegment) {
      if (!docTypeOk) return Status(kRefused);
      if (sawSegment) return Status(kSegmentEnded);  // the first segment is the file
    }
    // A new element: any capture before it is complete.
    reader.StopCapture();
    const Status status = GuardedCallback::OnElementBegin(metadata, action);
    if (!status.completed_ok() || *action != Action::kRead) return status;
    if ((metadata.id == Id::kSimpleBlock || metadata.id == Id::kBlock) && metadata.size <= kMaxBlockHeader) {
      // libwebm refuses a block without frame data as a broken file; it
      // holds nothing to decode, and the rest of the file plays.
      const std::uint8_t* body = nullptr;
      if (!reader.Peek(static_cast<size_t>(metadata.size), &body)) return Status(Status::kEndOfFile);  // called again
      if (IsEmptyBlock(body, static_cast<size_t>(metadata.size))) {
        ++skippedEmptyFrames;
        *action = Action::kSkip;
        return status;
      }
    }
    // Each BlockMore's data in order, matched to libwebm's BlockMore list
    // when the group ends (its ID may come after the data).
    if (metadata.id == Id::kBlockGroup) additions.clear();
    if (metadata.id == Id::kBlockMore)
      additions.emplace_back(TrackableContainer<unsigned char>("WebMBlock::additional"));
    if (metadata.id == Id::kBlockAdditional && !additions.empty() && metadata.size != webm::kUnknownElementSize) {
      *action = Action::kSkip;
      reader.CaptureSkipped(&additions.back(), metadata.size);
    }
    if (metadata.id == Id::kTrackEntry) languageBcp47.clear();
    if (metadata.id == kLanguageBcp47 && !opened && metadata.size <= kMaxLanguageBcp47) {
      languageBcp47.clear();
      *action = Action::kSkip;
      reader.CaptureSkipped(&languageBcp47, metadata.size);
    }
    return status;
  }

  Status OnEbml(const ElementMetadata&, const webm::Ebml& ebml) override {
    if (ebml.doc_type.value() != "webm") return Status(kRefused);
    docTypeOk = true;
    return Status(Status::kOkCompleted);
  }

  Status OnSegmentBegin(const ElementMetadata& metadata, Action* action) override {
    *action = Action::kRead;
    if (!docTypeOk) return Status(kRefused);
    sawSegment = true;
    if (metadata.position != webm::kUnknownElementPosition && metadata.header_size != webm::kUnknownHeaderSize)
      segmentData = metadata.position + metadata.header_size;
    return Status(Status::kOkCompleted);
  }

  Status OnSeek(const ElementMetadata&, const webm::Seek& seek) override {
    if (seek.id.value() == Id::kCues && !cuesSeekPosition) cuesSeekPosition = seek.position.value() + 1;
    return Status(Status::kOkCompleted);
  }

  Status OnInfo(const ElementMetadata&, const webm::Info& info) override {
    if (opened) return Status(Status::kOkCompleted);  // the scale of the blocks already read stands
    timecodeScale = info.timecode_scale.value();
    hasDuration = info.duration.is_present();
    duration = info.duration.value();
    return Status(Status::kOkCompleted);
  }

  Status OnTrackEntry(const ElementMetadata&, const webm::TrackEntry& entry) override {
    if (opened) return Status(Status::kOkCompleted);  // a second Tracks: the first one stands
    TrackInfo info;
    if (!MapTrack(entry, &info)) return Status(kRefused);
    DescribeTrack(entry, info, languageBcp47, &info.record);
    languageBcp47.clear();
    tracks.push_back(std::move(info));
    return Status(Status::kOkCompleted);
  }

  Status OnCuePoint(const ElementMetadata&, const webm::CuePoint& point) override {
    AddCuePoint(point);
    return Status(Status::kOkCompleted);
  }

  Status OnClusterBegin(const ElementMetadata& metadata, const webm::Cluster& cluster, Action* action) override {
    *action = Action::kRead;
    if (resumeAtCluster) {
      resumeAtCluster = false;
      return Status(Status::kOkCompleted);
    }
    clusterTimecode = cluster.timecode.value();
    if (metadata.position != webm::kUnknownElementPosition) NoteCluster(metadata.position, clusterTimecode);
    if (!opened) {
      resumeAtCluster = true;
      return Status(kPausedAtCluster);
    }
    return Status(Status::kOkCompleted);
  }

  Status OnSimpleBlockBegin(const ElementMetadata&, const webm::SimpleBlock& block, Action* action) override {
    const Status status = BeginBlock(block, action);
    if (status.ok() && *action == Action::kRead) pending->keyframe = block.is_key_frame;
    return status;
  }
  Status OnBlockBegin(const ElementMetadata&, const webm::Block& block, Action* action) override {
    return BeginBlock(block, action);
  }

  Status OnFrame(const webm::FrameMetadata& metadata, webm::Reader* frameReader, std::uint64_t* remaining) override {
    if (!pending) return Skip(frameReader, remaining);
    WebMBlock& block = *pending;
    if (!frameInProgress && metadata.size == 0) {
      ++skippedEmptyFrames;
      return Status(Status::kOkCompleted);
    }
    if (!frameInProgress) {
      // The lace sizes are libwebm's, checked against the block's size; our
      // own offsets are 32-bit, which bounds a block to 4 GiB.
      if (metadata.size > std::numeric_limits<uint32_t>::max() ||
          block.data.size() + metadata.size > std::numeric_limits<uint32_t>::max())
        return Status(kRefused);
      block.laces.push_back(
          WebMBlock::Lace{static_cast<uint32_t>(block.data.size()), static_cast<uint32_t>(metadata.size)});
      frameInProgress = true;
    }
    // A step is grown once and then filled over as many short reads as it
    // takes: growing and shrinking it around every read would clear the
    // whole step again each time, quadratic in the lace size for a stream
    // that trickles.
    while (*remaining > 0) {
      if (stepUnfilled == 0) {
        stepUnfilled = static_cast<size_t>(std::min(*remaining, kFrameReadStep));
        block.data.resize(block.data.size() + stepUnfilled);
      }
      std::uint64_t got = 0;
      const Status status =
          frameReader->Read(stepUnfilled, block.data.data() + block.data.size() - stepUnfilled, &got);
      stepUnfilled -= static_cast<size_t>(got);
      *remaining -= got;
      if (!status.ok()) return status;
    }
    frameInProgress = false;
    return Status(Status::kOkCompleted);
  }

  Status OnSimpleBlockEnd(const ElementMetadata&, const webm::SimpleBlock&) override { return FinishBlock(nullptr); }

  Status OnBlockGroupEnd(const ElementMetadata&, const webm::BlockGroup& group) override {
    return FinishBlock(&group);
  }

  Status OnSegmentEnd(const ElementMetadata&) override { return Status(kSegmentEnded); }

  // --- blocks ---
  // A header (track number, timecode, flags) and nothing after it.
  static bool IsEmptyBlock(const std::uint8_t* body, size_t size) {
    if (size == 0 || body[0] == 0) return false;  // no valid track number: libwebm's to refuse
    size_t trackLength = 1;
    while (!(body[0] & (0x80 >> (trackLength - 1)))) ++trackLength;
    return size == trackLength + 3;
  }

  Status BeginBlock(const webm::Block& header, Action* action) {
    *action = Action::kRead;
    uint32_t index;
    if (!TrackIndex(header.track_number, &index)) {
      *action = Action::kSkip;  // a block of no declared track
      return Status(Status::kOkCompleted);
    }
    if (clusterTimecode > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - 32768))
      return Status(kRefused);
    const int64_t timecode = static_cast<int64_t>(clusterTimecode) + header.timecode;
    if (timecode < 0 || static_cast<uint64_t>(timecode) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / timecodeScale)
      return Status(kRefused);
    pending.reset(KivNew(WebMBlock, "WebMDemuxer/block"));
    if (!pending) return Status(kNoMemory);
    pending->track = index;
    pending->timeNs = timecode * static_cast<int64_t>(timecodeScale);
    pending->laces.reserve(static_cast<size_t>(std::max(header.num_frames, 1)));
    frameInProgress = false;
    stepUnfilled = 0;
    return Status(Status::kOkCompleted);
  }

  Status FinishBlock(const webm::BlockGroup* group) {
    if (resumeAfterBlock) {
      resumeAfterBlock = false;
      return Status(Status::kOkCompleted);
    }
    if (!pending) return Status(Status::kOkCompleted);  // the block was skipped, or the group had none
    if (pending->laces.empty()) {
      // Only empty frames (counted in OnFrame): nothing to deliver.
      pending.reset();
      additions.clear();
      return Status(Status::kOkCompleted);
    }
    if (group) {
      pending->discardPaddingNs = group->discard_padding.value();
      pending->keyframe = group->references.empty();
      if (group->duration.is_present()) pending->durationNs = ToNs(group->duration.value());
    }
    if (group && group->additions.is_present()) {
      const auto& mores = group->additions.value().block_mores;
      for (size_t i = 0; i < mores.size() && i < additions.size(); ++i) {
        if (mores[i].value().id.value() != 1) continue;
        pending->additional.swap(additions[i]);
        pending->hasAdditional = true;
        break;
      }
    }
    additions.clear();
    if (tracks[pending->track].encrypted && !StripEncryptionHeaders(pending.get())) return Status(kRefused);
    ready = std::move(pending);
    resumeAfterBlock = true;
    return Status(kPausedAtBlock);
  }

  bool TrackIndex(uint64_t number, uint32_t* index) const {
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].number == number) {
        *index = static_cast<uint32_t>(i);
        return true;
      }
    }
    return false;
  }

  // --- cues and clusters ---
  void AddCuePoint(const webm::CuePoint& point) {
    const uint32_t index = cuePoints++;
    for (const auto& position : point.cue_track_positions) {
      cues.push_back(CueEntry{point.time.value(), position.value().track.value(),
                              position.value().cluster_position.value(), index});
    }
  }

  void NoteCluster(uint64_t position, uint64_t timecode) {
    auto at = std::lower_bound(clusters.begin(), clusters.end(), position,
                               [](const ClusterEntry& entry, uint64_t p) { return entry.position < p; });
    if (at != clusters.end() && at->position == position) return;
    clusters.insert(at, ClusterEntry{position, timecode});
  }

  // Drops what belonged to the old reading position after a reposition.
  void ForgetReadingState() {
    reader.StopCapture();
    additions.clear();
    pending.reset();
    ready.reset();
    frameInProgress = false;
    stepUnfilled = 0;
    resumeAfterBlock = false;
    resumeAtCluster = false;
  }

  bool SeekToPosition(uint64_t position) {
    if (!reader.SeekTo(position)) return false;
    parser.DidSeek();
    ForgetReadingState();
    nesting.Reposition();
    resume = Resume::Allowed;
    positionLost = false;
    return true;
  }

  // Whether libwebm may be fed again where a parse stopped for more data.
  // At the stream's end there is no more to give it; a header that overflows
  // its parent can never be completed.
  Resume JudgeStop() const {
    if (nesting.HeaderOverflows(reader)) return Resume::Broken;
    if (streamLength != kUnknownLength && reader.Position() >= streamLength) return Resume::AtStreamEnd;
    return Resume::Allowed;
  }

  class CueLoader;
  class ClusterScanner;

  void LoadCuesThroughSeekHead();
  void ScanClusters(int64_t targetNs);
  bool FindCueCluster(uint64_t trackNumber, int64_t targetNs, uint64_t* position) const;
  bool FindCluster(int64_t targetNs, uint64_t* position) const;

  int64_t ToNs(uint64_t timecode) const {
    if (timecode > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / timecodeScale)
      return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(timecode * timecodeScale);
  }

  IKivStream* stream;
  StreamReader reader;
  webm::WebmParser parser;
  ElementNesting nesting;  // of the main parse
  // Set where the main parse last stopped for more data; a reposition
  // allows feeding again.
  Resume resume = Resume::Allowed;

  bool sawFirstElement = false;
  bool docTypeOk = false;
  bool sawSegment = false;
  bool opened = false;
  bool failed = false;        // sticky: libwebm cannot go on after a parse error
  bool positionLost = false;  // the stream could not be put back; a seek mends it
  uint64_t segmentData = 0;   // absolute position of the segment's first child
  uint64_t cuesSeekPosition = 0;  // from the SeekHead, relative to segmentData, + 1; 0 for none
  bool cuesLoaded = false;
  uint64_t tracksEnd = 0;  // absolute end of the Tracks element, 0 while unknown
  uint64_t timecodeScale = 1000000;
  bool hasDuration = false;
  double duration = 0;
  TrackedVector<TrackInfo> tracks;
  TrackedVector<CueEntry> cues;
  uint32_t cuePoints = 0;
  TrackedVector<ClusterEntry> clusters;  // sorted by position
  bool clustersScannedToEnd = false;

  uint64_t clusterTimecode = 0;
  KivPtr<WebMBlock> pending;  // the block being read
  KivPtr<WebMBlock> ready;    // the block that paused the parse
  // The data of each BlockMore of the group being read, in order, read as it
  // arrives (StreamReader::CaptureSkipped).
  TrackedVector<TrackedVector<unsigned char>> additions;
  // The LanguageBCP47 of the track entry being read (captured as skipped).
  TrackedVector<unsigned char> languageBcp47;
  bool frameInProgress = false;
  // Bytes at the end of pending->data grown for the lace being read but not
  // read yet; never more than the lace still owes (at most kFrameReadStep).
  size_t stepUnfilled = 0;
  bool resumeAfterBlock = false;  // the paused FinishBlock will be called again
  bool resumeAtCluster = false;   // the paused OnClusterBegin will be called again
  uint32_t skippedEmptyFrames = 0;
};

// Side parse of the Cues element alone, wherever the SeekHead says it is.
class WebMDemuxer::Impl::CueLoader : public GuardedCallback {
 public:
  explicit CueLoader(Impl* demuxer) : m_demuxer(demuxer) { streamLength = demuxer->streamLength; }
  Status OnElementBegin(const ElementMetadata& metadata, Action* action) override {
    if (!m_inCues) {
      if (metadata.id != Id::kCues) return Status(kScanDone);  // the SeekHead was wrong
      m_inCues = true;
    } else if (metadata.id != Id::kCuePoint && metadata.id != Id::kCueTime && metadata.id != Id::kCueTrackPositions &&
               metadata.id != Id::kCueTrack && metadata.id != Id::kCueClusterPosition &&
               metadata.id != Id::kCueRelativePosition && metadata.id != Id::kCueDuration &&
               metadata.id != Id::kCueBlockNumber && metadata.id != Id::kVoid) {
      return Status(kScanDone);  // past the Cues
    }
    return GuardedCallback::OnElementBegin(metadata, action);
  }
  Status OnCuePoint(const ElementMetadata&, const webm::CuePoint& point) override {
    m_demuxer->AddCuePoint(point);
    return Status(Status::kOkCompleted);
  }

 private:
  Impl* m_demuxer;
  bool m_inCues = false;
};

// Side parse over clusters: notes each cluster's position and timecode and
// skips its blocks, until a cluster starts after the target.
class WebMDemuxer::Impl::ClusterScanner : public GuardedCallback {
 public:
  ClusterScanner(Impl* demuxer, int64_t targetNs) : m_demuxer(demuxer), m_targetNs(targetNs) {
    streamLength = demuxer->streamLength;
  }
  Status OnClusterBegin(const ElementMetadata& metadata, const webm::Cluster& cluster, Action* action) override {
    *action = Action::kRead;
    if (metadata.position == webm::kUnknownElementPosition) return Status(kScanDone);
    m_demuxer->NoteCluster(metadata.position, cluster.timecode.value());
    if (m_demuxer->ToNs(cluster.timecode.value()) > m_targetNs) return Status(kScanDone);
    return Status(Status::kOkCompleted);
  }
  Status OnSimpleBlockBegin(const ElementMetadata&, const webm::SimpleBlock&, Action* action) override {
    *action = Action::kSkip;
    return Status(Status::kOkCompleted);
  }
  Status OnBlockGroupBegin(const ElementMetadata&, Action* action) override {
    *action = Action::kSkip;
    return Status(Status::kOkCompleted);
  }
  Status OnSegmentEnd(const ElementMetadata&) override { return Status(kSegmentEnded); }

 private:
  Impl* m_demuxer;
  int64_t m_targetNs;
};

void WebMDemuxer::Impl::LoadCuesThroughSeekHead() {
  if (cuesLoaded) return;
  cuesLoaded = true;  // one try: a missing or broken Cues element stays so
  if (!cues.empty() || cuesSeekPosition == 0) return;
  const uint64_t back = reader.Position();
  StreamReader side(stream);
  if (side.SeekTo(segmentData + cuesSeekPosition - 1)) {
    webm::WebmParser cueParser;
    cueParser.DidSeek();
    CueLoader loader(this);
    FeedSafely(cueParser, loader, side);
  }
  // Come back, so that reading goes on where it was if the seek cannot use
  // the cues after all.
  if (!reader.SeekTo(back)) positionLost = true;
}

void WebMDemuxer::Impl::ScanClusters(int64_t targetNs) {
  if (clusters.empty() || clustersScannedToEnd) return;
  if (ToNs(clusters.back().timecode) > targetNs) return;  // the clusters met so far reach past the target
  const uint64_t back = reader.Position();
  StreamReader side(stream);
  if (side.SeekTo(clusters.back().position)) {
    webm::WebmParser scanParser;
    scanParser.DidSeek();
    ClusterScanner scanner(this, targetNs);
    const Status status = FeedSafely(scanParser, scanner, side);
    if (status.code != kScanDone) clustersScannedToEnd = true;  // end of data, segment or a broken cluster
  }
  if (!reader.SeekTo(back)) positionLost = true;
}

bool WebMDemuxer::Impl::FindCueCluster(uint64_t trackNumber, int64_t targetNs, uint64_t* position) const {
  // The last cue point at or before the target, or the first one.
  bool found = false;
  uint32_t chosen = 0;
  for (const CueEntry& entry : cues) {
    if (found && entry.point == chosen) continue;
    if (!found || ToNs(entry.time) <= targetNs) {
      found = true;
      chosen = entry.point;
    } else {
      break;
    }
  }
  if (!found) return false;
  for (const CueEntry& entry : cues) {
    if (entry.point == chosen && entry.track == trackNumber) {
      *position = segmentData + entry.cluster;
      return true;
    }
  }
  return false;
}

bool WebMDemuxer::Impl::FindCluster(int64_t targetNs, uint64_t* position) const {
  if (clusters.empty()) return false;
  *position = clusters.front().position;
  for (const ClusterEntry& entry : clusters) {
    if (ToNs(entry.timecode) > targetNs) break;
    *position = entry.position;
  }
  return true;
}

WebMDemuxer::WebMDemuxer(IKivStream* stream) : m_impl(KivNew(Impl, "WebMDemuxer::m_impl", stream)) {}

WebMDemuxer::~WebMDemuxer() = default;

bool WebMDemuxer::Open() {
  if (!m_impl || m_impl->opened || m_impl->failed) return false;
  Impl& d = *m_impl;
  d.reader.Start();
  d.streamLength = d.reader.Length();
  const Status status = FeedSafely(d.parser, d, d.reader);
  if (IsResumable(status)) d.resume = d.JudgeStop();
  // Without a cluster the data must at least hold the whole track list: a
  // track entry cut short is an unreadable header, not a track.
  const bool reachedEnd = (status.completed_ok() || status.code == kSegmentEnded || IsResumable(status)) &&
                          d.tracksEnd != 0 && d.reader.Position() >= d.tracksEnd;
  if ((status.code != kPausedAtCluster && !reachedEnd) || !d.docTypeOk || !d.sawSegment || d.tracks.empty() ||
      d.timecodeScale == 0) {
    d.failed = true;
    return false;
  }
  d.opened = true;
  return true;
}

bool WebMDemuxer::GetDuration(int64_t* ns) const {
  const Impl& d = *m_impl;
  if (!d.opened || !d.hasDuration) return false;
  const double value = d.duration * static_cast<double>(d.timecodeScale);
  if (!(value >= 0) || value >= 9.2e18) return false;  // NaN, negative, or beyond int64
  *ns = static_cast<int64_t>(value);
  return true;
}

uint32_t WebMDemuxer::GetTrackCount() const {
  return m_impl && m_impl->opened ? static_cast<uint32_t>(m_impl->tracks.size()) : 0;
}

WebMDemuxer::TrackType WebMDemuxer::GetTrackType(uint32_t track) const {
  return track < GetTrackCount() ? m_impl->tracks[track].type : TrackType::Unknown;
}

const TrackRecord* WebMDemuxer::GetTrackRecord(uint32_t track) const {
  return track < GetTrackCount() ? &m_impl->tracks[track].record : nullptr;
}

WebMDemuxer::Codec WebMDemuxer::GetTrackCodec(uint32_t track) const {
  return track < GetTrackCount() ? m_impl->tracks[track].codec : Codec::Unknown;
}

bool WebMDemuxer::GetVideoParams(uint32_t track, VideoParams* params) const {
  if (track >= GetTrackCount() || m_impl->tracks[track].type != TrackType::Video) return false;
  *params = m_impl->tracks[track].video;  // zeros when the track has no Video element
  return true;
}

bool WebMDemuxer::GetAudioParams(uint32_t track, AudioParams* params) const {
  if (track >= GetTrackCount() || m_impl->tracks[track].type != TrackType::Audio) return false;
  const TrackInfo& info = m_impl->tracks[track];
  // Without an Audio element the defaults hold: 8 kHz, one channel, 16 bits.
  *params = info.hasAudio ? info.audio : AudioParams{8000.0, 1, 16, info.audio.codecDelayNs, info.audio.seekPreRollNs};
  return true;
}

namespace {

// Splits a Vorbis CodecPrivate: a count byte (items - 1), Xiph-laced sizes of
// all items but the last, then the items. False when the sizes overrun.
bool SplitXiph(const TrackedVector<unsigned char>& bytes, uint32_t* count, size_t offsets[3], size_t sizes[3]) {
  if (bytes.empty()) return false;
  const uint32_t items = bytes[0] + 1u;
  if (items > 3) return false;
  size_t at = 1;
  size_t total = 0;
  for (uint32_t i = 0; i + 1 < items; ++i) {
    size_t size = 0;
    for (;;) {
      if (at >= bytes.size()) return false;
      const unsigned char b = bytes[at++];
      size += b;
      if (b != 255) break;
    }
    sizes[i] = size;
    total += size;
    if (total > bytes.size()) return false;
  }
  if (total > bytes.size() - at) return false;
  sizes[items - 1] = bytes.size() - at - total;
  for (uint32_t i = 0; i < items; ++i) {
    offsets[i] = at;
    at += sizes[i];
  }
  *count = items;
  return true;
}

}  // namespace

bool WebMDemuxer::GetCodecDataCount(uint32_t track, uint32_t* count) const {
  if (track >= GetTrackCount()) return false;
  const TrackInfo& info = m_impl->tracks[track];
  if (info.codec == Codec::Opus || info.codec == Codec::AV1) {
    *count = 1;
    return true;
  }
  if (info.codec != Codec::Vorbis) return false;
  size_t offsets[3], sizes[3];
  return SplitXiph(info.codecPrivate, count, offsets, sizes);
}

bool WebMDemuxer::GetCodecData(uint32_t track, uint32_t item, const unsigned char** data, size_t* size) const {
  if (track >= GetTrackCount()) return false;
  const TrackInfo& info = m_impl->tracks[track];
  if (info.codec == Codec::Opus || info.codec == Codec::AV1) {
    if (item != 0) return false;
    *data = info.codecPrivate.data();
    *size = info.codecPrivate.size();
    return true;
  }
  if (info.codec != Codec::Vorbis) return false;
  uint32_t count;
  size_t offsets[3], sizes[3];
  if (!SplitXiph(info.codecPrivate, &count, offsets, sizes) || item >= count) return false;
  *data = info.codecPrivate.data() + offsets[item];
  *size = sizes[item];
  return true;
}

bool WebMDemuxer::SeekTrack(uint32_t track, int64_t targetNs) {
  if (track >= GetTrackCount() || m_impl->failed) return false;
  Impl& d = *m_impl;
  uint64_t position;
  d.LoadCuesThroughSeekHead();
  if (d.FindCueCluster(d.tracks[track].number, targetNs, &position) && d.SeekToPosition(position)) return true;
  // No cue point for the track: go by the clusters instead.
  d.ScanClusters(targetNs);
  return d.FindCluster(targetNs, &position) && d.SeekToPosition(position);
}

uint32_t WebMDemuxer::GetSkippedEmptyFrames() const { return m_impl ? m_impl->skippedEmptyFrames : 0; }

WebMDemuxer::ReadResult WebMDemuxer::ReadBlock(KivPtr<WebMBlock>* block) {
  if (!m_impl || !m_impl->opened || m_impl->failed) return ReadResult::Error;
  Impl& d = *m_impl;
  if (d.positionLost || d.resume == Resume::AtStreamEnd) return ReadResult::EndOfData;
  if (d.resume == Resume::Allowed) {
    d.reader.ClearEnd();
    const Status status = FeedSafely(d.parser, d, d.reader);
    if (status.code == kPausedAtBlock && d.ready) {
      *block = std::move(d.ready);
      return ReadResult::Block;
    }
    if (status.completed_ok() || status.code == kSegmentEnded) return ReadResult::EndOfData;
    if (IsResumable(status)) {
      d.resume = d.JudgeStop();
      if (d.resume != Resume::Broken) return ReadResult::EndOfData;
    }
  }
  d.failed = true;
  d.ForgetReadingState();
  return ReadResult::Error;
}
