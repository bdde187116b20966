// OpusHead: the Opus identification header a WebM track carries as its
// CodecPrivate, read into the values a multistream decoder is made from.
#pragma once

#include <cstdint>

struct OpusHead {
  static constexpr uint32_t kMaxChannels = 8;  // mapping families 0 and 1

  uint32_t channels = 0;
  uint32_t preSkip = 0;     // samples at 48 kHz dropped at the start of the stream
  int32_t outputGain = 0;   // Q7.8 dB
  uint32_t family = 0;      // channel mapping family: 0 or 1
  uint32_t streams = 0;
  uint32_t coupledStreams = 0;
  // Decoded channel of each output channel, in the header's order; 255 is
  // a silent channel.
  unsigned char mapping[kMaxChannels] = {};

  // False for a header that is too short, of another magic or an
  // incompatible version, with no channels or more than 8, of a mapping
  // family other than 0 and 1, or whose stream counts and mapping table
  // do not fit together. `head` is left in an unspecified state then.
  static bool Parse(const unsigned char* data, uint32_t size, OpusHead* head);
};
