// Small WebM files made in memory, for the cases no encoder writes: empty
// frames, sizes that claim more than the file holds. One VP8 video track
// (number 1, 64x48), timecode scale 1 ms, and whatever cluster children the
// test gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vptest {
namespace webm_builder {

using Bytes = std::vector<unsigned char>;

constexpr uint64_t kUnknownSize = ~uint64_t{0};

inline void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

inline Bytes Id(uint32_t id) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0 || !out.empty()) out.push_back(static_cast<unsigned char>(id >> shift));
  return out;
}

// An 8-byte size field, so that any size (and unknown) fits.
inline Bytes Size(uint64_t size) {
  if (size == kUnknownSize) return {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes out = {0x01};
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(size >> shift));
  return out;
}

// An element whose header declares `declared` (by default the body's size).
inline Bytes Element(uint32_t id, const Bytes& body, uint64_t declared) {
  Bytes out = Id(id);
  Append(&out, Size(declared));
  Append(&out, body);
  return out;
}
inline Bytes Element(uint32_t id, const Bytes& body) { return Element(id, body, body.size()); }

inline Bytes Uint(uint32_t id, uint64_t value) {
  Bytes body;
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<unsigned char>(value >> shift));
  return Element(id, body);
}

inline Bytes String(uint32_t id, const std::string& text) { return Element(id, Bytes(text.begin(), text.end())); }

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(&out, part);
  return out;
}

// The block header: track 1, a timecode relative to the cluster, flags.
inline Bytes BlockBody(int16_t timecode, unsigned char flags, const Bytes& frame) {
  Bytes out = {0x81, static_cast<unsigned char>(static_cast<uint16_t>(timecode) >> 8),
               static_cast<unsigned char>(timecode & 0xff), flags};
  Append(&out, frame);
  return out;
}

inline Bytes SimpleBlock(int16_t timecode, const Bytes& frame) {
  return Element(0xA3, BlockBody(timecode, 0x80, frame));
}

// A BlockGroup with a BlockAdditions element holding `additions` (BlockMore
// elements, see BlockMore).
inline Bytes BlockGroup(int16_t timecode, const Bytes& frame, const Bytes& additions) {
  return Element(0xA0, Concat({Element(0xA1, BlockBody(timecode, 0x00, frame)), Element(0x75A1, additions)}));
}

// BlockMore with ID 1 and data whose element declares `declared` bytes.
inline Bytes BlockMore(const Bytes& data, uint64_t declared) {
  return Element(0xA6, Concat({Uint(0xEE, 1), Element(0xA5, data, declared)}));
}

inline Bytes Cluster(uint64_t timecode, const Bytes& children, uint64_t declared) {
  return Element(0x1F43B675, Concat({Uint(0xE7, timecode), children}), declared);
}
inline Bytes Cluster(uint64_t timecode, const Bytes& children) {
  return Cluster(timecode, children, Uint(0xE7, timecode).size() + children.size());
}

// The Tracks element of the one video track; `more` is appended to the track
// entry, and both the entry and Tracks declare `extra` bytes beyond their
// bodies.
inline Bytes Tracks(const Bytes& more = {}, uint64_t extra = 0) {
  const Bytes video = Element(0xE0, Concat({Uint(0xB0, 64), Uint(0xBA, 48)}));
  const Bytes body = Concat({Uint(0xD7, 1), Uint(0x73C5, 1), Uint(0x83, 1), String(0x86, "V_VP8"), video, more});
  const Bytes entry = Element(0xAE, body, body.size() + extra);
  return Element(0x1654AE6B, entry, entry.size() + extra);
}

// EBML header, then a Segment of unknown size with Info, Tracks and the
// clusters.
inline Bytes File(const Bytes& clusters, const Bytes& tracks = Tracks()) {
  const Bytes ebml = Element(0x1A45DFA3, Concat({Uint(0x4286, 1), Uint(0x42F7, 1), Uint(0x42F2, 4),
                                                 Uint(0x42F3, 8), String(0x4282, "webm"), Uint(0x4287, 4),
                                                 Uint(0x4285, 2)}));
  const Bytes info = Element(0x1549A966, Uint(0x2AD7B1, 1000000));
  return Concat({ebml, Element(0x18538067, Concat({info, tracks, clusters}), kUnknownSize)});
}

}  // namespace webm_builder
}  // namespace vptest
