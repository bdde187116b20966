// How the records the tests compare show in gtest's failure messages: their
// fields by name, never the raw bytes gtest prints for a type it does not
// know. Found by argument-dependent lookup, so each overload lives in its
// type's namespace; including this header is all a test needs.
#pragma once

#include <cstdint>
#include <ostream>

#include "container/WebMDemuxer.h"
#include "media/IEncodedFrame.h"
#include "media/Metadata.h"
#include "queue/FramePoolTraits.h"

// Turns codecs, metadata, frames, blocks and pool keys into one line of text each, written
// straight to the stream the caller passes. The printers keep no state and take no ownership, so
// they can run in any order. Printers of larger records reuse the codec helpers, which keeps codec
// names the same everywhere. The two that can meet a flush marker test for it first and return
// early with a shorter text.
inline const char* CodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::None: return "none";
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::VP9: return "VP9";
    // An unlisted value still yields a valid string to stream. A codec cast from 7 prints as "?
    // (7)" on its own, but only as "?" inside VideoMetadata, which leaves the number out.
    default: return "?";
  }
}

inline void PrintTo(VideoCodec codec, std::ostream* os) {
  *os << CodecName(codec) << " (" << static_cast<int32_t>(codec) << ")";
}

inline void PrintTo(AudioCodec codec, std::ostream* os) {
  *os << (codec == AudioCodec::None ? "none" : codec == AudioCodec::Vorbis ? "Vorbis" : "?") << " ("
      << static_cast<int32_t>(codec) << ")";
}

inline void PrintTo(const VideoMetadata& m, std::ostream* os) {
  *os << "{video " << CodecName(m.codec) << " " << m.width << "x" << m.height << (m.hasAlpha ? " alpha" : "") << "}";
}

inline void PrintTo(const AudioMetadata& m, std::ostream* os) {
  *os << "{audio ";
  // Called by hand so that the codec shows both name and number, in the middle of the same line.
  PrintTo(m.codec, os);
  *os << ", " << m.channels << " ch, " << m.sampleRate << " Hz, " << m.bitsPerSample << " bits, codec data";
  // Sizes only: entries of 30 and 60 bytes give "codec data 30 60 bytes", and an empty list gives
  // "codec data bytes".
  for (const CodecInitializationData& d : m.codecData) *os << " " << d.size;
  *os << " bytes}";
}

// Both counts must be zero for the marker note. The sample rate is not printed, so frames that
// differ only in rate look alike.
inline void PrintTo(const PcmFrame& f, std::ostream* os) {
  *os << "{PCM at " << f.timestamp << " ns, " << f.channels << " ch x " << f.sampleCount << " samples"
      << (f.channels == 0 && f.sampleCount == 0 ? " (start marker)" : "") << "}";
}

inline void PrintTo(const VideoFrame& f, std::ostream* os) {
  *os << "{BGRA " << f.width << "x" << f.height << " at " << f.timestamp << " ns, average RGBA " << f.averageColour[0]
      << " " << f.averageColour[1] << " " << f.averageColour[2] << " " << f.averageColour[3] << "}";
}

inline void PrintTo(const VpxYuvFrame& f, std::ostream* os) {
  if (f.IsFlushMarker()) {
    *os << "{YUV flush marker}";
    return;
  }
  *os << "{YUV " << f.width << "x" << f.height << " at " << f.timestamp << " ns, chroma shift " << f.chromaShift
      << "," << f.chromaShiftY << (f.a ? ", alpha" : "") << "}";
}

inline void PrintTo(const WebMBlock& b, std::ostream* os) {
  *os << "{block of track " << b.track << " at " << b.timeNs << " ns, laces";
  for (const WebMBlock::Lace& lace : b.laces) *os << " " << lace.size;
  *os << " bytes";
  // The flag decides, not the size: an addition that is present but empty shows as "0 bytes
  // additional".
  if (b.hasAdditional) *os << ", " << b.additional.size() << " bytes additional";
  *os << "}";
}

inline void PrintTo(const IEncodedFrame& f, std::ostream* os) {
  // The interface's getters are not const; printing only reads.
  IEncodedFrame& frame = const_cast<IEncodedFrame&>(f);
  // A marker keeps its timestamp in the text, while its lace count and preroll mark are left out.
  if (frame.IsFlushMarker()) {
    *os << "{flush marker at " << frame.GetTimestamp() << " ns}";
    return;
  }
  *os << "{encoded frame at " << frame.GetTimestamp() << " ns, " << frame.GetFrameCount() << " laces"
      << (frame.IsPreroll() ? ", preroll" : "") << "}";
}

inline void PrintTo(const PcmFramePoolTraits::Key& k, std::ostream* os) {
  *os << "{" << k.channels << " ch x " << k.sampleCount << " samples}";
}

inline void PrintTo(const VideoFramePoolTraits::Key& k, std::ostream* os) { *os << "{" << k.width << "x" << k.height << "}"; }

inline void PrintTo(const YuvFramePoolTraits::Key& k, std::ostream* os) {
  *os << "{" << k.width << "x" << k.height << ", chroma shift " << k.chromaShift << "," << k.chromaShiftY
      << (k.hasAlpha ? ", alpha" : "") << "}";
}
