// VpxDecoder: the pictures of one VP8 or VP9 track, decoded by libvpx and
// converted to BGRA on two threads of its own.
//
//   encoded queue (the parser's) -> DecodeThread -> m_yuvQueue (5)
//     -> ConvertThread -> m_frameQueue (5) -> the controller on the host thread
//
// Threads: DecodeThread and ConvertThread are started by the constructor and
// stopped and joined by the destructor, their only owner. The host thread
// calls GetFrameQueue, SetLateFrameThreshold, GetError and the counters, and
// pops the output queue. ReleaseFrame runs on any thread.
//
// End of input: when the encoded queue is finished and drained, DecodeThread
// finishes m_yuvQueue and ConvertThread then finishes m_frameQueue, so the
// controller sees the end. Both threads then sleep until a seek reopens
// their input (a Flush of the queue they read) or the decoder is destroyed,
// so a seek after the end plays again.
//
// Flush marker (a seek): the consumer has flushed the output queue already,
// once per seek. DecodeThread flushes the YUV queue, sends a marker frame
// carrying the seek's generation down it and clears the late threshold; from
// that marker on ConvertThread queues pictures, and finishes the output at
// the end of the input, only while the output queue's flush count is that
// generation. So no picture of an older seek reaches the consumer, however
// many seeks overtook its marker, and no thread but the consumer ever takes
// a picture out of the output queue. The libvpx contexts carry on.
//
// A picture above the size limit (PictureSizeLimit.h), measured from the
// frame's header before libvpx allocates for it, stops the stream there: the
// frame is not decoded, the pictures before it go on to the consumer, the
// output ends, and from then on blocks are discarded. GetError() turns 2
// once the consumer has taken the last picture before it, so that those
// play first; no pool ever holds a frame of such a size.
//
// A stream whose input ends with pictures libvpx refused and none it
// decoded (an encrypted one) plays nothing: GetError() turns 1 (not
// supported) then, rather than the stream passing for one that played.
//
// Zero copy: VP9 pictures are decoded into buffers of the decoder's own
// (FrameBufferPool.h), and a YUV frame borrows its planes from them: it
// holds the picture's buffer (and the alpha picture's) from delivery until
// it comes back through ReleaseFrame, so libvpx never decodes into a buffer
// the converter still reads. VP8, which cannot decode into buffers of ours,
// and high-bit-depth pictures, rounded to 8 bits on the way, are copied into
// planes the frame owns; so is an alpha plane that must be filled in
// (missing alpha picture, or one of another size).
//
// Lock order: a queue's m_mutex, then m_poolMutex or the buffer pool's (a
// queue releases frames into the pools under its lock); never the reverse,
// and never the two pool locks together.
#pragma once

#include <atomic>
#include <cstdint>

#include <vpx/vpx_decoder.h>

#include "queue/FramePoolTraits.h"
#include "queue/FrameQueue.h"
#include "decode/FrameBufferPool.h"
#include "decode/IVideoDecoder.h"
#include "decode/PictureSizeLimit.h"
#include "KivMutex.h"
#include "KivThread.h"
#include "media/Metadata.h"
#include "decode/YuvToBgra.h"

class VpxDecoder : public IVideoDecoder, public FrameOwner<VpxYuvFrame>, public FrameOwner<VideoFrame> {
 public:
  using YuvFrame = VpxYuvFrame;

  // Where the pictures go. Yuv stops after decoding: no convert thread, and
  // the caller consumes GetYuvQueue (flush markers included), as the decode
  // check tool does to see the planes themselves.
  enum class Output { Bgra, Yuv };

  // Opens the picture context on the constructing thread; a codec other than
  // VP8 or VP9, a context that cannot be opened or a thread that cannot be
  // started gives GetError() 1 and a queue that never receives a picture.
  // `metadata` is read here only; `encoded` must outlive the decoder and be
  // finished by its owner before the decoder is destroyed, because
  // DecodeThread may be waiting in its Pop. `limit` is kept for the
  // decoder's life. `threads` is libvpx's worker thread count for both
  // contexts (picture and alpha); 0 chooses it from the metadata's codec and
  // picture size (DecodeThreads.h). The decoded planes are the same at every count.
  VpxDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded, Output output = Output::Bgra,
             const PictureSizeLimit& limit = GetPictureSizeLimit(), uint32_t threads = 0);
  ~VpxDecoder() override;
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  VideoFrameQueue* GetFrameQueue() override { return &m_frameQueue; }
  // Pictures whose time lies before the threshold (unsigned comparison) are
  // decoded but not shown; 0 shows every picture.
  void SetLateFrameThreshold(int64_t thresholdNs) override { m_lateFrameThreshold.store(thresholdNs); }
  // The consumer's thread: it reads the output queue to tell whether the
  // pictures before a picture too large have all been taken.
  int32_t GetError() override;
  YuvFrameQueue* GetYuvQueue() { return &m_yuvQueue; }
  // The buffers libvpx decodes VP9 pictures into.
  FrameBufferPool& GetFrameBuffers() { return m_buffers; }

  // Pictures handed to the YUV queue; laces that failed to decode plus
  // pictures no frame could be had for; pictures dropped as late.
  uint32_t GetDecodedFrames() const { return m_decodedFrames.load(); }
  uint32_t GetFailedFrames() const { return m_failedFrames.load(); }
  uint32_t GetDroppedFrames() const { return m_droppedFrames.load(); }
  // Alpha pictures libvpx refused; counted apart from the failed frames.
  uint32_t GetFailedAlphaFrames() const { return m_failedAlphaFrames.load(); }
  VideoDecoderCounts GetCounts() const override {
    return VideoDecoderCounts{m_decodedFrames.load(), m_droppedFrames.load(), m_failedFrames.load(),
                              m_failedAlphaFrames.load()};
  }

  // Any thread; takes m_poolMutex, and the buffer pool's lock when the
  // frame held the last reference to a buffer.
  void ReleaseFrame(YuvFrame* frame) override;
  void ReleaseFrame(VideoFrame* frame) override { m_videoFramePool.Put(frame); }

  // The planes of a YUV record as the converter reads them.
  static YuvPlanes PlanesOf(const YuvFrame& frame);

  // A keyframe from a late picture's time to the threshold within this span
  // is still shown: it starts a run of pictures that can be shown.
  static constexpr int64_t kKeyframeAllowanceNs = 10000000;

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
  void ConvertThread();
  void HandleFlushMarker(uint64_t seekGeneration);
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
  void StopForPictureSize();

  static constexpr size_t kMaxIdleFrames = 8;  // frames in flight: 5 queued + 2 in hand
  // Buffers kept idle for reuse, beyond those libvpx and the frames hold.
  static constexpr size_t kMaxIdleBuffers = 8;

  // Declared before the pools that lock it and the queues that release into
  // them, so that it is destroyed last.
  KivMutex m_poolMutex{"VpxDecoder", "m_poolMutex", 0};
  // Before the queues, whose frames hold its buffers, and the libvpx
  // contexts, which are destroyed (and let go of their buffers) first.
  FrameBufferPool m_buffers{"VpxDecoder::FrameBuffer", kMaxIdleBuffers};
  YuvFramePool m_yuvPool{m_poolMutex, "VpxDecoder::m_yuvPool", kMaxIdleFrames};             // guarded by m_poolMutex
  VideoFramePool m_videoFramePool{m_poolMutex, "VpxDecoder::m_videoFramePool", kMaxIdleFrames};  // guarded by m_poolMutex
  // Declared after the pools, so destroyed before them: the frames the
  // queues still hold come home into live pools.
  YuvFrameQueue m_yuvQueue{CountLimit{5}, static_cast<FrameOwner<YuvFrame>*>(this)};
  VideoFrameQueue m_frameQueue{CountLimit{5}, static_cast<FrameOwner<VideoFrame>*>(this)};
  EncodedVideoQueue* const m_encodedQueue;  // the parser's; not owned
  vpx_codec_iface_t* const m_iface;         // VP8 or VP9 decoder; null for another codec
  const Output m_output;
  const VideoCodec m_codecKind;
  const PictureSizeLimit m_limit;
  const uint32_t m_threads;  // libvpx worker threads per context, at least 1

  // Opened by the constructor, then used by DecodeThread only.
  CodecContext m_codec;
  CodecContext m_alphaCodec;  // opened by DecodeThread when the first block carries alpha
  AlphaState m_alpha = AlphaState::Undecided;  // DecodeThread only

  // Written by the host thread and DecodeThread, read by both threads; a
  // reader may see an older value.
  std::atomic<int64_t> m_lateFrameThreshold{0};
  std::atomic<bool> m_stop{false};  // set once, by the destructor
  // The seek generation of the last marker that could not be passed on to
  // the convert thread, which then takes it as if the marker had come.
  std::atomic<uint64_t> m_unmarkedGeneration{0};
  // Set by DecodeThread when a picture above m_limit stops the stream; read
  // by every thread. Never cleared.
  std::atomic<bool> m_tooLarge{false};
  // DecodeThread only: libvpx has decoded a picture, or refused one.
  bool m_pictureDecoded = false;
  bool m_pictureFailed = false;
  // Set by DecodeThread at the end of its input when pictures came and none
  // decoded (an encrypted stream, say); read by GetError. Never cleared.
  std::atomic<bool> m_undecodable{false};
  // Written during construction, and by GetError (the consumer's thread)
  // when it reports m_tooLarge or m_undecodable.
  std::atomic<int32_t> m_error{0};
  std::atomic<uint32_t> m_decodedFrames{0};
  std::atomic<uint32_t> m_failedFrames{0};
  std::atomic<uint32_t> m_droppedFrames{0};
  std::atomic<uint32_t> m_failedAlphaFrames{0};

  // Last: started after everything above exists, joined by the destructor.
  KivThread m_decodeThread;
  KivThread m_convertThread;
};
