#include "decode/VorbisDecoder.h"

#include "KivHost.h"
#include "decode/AudioDecodeLoop.h"
#include "decode/VorbisChannelOrder.h"

VorbisDecoder::Synthesis::~Synthesis() {
  if (m_stage == Stage::Blocks) {
    vorbis_block_clear(&m_block);
    vorbis_dsp_clear(&m_dspState);
  }
  if (m_stage != Stage::None) {
    vorbis_comment_clear(&m_comment);
    vorbis_info_clear(&m_info);
  }
}

bool VorbisDecoder::Synthesis::Open(const AudioMetadata& metadata) {
  vorbis_info_init(&m_info);
  vorbis_comment_init(&m_comment);
  m_stage = Stage::Headers;
  for (int i = 0; i < AudioMetadata::kCodecDataCount; ++i) {
    const CodecInitializationData& header = metadata.codecData[i];
    if (!header.data || header.size == 0) return false;
    ogg_packet packet{};
    packet.packet = header.data;
    packet.bytes = header.size;
    packet.b_o_s = i == 0 ? 1 : 0;
    packet.granulepos = 0;
    packet.packetno = i;
    // libvorbis takes the headers only in their order: identification, then
    // comment, then setup.
    if (vorbis_synthesis_headerin(&m_info, &m_comment, &packet) != 0) return false;
  }
  if (vorbis_synthesis_init(&m_dspState, &m_info) != 0) return false;
  // A failed block init leaves the dsp state to clear; the block itself is
  // cleared harmlessly (libvorbis zeroes it first).
  m_stage = Stage::Blocks;
  return vorbis_block_init(&m_dspState, &m_block) == 0;
}

VorbisDecoder::VorbisDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input)
    : m_encodedQueue(encoded), m_input(input) {
  if (!m_encodedQueue || metadata.codec != AudioCodec::Vorbis || !m_synthesis.Open(metadata) ||
      m_synthesis.Info().channels <= 0 || m_synthesis.Info().rate <= 0 ||
      !IsPlayablePcmFormat(static_cast<uint64_t>(m_synthesis.Info().channels),
                           static_cast<uint64_t>(m_synthesis.Info().rate))) {
    m_error = static_cast<int32_t>(DecoderError::Unsupported);
    return;
  }
  m_channels = static_cast<uint32_t>(m_synthesis.Info().channels);
  m_sampleRate = static_cast<uint32_t>(m_synthesis.Info().rate);
  if (!m_decodeThread.Start(&VorbisDecoder::DecodeThread, this, "vp-audio"))
    m_error = static_cast<int32_t>(DecoderError::Unsupported);
}

VorbisDecoder::~VorbisDecoder() { StopAudioDecodeThread(m_stop, m_output, m_encodedQueue, m_decodeThread); }

void VorbisDecoder::DecodeThread() {
  tmTaskletZone zone(2, "VorbisDecoder::DecodeThread");
  RunAudioDecodeLoop(*m_encodedQueue, m_output, m_stop, m_input, [this] { RestartCodec(); },
                     [this](IEncodedFrame& block) {
                       // Before the seek target: not heard, not decoded.
                       if (!block.IsPreroll()) DecodeBlock(block);
                     });
}

void VorbisDecoder::RestartCodec() {
  // Without the restart the first block after a seek would be overlapped
  // with the last one decoded before it; at a loop pass, the overlap of the
  // file's last block with its first would play as sound the file does not
  // have, and the pass would not start as the file does.
  vorbis_synthesis_restart(m_synthesis.Dsp());
}

void VorbisDecoder::DecodeBlock(IEncodedFrame& block) {
  const int64_t timestamp = block.GetTimestamp();
  const int32_t laces = block.GetFrameCount();
  for (int32_t lace = 0; lace < laces && !m_stop.load(); ++lace) {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    if (!block.GetFrame(lace, &data, &size) || !data) continue;
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data);  // libvorbis only reads it
    packet.bytes = size;
    packet.granulepos = -1;
    packet.packetno = m_packetNumber++;
    if (vorbis_synthesis(m_synthesis.Block(), &packet) != 0) {
      m_failedPackets.fetch_add(1);
      continue;
    }
    if (vorbis_synthesis_blockin(m_synthesis.Dsp(), m_synthesis.Block()) != 0) continue;
    m_decodedPackets.fetch_add(1);
    DeliverSamples(timestamp);
  }
}

void VorbisDecoder::DeliverSamples(int64_t timestamp) {
  const uint32_t channels = m_channels;
  float** pcm = nullptr;
  int available;
  while (!m_stop.load() && (available = vorbis_synthesis_pcmout(m_synthesis.Dsp(), &pcm)) > 0) {
    const uint32_t count = static_cast<uint32_t>(available);
    // Every frame carries the time of the block whose packet completed it;
    // the start marker takes the time of the first of them, as after a
    // restart the first block only primes the overlap, and its time lies
    // before the samples that follow it.
    PcmFrame* frame = m_output.Get(channels, m_sampleRate, count);
    bool queued = false;
    if (frame) {
      frame->timestamp = timestamp;
      // libvorbis delivers one array per channel of the identification
      // header, which is also the frame's channel count; up to eight go out
      // in the frames' order (WAVE's).
      for (uint32_t ch = 0; ch < channels; ++ch) {
        const float* in = pcm[channels <= kMaxOrderedChannels ? kWaveFromVorbis[channels - 1][ch] : ch];
        int16_t* out = frame->samples + ch;
        for (uint32_t j = 0; j < count; ++j) out[size_t(j) * channels] = ToInt16(in[j]);
      }
      queued = m_output.Push(frame);
    }
    if (!queued) m_droppedSamples.fetch_add(count);
    // Consumed whether queued or not, so that the loop ends.
    if (vorbis_synthesis_read(m_synthesis.Dsp(), available) != 0) break;
  }
}
