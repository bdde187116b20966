// VorbisDecoder: the samples of one Vorbis track, decoded by libvorbis on a
// thread of its own into interleaved signed 16-bit PcmFrames.
//
//   encoded queue (the parser's) -> DecodeThread -> m_output's queue (30)
//     -> the audio sink's feeding thread
//
// Threads: DecodeThread is started by the constructor and stopped and joined
// by the destructor, its only owner. The host thread calls GetFrameQueue,
// GetError and the counters, and flushes or finishes the output queue.
// Frames go home to the pool in m_output, from any thread.
//
// Format: the identification header decides the channel count and the rate.
// Every PcmFrame carries them (channels, sampleRate), start markers included
// (their channels field is 0, their sampleRate the stream's), whatever the
// container declared: a container that disagrees never makes the conversion
// read a channel libvorbis did not deliver, or drop one it did.
//
// Start markers: the first packet taken in after start or after a flush
// marker is preceded by a start marker carrying that packet's block time.
// Samples are never queued ahead of their marker: while no marker could be
// had, decoded samples are consumed and counted as dropped.
//
// End of input: when the encoded queue is finished and drained, DecodeThread
// finishes the output queue, so the sink sees the end, and then sleeps until a
// seek reopens its input (a Flush of the encoded queue) or the decoder is
// destroyed, so a seek after the end plays again.
//
// Flush marker (a seek): DecodeThread flushes the output queue and restarts
// the synthesis, so no sample from before the seek overlaps the first ones
// after it; the first block of a looped pass restarts it too. Samples
// decoded from blocks before the marker are dropped when
// the consumer flushed the output queue since the last marker (the seek's
// own flush), so the sink never plays them.
//
// The output queue, its pool, the start markers and the stale-frame rule are
// PcmOutput's (lock order there).
#pragma once

#include <atomic>
#include <cstdint>

#include <vorbis/codec.h>

#include "KivThread.h"
#include "decode/IAudioDecoder.h"
#include "decode/PcmOutput.h"
#include "media/Metadata.h"

class VorbisDecoder : public IAudioDecoder {
 public:
  static constexpr uint32_t kQueueLimit = PcmOutput::kQueueFrames;

  // Reads the three headers of `metadata` on the constructing thread; a codec
  // other than Vorbis, a header libvorbis refuses, a rate or channel count no
  // real file has (IsPlayablePcmFormat), a synthesis that cannot be set up or
  // a thread that cannot be started gives GetError() 1 and a queue
  // that never receives a frame. `metadata` is read here only; `encoded`
  // must outlive the decoder and be finished by its owner before the decoder
  // is destroyed, because DecodeThread may be waiting in its Pop.
  VorbisDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input = AudioInput::FromHead);
  ~VorbisDecoder() override;
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  PcmFrameQueue* GetFrameQueue() override { return m_output.Queue(); }
  int32_t GetError() override { return m_error; }

  // From the identification header; 0 when the headers were not accepted.
  uint32_t GetChannels() const { return m_channels; }
  uint32_t GetSampleRate() const { return m_sampleRate; }

  // Packets taken into the synthesis; packets vorbis_synthesis rejected;
  // samples per channel decoded but not queued because no frame could be had.
  uint32_t GetDecodedPackets() const { return m_decodedPackets.load(); }
  uint32_t GetFailedPackets() const { return m_failedPackets.load(); }
  uint64_t GetDroppedSamples() const { return m_droppedSamples.load(); }

  // One float sample as a 16-bit one: x * 32767 + 0.5 in single precision,
  // truncated toward zero and clamped to the 16-bit range (NaN gives 0).
  static int16_t ToInt16(float sample) {
    const float scaled = sample * 32767.0f + 0.5f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    if (scaled != scaled) return 0;  // NaN: converting it would be undefined
    return static_cast<int16_t>(scaled);
  }

 private:
  // The libvorbis decoding state, cleared in the reverse order of its
  // setup; each stage is cleared only when it was reached.
  class Synthesis {
   public:
    Synthesis() = default;
    ~Synthesis();
    Synthesis(const Synthesis&) = delete;
    Synthesis& operator=(const Synthesis&) = delete;
    // Takes in the three headers and opens the synthesis; false at the
    // first step that fails.
    bool Open(const AudioMetadata& metadata);
    const vorbis_info& Info() const { return m_info; }
    vorbis_dsp_state* Dsp() { return &m_dspState; }
    vorbis_block* Block() { return &m_block; }

   private:
    enum class Stage { None, Headers, Blocks };
    vorbis_info m_info{};
    vorbis_comment m_comment{};
    vorbis_dsp_state m_dspState{};
    vorbis_block m_block{};
    Stage m_stage = Stage::None;
  };

  void DecodeThread();
  void RestartCodec();
  void DecodeBlock(IEncodedFrame& block);
  // Hands every sample the synthesis holds to the output queue.
  void DeliverSamples(int64_t timestamp);

  // The output queue with its pool and start markers; stale frames after a
  // consumer's flush go back to the pool there.
  PcmOutput m_output{"VorbisDecoder", "VorbisDecoder::m_pcmPool"};
  EncodedAudioQueue* const m_encodedQueue;  // the parser's; not owned
  const AudioInput m_input;

  // Opened by the constructor, then used by DecodeThread only.
  Synthesis m_synthesis;
  uint32_t m_channels = 0;    // written during construction only
  uint32_t m_sampleRate = 0;  // written during construction only

  // DecodeThread only.
  int64_t m_packetNumber = 3;  // the headers were packets 0 to 2

  std::atomic<bool> m_stop{false};  // set once, by the destructor
  int32_t m_error = 0;              // written during construction only
  std::atomic<uint32_t> m_decodedPackets{0};
  std::atomic<uint32_t> m_failedPackets{0};
  std::atomic<uint64_t> m_droppedSamples{0};

  // Last: started after everything above exists, joined by the destructor.
  KivThread m_decodeThread;
};
