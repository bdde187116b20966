#include "decode/OpusHead.h"

#include <cstring>

namespace {

constexpr uint32_t kFixedSize = 19;  // up to and including the mapping family

uint32_t ReadLe16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

}  // namespace

bool OpusHead::Parse(const unsigned char* data, uint32_t size, OpusHead* head) {
  if (!data || size < kFixedSize || std::memcmp(data, "OpusHead", 8) != 0) return false;
  // The major version lives in the high nibble; minor versions stay readable.
  if ((data[8] & 0xf0) != 0) return false;
  head->channels = data[9];
  head->preSkip = ReadLe16(data + 10);
  head->outputGain = static_cast<int16_t>(ReadLe16(data + 16));
  head->family = data[18];
  if (head->channels == 0 || head->channels > kMaxChannels) return false;
  if (head->family == 0) {
    // Mono or stereo in one stream, in the usual order.
    if (head->channels > 2) return false;
    head->streams = 1;
    head->coupledStreams = head->channels - 1;
    for (uint32_t c = 0; c < head->channels; ++c) head->mapping[c] = static_cast<unsigned char>(c);
    return true;
  }
  if (head->family != 1 || size < kFixedSize + 2 + head->channels) return false;
  head->streams = data[19];
  head->coupledStreams = data[20];
  // Each coupled stream is one of the streams; a decoded channel no output
  // channel names is decoded and unused.
  if (head->streams == 0 || head->coupledStreams > head->streams || head->streams + head->coupledStreams > 255)
    return false;
  const uint32_t decoded = head->streams + head->coupledStreams;
  for (uint32_t c = 0; c < head->channels; ++c) {
    const unsigned char m = data[21 + c];
    if (m != 255 && m >= decoded) return false;
    head->mapping[c] = m;
  }
  return true;
}
