// OpusDecoder: the audio of one Opus track, decoded by libopus on a thread
// of its own into PcmFrames of signed 16-bit samples at 48 kHz.
//
//   encoded queue (the parser's) -> DecodeThread -> output queue (30)
//     -> the audio sink's thread
//
// Threads: DecodeThread is started by the constructor and stopped and
// joined by the destructor, its only owner. After construction the libopus
// decoder and the trimming state belong to DecodeThread alone. The host
// thread calls GetFrameQueue, GetError and the counters.
//
// Timing: the samples a block decodes to begin the track's CodecDelay
// before the block's time; each PcmFrame carries the media time of its
// first sample. The OpusHead's pre-skip is dropped from a fresh decoder's
// first output (at the start, and after a flush marker that no preroll
// follows), a block's DiscardPadding from the end (or, negative, the start)
// of that block's output, and the output gain is applied by libopus.
//
// Seeking: at a flush marker the output queue is flushed and the decoder
// state reset. Preroll blocks are decoded, so the decoder converges, and
// their output dropped, as is what the first block after them decodes to
// before its own time: nothing from before the seek target is heard.
// The first block of a looped pass resets the decoder as a flush marker
// does, so each pass decodes as the file's start does, pre-skip included.
//
// Channels: family 1 streams of more than two channels come out in the
// order of WAVE files (front left, front right, centre, LFE, back, side),
// not in the Vorbis order the header's mapping table uses.
//
// A packet libopus rejects (or an empty one) is concealed: libopus's loss
// concealment fills its duration, so the samples stay in step with the
// block times and the sink's clock does not jump. It is counted as failed.
//
// End of input: as the video decoder, DecodeThread finishes the output
// queue and sleeps until a seek reopens its input or the decoder is
// destroyed, so a seek after the end plays again.
#pragma once

#include <atomic>
#include <cstdint>

#include "decode/IAudioDecoder.h"
#include "decode/OpusHead.h"
#include "decode/PcmOutput.h"
#include "KIVMemory.h"
#include "KivThread.h"
#include "media/Metadata.h"

struct OpusMSDecoder;

class OpusDecoder : public IAudioDecoder {
 public:
  static constexpr uint32_t kSampleRate = kOpusSampleRate;
  // The longest Opus packet: 120 ms.
  static constexpr uint32_t kMaxPacketSamples = 5760;

  // Sets libopus up from the OpusHead in codecData[0]. A codec other than
  // Opus, a malformed header, a channel count other than the header's, a
  // rate other than 48 kHz, or a decoder or thread that cannot be had gives
  // GetError() 1 and a queue that never receives a frame. `metadata` is
  // read here only; `encoded` must outlive the decoder and be finished by
  // its owner before the decoder is destroyed.
  OpusDecoder(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput input = AudioInput::FromHead);
  ~OpusDecoder() override;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  PcmFrameQueue* GetFrameQueue() override { return m_output.Queue(); }
  int32_t GetError() override { return m_error; }

  // Packets libopus decoded; packets it rejected (or empty ones), concealed.
  uint32_t GetDecodedPackets() const { return m_decodedPackets.load(); }
  uint32_t GetFailedPackets() const { return m_failedPackets.load(); }
  // Samples per channel decoded but not queued because no frame could be had.
  uint64_t GetDroppedSamples() const { return m_droppedSamples.load(); }

 private:
  // The libopus decoder, destroyed with the object.
  class Codec {
   public:
    Codec() = default;
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    bool Open(const OpusHead& head);
    OpusMSDecoder* Get() { return m_decoder; }

   private:
    OpusMSDecoder* m_decoder = nullptr;
  };

  void DecodeThread();
  void RestartCodec();
  void DecodeBlock(IEncodedFrame& block);
  // Decodes one lace into m_pcm (or conceals it); returns its samples per
  // channel.
  uint32_t DecodeLace(const unsigned char* data, uint32_t size, uint32_t expected);
  // Samples per channel the lace will decode to; for one that cannot be
  // read, the length of the last packet (what concealment fills).
  uint32_t LaceSamples(const unsigned char* data, uint32_t size) const;
  void Emit(const int16_t* samples, uint32_t count, int64_t timestamp);

  // Declared first: destroyed after the thread is joined and the libopus
  // decoder is gone.
  PcmOutput m_output{"OpusDecoder", "OpusDecoder::m_pcmPool"};
  EncodedAudioQueue* const m_encodedQueue;  // the parser's; not owned
  const AudioInput m_input;
  OpusHead m_head;
  uint32_t m_channels = 0;
  int64_t m_codecDelayNs = 0;
  uint32_t m_codecDelaySamples = 0;

  // Set up by the constructor, then DecodeThread only.
  Codec m_codec;
  KivTrackedBuffer m_pcmBuffer;  // one packet's samples, interleaved
  int16_t* m_pcm = nullptr;
  uint32_t m_startSkip = 0;          // samples still to drop before the next kept one
  uint32_t m_lastPacketSamples = 960;  // what a lost packet is concealed with

  std::atomic<bool> m_stop{false};  // set once, by the destructor
  int32_t m_error = 0;              // written during construction only
  std::atomic<uint32_t> m_decodedPackets{0};
  std::atomic<uint32_t> m_failedPackets{0};
  std::atomic<uint64_t> m_droppedSamples{0};

  // Last: started after everything above exists, joined by the destructor.
  KivThread m_decodeThread;
};
