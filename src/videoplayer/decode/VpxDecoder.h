// VpxDecoder: the pictures of one VP8 or VP9 track, decoded by libvpx on a
// thread of its own and handed to a PictureOutput (PictureOutput.h: the
// queues, the convert thread, seeks, the counts and the end of the stream).
//
//   encoded queue (the parser's) -> DecodeThread -> PictureOutput
//
// Threads: DecodeThread is started by the constructor, after the output's
// convert thread, and stopped and joined by the destructor, its only owner.
// The host thread calls GetFrameQueue, SetLateFrameThreshold, GetError and
// the counters, and pops the output queue. At a flush marker the libvpx
// contexts carry on.
//
// A picture above the size limit (PictureSizeLimit.h), measured from the
// frame's header before libvpx allocates for it, stops the stream there
// (PictureOutput::StopForPictureSize); no pool ever holds a frame of such a
// size.
//
// Zero copy: VP9 pictures are decoded into buffers of the decoder's own
// (FrameBufferPool.h), and a YUV frame borrows its planes from them: it
// holds the picture's buffer (and the alpha picture's) from delivery until
// it comes back to the output, so libvpx never decodes into a buffer the
// converter still reads. VP8, which cannot decode into buffers of ours, and
// high-bit-depth pictures, rounded to 8 bits on the way, are copied into
// planes the frame owns; so is an alpha plane that must be filled in
// (missing alpha picture, or one of another size).
#pragma once

#include <atomic>
#include <cstdint>

#include <vpx/vpx_decoder.h>

#include "KivThread.h"
#include "decode/FrameBufferPool.h"
#include "decode/IVideoDecoder.h"
#include "decode/PictureOutput.h"
#include "decode/PictureSizeLimit.h"
#include "media/Metadata.h"
#include "queue/FrameQueue.h"

class VpxDecoder : public IVideoDecoder {
 public:
  using YuvFrame = VpxYuvFrame;
  using Output = PictureOutput::Mode;

  // Opens the picture context on the constructing thread; a codec other than
  // VP8 or VP9, a context that cannot be opened or a thread that cannot be
  // started gives GetError() 1 and a queue that never receives a picture.
  // `metadata` is read here only; `encoded` must outlive the decoder and be
  // finished by its owner before the decoder is destroyed, because
  // DecodeThread may be waiting in its Pop. `limit` is kept for the
  // decoder's life. `threads` is libvpx's worker thread count for both
  // contexts (picture and alpha); 0 chooses it from the metadata's picture
  // size (DecodeThreads.h). The decoded planes are the same at every count.
  VpxDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded, Output output = Output::Bgra,
             const PictureSizeLimit& limit = GetPictureSizeLimit(), uint32_t threads = 0);
  ~VpxDecoder() override;
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  VideoFrameQueue* GetFrameQueue() override { return m_output.GetFrameQueue(); }
  // Pictures whose time lies before the threshold (unsigned comparison) are
  // decoded but not shown; 0 shows every picture.
  void SetLateFrameThreshold(int64_t thresholdNs) override { m_output.SetLateFrameThreshold(thresholdNs); }
  int32_t GetError() override { return m_output.GetError(); }
  YuvFrameQueue* GetYuvQueue() { return m_output.GetYuvQueue(); }
  // The buffers libvpx decodes VP9 pictures into.
  FrameBufferPool& GetFrameBuffers() { return m_buffers; }

  // Pictures handed to the YUV queue; laces that failed to decode plus
  // pictures no frame could be had for; pictures dropped as late.
  uint32_t GetDecodedFrames() const { return m_output.GetDecodedFrames(); }
  uint32_t GetFailedFrames() const { return m_output.GetFailedFrames(); }
  uint32_t GetDroppedFrames() const { return m_output.GetDroppedFrames(); }
  // Alpha pictures libvpx refused; counted apart from the failed frames.
  uint32_t GetFailedAlphaFrames() const { return m_failedAlphaFrames.load(); }
  VideoDecoderCounts GetCounts() const override {
    return VideoDecoderCounts{GetDecodedFrames(), GetDroppedFrames(), GetFailedFrames(), GetFailedAlphaFrames()};
  }

  // The planes of a YUV record as the converter reads them.
  static YuvPlanes PlanesOf(const YuvFrame& frame) { return PictureOutput::PlanesOf(frame); }

  // A keyframe from a late picture's time to the threshold within this span
  // is still shown: it starts a run of pictures that can be shown.
  static constexpr int64_t kKeyframeAllowanceNs = PictureOutput::kKeyframeAllowanceNs;

 private:
  // One libvpx decoder context; destroyed with the object when it was opened.
  class CodecContext {
   public:
    CodecContext() = default;
    ~CodecContext();
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;
    // Pictures go into `buffers` where the codec can decode into buffers
    // of ours.
    bool Open(vpx_codec_iface_t* iface, uint32_t threads, FrameBufferPool& buffers);
    bool IsOpen() const { return m_open; }
    // Decodes one frame; false when libvpx refuses it.
    bool Decode(const unsigned char* data, uint32_t size);
    // Whether the pictures lie in the buffer pool's buffers.
    bool DecodesIntoPool() const { return m_intoPool; }
    vpx_codec_ctx_t* Get() { return &m_context; }

   private:
    vpx_codec_ctx_t m_context{};
    bool m_open = false;
    bool m_intoPool = false;
    uint32_t m_threads = 1;
    // VP9 with threads, until the first keyframe has shown its tile columns:
    // libvpx sets its decoder up, row multithreading or not, at that frame.
    bool m_rowMtUndecided = false;
  };

  // Whether the pictures carry alpha, and whether the alpha context can be
  // trusted for the next one. Decided on the first block; DecodeThread only.
  enum class AlphaState {
    Undecided,  // no block seen yet
    Absent,     // the first block had no alpha data: frames have no alpha plane
    Lost,       // alpha plane, fully opaque until the alpha stream's next keyframe
    Synced,     // alpha pictures follow a keyframe of their own
  };

  void DecodeThread();
  void DecodeBlock(IEncodedFrame& block);
  void DecodeLace(IEncodedFrame& block, int32_t lace, int64_t timestamp);
  // Decodes the block's alpha data for the lace's picture; true when an alpha
  // picture is there to be taken.
  bool DecodeAlpha(IEncodedFrame& block, bool pictureIsKeyframe);
  void Deliver(int64_t timestamp, bool alphaDecoded);
  // Points the frame's planes at the image's, borrowed (held) when it lies
  // in a pool buffer and is 8-bit, else copied into the frame's own planes.
  void FillPlanes(const vpx_image_t& image, bool borrow, YuvFrame* frame);
  void FillAlpha(const vpx_image_t* alpha, bool borrow, YuvFrame* frame);
  bool IsKeyframe(const unsigned char* data, uint32_t size) const;
  bool Admits(const unsigned char* data, uint32_t size) const;

  // Buffers kept idle for reuse, beyond those libvpx and the frames hold.
  static constexpr size_t kMaxIdleBuffers = 8;

  // Before the output, whose frames hold its buffers, and the libvpx
  // contexts, which are destroyed (and let go of their buffers) first.
  FrameBufferPool m_buffers{"VpxDecoder::FrameBuffer", kMaxIdleBuffers};
  PictureOutput m_output;
  EncodedVideoQueue* const m_encodedQueue;  // the parser's; not owned
  vpx_codec_iface_t* const m_iface;         // VP8 or VP9 decoder; null for another codec
  const VideoCodec m_codecKind;
  const PictureSizeLimit m_limit;
  const uint32_t m_threads;  // libvpx worker threads per context, at least 1

  // Opened by the constructor, then used by DecodeThread only.
  CodecContext m_codec;
  CodecContext m_alphaCodec;  // opened by DecodeThread when the first block carries alpha
  AlphaState m_alpha = AlphaState::Undecided;  // DecodeThread only

  std::atomic<uint32_t> m_failedAlphaFrames{0};

  // Last: started after everything above exists, joined by the destructor.
  KivThread m_decodeThread;
};
