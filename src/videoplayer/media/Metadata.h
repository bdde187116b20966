// Stream metadata records and decoded-frame records.
//
// All times are signed 64-bit nanoseconds of media time.
#pragma once

#include <cstddef>
#include <cstdint>

enum class VideoCodec : int32_t { None = 0, VP8 = 1, VP9 = 2, AV1 = 3 };
enum class AudioCodec : int32_t { None = 0, Vorbis = 1, Opus = 2 };
// Opus is always decoded at this rate, whatever the container says.
constexpr uint32_t kOpusSampleRate = 48000;

enum class ParserError : int32_t {
  None = 0,
  MetadataUnreadable = 1,  // the demuxer could not be opened on the stream
  StreamCorrupt = 2,       // reading a block failed after the metadata
};

// Bit set given to the parser factory.
enum ParserStreams : uint32_t {
  ParserStreams_Audio = 1,
  ParserStreams_Video = 2,
};

// One owned codec initialisation block (a tracked buffer).
class CodecInitializationData {
 public:
  CodecInitializationData() = default;
  ~CodecInitializationData();
  // Deep copy into a new tracked block. When that block cannot be had the
  // entry is left empty (data none, size 0) rather than claiming bytes it
  // does not hold.
  CodecInitializationData(const CodecInitializationData& other);
  CodecInitializationData& operator=(const CodecInitializationData& other);

  // Replaces the contents with a copy of `bytes`; false when out of memory.
  bool Assign(const void* bytes, uint32_t count);
  void Clear();

  unsigned char* data = nullptr;
  uint32_t size = 0;
};

struct VideoMetadata {
  VideoCodec codec = VideoCodec::None;
  uint32_t width = 0;   // coded picture width in pixels
  uint32_t height = 0;  // coded picture height in pixels
  bool hasAlpha = false;  // alpha pictures ride in BlockAdditional ID 1
  // For AV1: the track's CodecPrivate (the av1C record, then the sequence
  // header OBU it carries). Empty for VP8 and VP9.
  CodecInitializationData codecPrivate;
};

struct AudioMetadata {
  static constexpr int kCodecDataCount = 3;
  AudioCodec codec = AudioCodec::None;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  uint32_t sampleRate = 0;  // Hz, the container's frequency truncated
  // For Vorbis: identification, comment and setup headers. For Opus: the
  // OpusHead in entry 0.
  CodecInitializationData codecData[kCodecDataCount];
  // The track's CodecDelay: its block times lie this much after the first
  // decoded sample of each block. 0 when the track declares none.
  int64_t codecDelayNs = 0;
  // The track's SeekPreRoll: decoding must start this long before a seek
  // target for the output to be right at the target. 0 when declared none.
  int64_t seekPreRollNs = 0;
};

// The formats decoded audio may have: those of real files. A decoder refuses
// a stream outside them with its audio error, so that no sink, resampler or
// gap filling works at a rate no file has (a damaged header that says
// 4294967295 Hz). Channels: as many as Vorbis can code; more than eight play
// as silence of their length (no device takes them, no downmix names them).
constexpr uint32_t kMinPcmRate = 1000;
constexpr uint32_t kMaxPcmRate = 384000;
constexpr uint32_t kMaxPcmChannels = 255;
inline bool IsPlayablePcmFormat(uint64_t channels, uint64_t rate) {
  return channels >= 1 && channels <= kMaxPcmChannels && rate >= kMinPcmRate && rate <= kMaxPcmRate;
}

// Media times are nanoseconds in int64_t; a sum of a time and a span that
// would pass the end of that range stops at its end (files near it are
// damaged, and a wrapped time would run backwards).
inline int64_t AddMediaTime(int64_t time, int64_t span) {
  int64_t sum;
  if (!__builtin_add_overflow(time, span, &sum)) return sum;
  return span > 0 ? INT64_MAX : INT64_MIN;
}

// One run of decoded audio: the record and its samples are one tracked block
// (tag "PcmFrame"). sampleCount 0 with channels 0 is a start marker: its
// timestamp is the media time at which the samples that follow begin.
// channels and sampleRate are the stream's as the decoder found them, which
// may differ from what the container declared: sinks play what frames carry.
// The time of a start marker whose run has no sample at all: a seek that no
// sound follows (past the end of the sound, or into a stretch without any).
constexpr int64_t kSilentRunStartNs = INT64_MIN;

struct PcmFrame {
  int64_t timestamp;
  uint32_t sampleCount;  // per channel
  uint32_t channels;
  uint32_t sampleRate;  // Hz; a start marker carries the stream's too
  // Interleaved: sample i of channel c at i * channels + c. Up to eight
  // channels in the order WAVE devices play: FL FR FC LFE, then the rear
  // (BL BR, or BC for one) and the side pair (SL SR); three channels are
  // FL FR FC, four FL FR BL BR, five FL FR FC BL BR.
  int16_t* samples;
  // A start marker (sampleCount 0): the seek whose run it opens, from the
  // seek's flush marker (0: the stream's start). Sinks told of a seek play
  // nothing from before its marker.
  uint64_t seekGeneration;
};

// One BGRA8 picture ready for upload: record and pixels in one tracked block
// (tag "VideoFrame"). Rows top to bottom, pitch width * 4, bytes B, G, R, A.
struct VideoFrame {
  uint32_t width;
  uint32_t height;
  int64_t timestamp;
  unsigned char* pixels;
  float averageColour[4];  // means of R, G, B, A, each in 0..1
};

// One decoded planar 8-bit picture: a record (tag "VpxDecoder::YuvFrame")
// with planes Y, U, V, A that are either stored in the record's own block,
// packed one after another with a pitch of their width, or borrowed: they
// lie in buffers the decoder lent to libvpx, with libvpx's pitches, and the
// record holds those buffers (`held`) until it goes back to its maker, which
// lets go of them then. Known inside the decoder as VpxDecoder::YuvFrame.
//
// Chroma planes hold ChromaHeight() rows of ChromaWidth() samples; Y and A
// hold height rows of width samples. A record with width 0 is a flush
// marker: no planes, y = u = v just past the record, and its timestamp
// holds the seek generation it carries (IEncodedFrame).
struct VpxYuvFrame {
  unsigned char* y;
  unsigned char* u;  // Cb
  unsigned char* v;  // Cr
  unsigned char* a;  // nullptr when the stream has no alpha
  uint32_t width;
  uint32_t height;
  int64_t timestamp;
  uint32_t chromaShift;   // horizontal: 0 full resolution, 1 halved
  uint32_t chromaShiftY;  // vertical: 0 full resolution, 1 halved
  // Bytes from one row to the next in each plane.
  uint32_t yPitch;
  uint32_t uPitch;
  uint32_t vPitch;
  uint32_t aPitch;
  // Which planes the record's block stores (the rest are borrowed), fixed
  // when the record is made.
  bool ownsYuv;
  bool ownsAlpha;
  // The maker's buffers the borrowed planes lie in (picture, alpha), or
  // nullptr; released by the maker when the record comes back.
  void* held[2];

  // Stored chroma size, rounded up: an odd last column or row keeps its own
  // chroma sample, so luma position x always reads chroma x >> shift.
  // Computed without the sum that would wrap for the largest sizes.
  static uint32_t ChromaExtent(uint32_t luma, uint32_t shift) {
    return (luma >> shift) + ((luma & ((1u << shift) - 1)) != 0 ? 1u : 0u);
  }
  uint32_t ChromaWidth() const { return ChromaExtent(width, chromaShift); }
  uint32_t ChromaHeight() const { return ChromaExtent(height, chromaShiftY); }
  bool IsFlushMarker() const { return width == 0; }
};
