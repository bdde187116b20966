/*
 * Decodes each block of Opus laces in two passes: the first adds up the lengths the laces
 * announce, the second decodes them one by one into a single scratch buffer and queues what
 * survives the trims. Trimming is done in sample positions within the block, and only the kept
 * range gets a media time. The number of samples still to skip is carried across laces and blocks;
 * a codec restart or a preroll block sets it anew. The constructor does all setup before starting
 * the thread, so the codec and trimming state need no lock.
 */
#include "decode/OpusDecoder.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <cstring>

#include "KivHost.h"
#include "decode/AudioDecodeLoop.h"
#include "decode/VorbisChannelOrder.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Samples at 48 kHz in `ns`, to the nearest; 0 for none or a negative span.
uint32_t SamplesIn(int64_t ns) {
  if (ns <= 0) return 0;
  // Whole seconds and the remainder are scaled apart, as ns * 48000 would overflow 64 bits for
  // long spans. Adding half a second's worth of ns rounds: 20000 ns is 0.96 samples and gives 1,
  // 10000 ns is 0.48 and gives 0.
  const int64_t samples = (ns / kNsPerSecond) * OpusDecoder::kSampleRate +
                          ((ns % kNsPerSecond) * OpusDecoder::kSampleRate + kNsPerSecond / 2) / kNsPerSecond;
  return static_cast<uint32_t>(std::min<int64_t>(samples, UINT32_MAX));
}

// Rounds down, with the same split against overflow: 48001 samples give 1000020833 ns.
int64_t NsOf(uint64_t samples) {
  return static_cast<int64_t>(samples / OpusDecoder::kSampleRate) * kNsPerSecond +
         static_cast<int64_t>(samples % OpusDecoder::kSampleRate) * kNsPerSecond / OpusDecoder::kSampleRate;
}

}  // namespace

OpusDecoder::Codec::~Codec() {
  if (m_decoder) opus_multistream_decoder_destroy(m_decoder);
}

bool OpusDecoder::Codec::Open(const OpusHead& head) {
  unsigned char mapping[OpusHead::kMaxChannels];
  // Entry c of libopus's table names the decoded channel written to output channel c. Permuting
  // the table here makes libopus interleave in WAVE order itself, so no samples are moved later.
  for (uint32_t c = 0; c < head.channels; ++c)
    mapping[c] = head.family == 1 ? head.mapping[kWaveFromVorbis[head.channels - 1][c]] : head.mapping[c];
  int error = OPUS_OK;
  m_decoder = opus_multistream_decoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(head.channels),
                                              static_cast<int>(head.streams), static_cast<int>(head.coupledStreams),
                                              mapping, &error);
  if (error != OPUS_OK && m_decoder) {
    opus_multistream_decoder_destroy(m_decoder);
    m_decoder = nullptr;
  }
  // The header's gain and OPUS_SET_GAIN share the same unit, 1/256 dB, so the value passes
  // unchanged.
  return m_decoder && opus_multistream_decoder_ctl(m_decoder, OPUS_SET_GAIN(head.outputGain)) == OPUS_OK;
}

OpusDecoder::OpusDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input)
    : m_encodedQueue(encoded), m_input(input) {
  const CodecInitializationData& header = metadata.codecData[0];
  // The order matters: Parse fills m_head and bounds its channels to 8 before Open and the buffer
  // size use them. At 8 channels the buffer takes 5760 * 8 * 2 = 92160 bytes.
  if (!m_encodedQueue || metadata.codec != AudioCodec::Opus || metadata.sampleRate != kSampleRate ||
      !OpusHead::Parse(header.data, header.size, &m_head) || m_head.channels != metadata.channels ||
      !m_codec.Open(m_head) ||
      !m_pcmBuffer.Allocate(size_t(kMaxPacketSamples) * m_head.channels * sizeof(int16_t), "OpusDecoder::m_pcm")) {
    m_error = static_cast<int32_t>(DecoderError::Unsupported);
    return;
  }
  m_pcm = reinterpret_cast<int16_t*>(m_pcmBuffer.Data());
  m_channels = m_head.channels;
  m_codecDelayNs = std::max<int64_t>(metadata.codecDelayNs, 0);
  m_codecDelaySamples = SamplesIn(m_codecDelayNs);
  m_startSkip = m_head.preSkip;
  // Started last, since the thread reads the fields set above without a lock.
  if (!m_decodeThread.Start(&OpusDecoder::DecodeThread, this, "vp-audio")) m_error = static_cast<int32_t>(DecoderError::Unsupported);
}

OpusDecoder::~OpusDecoder() { StopAudioDecodeThread(m_stop, m_output, m_encodedQueue, m_decodeThread); }

void OpusDecoder::DecodeThread() {
  tmTaskletZone zone(2, "OpusDecoder::DecodeThread");
  RunAudioDecodeLoop(*m_encodedQueue, m_output, m_stop, m_input, [this] { RestartCodec(); },
                     [this](IEncodedFrame& block) { DecodeBlock(block); });
}

void OpusDecoder::RestartCodec() {
  // A fresh state, as at the start of the stream: its first output is the
  // pre-skip again, unless preroll blocks come first and take it.
  opus_multistream_decoder_ctl(m_codec.Get(), OPUS_RESET_STATE);
  opus_multistream_decoder_ctl(m_codec.Get(), OPUS_SET_GAIN(m_head.outputGain));
  m_startSkip = m_head.preSkip;
}

uint32_t OpusDecoder::LaceSamples(const unsigned char* data, uint32_t size) const {
  if (!data || size == 0) return m_lastPacketSamples;
  // The first stream's table of contents gives the packet's length; every
  // stream of a multistream packet has the same.
  const int samples = opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), static_cast<opus_int32>(kSampleRate));
  // libopus reports errors as negative values. The upper bound keeps the result within m_pcm,
  // which concealment fills to this length.
  if (samples <= 0 || static_cast<uint32_t>(samples) > kMaxPacketSamples) return m_lastPacketSamples;
  return static_cast<uint32_t>(samples);
}

uint32_t OpusDecoder::DecodeLace(const unsigned char* data, uint32_t size, uint32_t expected) {
  // An empty lace must not reach this call: libopus takes null data as a request for concealment,
  // and the lace would count as decoded.
  if (data && size > 0) {
    const int decoded = opus_multistream_decode(m_codec.Get(), data, static_cast<opus_int32>(size), m_pcm,
                                                static_cast<int>(kMaxPacketSamples), 0);
    if (decoded > 0) {
      m_decodedPackets.fetch_add(1);
      m_lastPacketSamples = static_cast<uint32_t>(decoded);
      return static_cast<uint32_t>(decoded);
    }
  }
  m_failedPackets.fetch_add(1);
  // Concealed: the lost packet's length of audio that continues what came
  // before. Should concealment fail too, silence keeps the timeline.
  if (opus_multistream_decode(m_codec.Get(), nullptr, 0, m_pcm, static_cast<int>(expected), 0) !=
      static_cast<int>(expected))
    std::memset(m_pcm, 0, size_t(expected) * m_channels * sizeof(int16_t));
  return expected;
}

void OpusDecoder::DecodeBlock(IEncodedFrame& block) {
  const int32_t laces = block.GetFrameCount();
  // The block's length is needed up front: its end trim counts from there.
  uint64_t total = 0;
  for (int32_t lace = 0; lace < laces; ++lace) {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    block.GetFrame(lace, &data, &size);
    total += LaceSamples(data, size);
  }
  const int64_t padding = block.GetDiscardPadding();
  // The clamp keeps the negation defined, as -INT64_MIN does not fit in an int64_t.
  const uint64_t headTrim = padding < 0 ? SamplesIn(-std::max(padding, -INT64_MAX)) : 0;
  const uint64_t tailTrim = padding > 0 ? SamplesIn(padding) : 0;
  // A trim as long as the block or longer keeps nothing, instead of wrapping below zero.
  const uint64_t keepEnd = total > tailTrim ? total - tailTrim : 0;
  const bool preroll = block.IsPreroll();
  const int64_t firstSampleNs = block.GetTimestamp() - m_codecDelayNs;

  uint64_t position = 0;  // of the lace's first sample within the block's output
  for (int32_t lace = 0; lace < laces && !m_stop.load(); ++lace) {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    block.GetFrame(lace, &data, &size);
    // Decoded even when its output will be dropped, because later packets build on the codec's
    // state.
    const uint32_t count = DecodeLace(data, size, LaceSamples(data, size));
    uint64_t from = std::max(position, headTrim);
    const uint64_t to = std::min(position + count, keepEnd);
    if (from < to && !preroll) {
      // Only samples that would otherwise be kept use up the skip. With a 6.5 ms delay, a pre-skip
      // of 312 and a first block at time 0 holding one 960-sample lace, from moves to 312 and 648
      // samples go out, stamped -6.5 ms + 6.5 ms = 0.
      const uint64_t skip = std::min<uint64_t>(m_startSkip, to - from);
      m_startSkip -= static_cast<uint32_t>(skip);
      from += skip;
      if (from < to)
        Emit(m_pcm + (from - position) * m_channels, static_cast<uint32_t>(to - from),
             AddMediaTime(firstSampleNs, NsOf(from)));
    }
    position += count;
  }
  // After preroll the decoder has converged: of the next block's output
  // only what lies before that block's time is dropped.
  if (preroll) m_startSkip = m_codecDelaySamples;
}

void OpusDecoder::Emit(const int16_t* samples, uint32_t count, int64_t timestamp) {
  PcmFrame* frame = m_output.Get(m_channels, kSampleRate, count);
  if (frame) {
    frame->timestamp = timestamp;
    std::memcpy(frame->samples, samples, size_t(count) * m_channels * sizeof(int16_t));
    // Push takes the frame over even when it returns false, so it is neither released nor touched
    // afterwards.
    if (m_output.Push(frame)) return;
  }
  m_droppedSamples.fetch_add(count);
}
