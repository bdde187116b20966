// Dav1dDecoder: the pictures of one AV1 track, decoded by dav1d on a thread
// of its own and handed to a PictureOutput (PictureOutput.h: the queues, the
// convert thread, seeks, the counts and the end of the stream), as
// VpxDecoder hands its own.
//
//   encoded queue (the parser's) -> DecodeThread -> PictureOutput
//
// Threads: DecodeThread is started by the constructor, after the output's
// convert thread, and stopped and joined by the destructor, its only owner.
// dav1d's own workers run inside the decode thread's calls and are joined by
// dav1d_close in the destructor, after DecodeThread. The dav1d context
// belongs to DecodeThread once it runs.
//
// A block is one temporal unit of OBUs (low-overhead format). Its bytes are
// copied into a dav1d data buffer, since dav1d reads them from its workers
// after the block is gone; its time and preroll mark ride with them in the
// data's props and come back on the picture. Pictures dav1d still holds
// (none beyond the one being decoded at kMaxFrameDelay 1, but a unit may
// carry more than one) are drained at the end of the input and dropped at a
// flush marker (dav1d_flush), after which the sequence header of the
// track's CodecPrivate, when there is one, is given again, as at the start.
//
// Zero copy: dav1d decodes into buffers of the decoder's FrameBufferPool,
// through its picture allocator; an 8-bit picture's YUV frame holds its
// buffer from delivery until it comes back to the output, so dav1d never
// decodes into a buffer the converter still reads. Film grain is applied by
// dav1d into a buffer of its own from the same pool. High-bit-depth pictures
// are rounded to 8 bits into planes the frame owns; monochrome ones get
// chroma planes of 128 at 4:2:0.
//
// The size limit: a sequence header whose largest frame lies above it (the
// track's, or one in a temporal unit, read before dav1d sees the unit) stops
// the stream there, as a picture above it does; dav1d's frame_size_limit
// refuses frames of more pixels before it allocates for them, and the
// allocator refuses a picture above the limit. A temporal unit dav1d refuses
// is counted as failed; the pictures that refer to it fail too, up to the
// next keyframe.
#pragma once

#include <cstdint>
#include <memory>

#include <dav1d/dav1d.h>

#include "KivThread.h"
#include "decode/FrameBufferPool.h"
#include "decode/IVideoDecoder.h"
#include "decode/PictureOutput.h"
#include "decode/PictureSizeLimit.h"
#include "media/Metadata.h"
#include "queue/FrameQueue.h"

class Dav1dDecoder : public IVideoDecoder {
 public:
  using Output = PictureOutput::Mode;

  // Opens dav1d on the constructing thread; a codec other than AV1, a
  // context that cannot be opened or a thread that cannot be started gives
  // GetError() 1 and a queue that never receives a picture. `metadata` is
  // read here only; `encoded` must outlive the decoder and be finished by
  // its owner before the decoder is destroyed. `threads` is dav1d's thread
  // count; 0 chooses it from the metadata's picture size (DecodeThreads.h).
  // The decoded planes are the same at every count.
  Dav1dDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded, Output output = Output::Bgra,
               const PictureSizeLimit& limit = GetPictureSizeLimit(), uint32_t threads = 0);
  ~Dav1dDecoder() override;
  Dav1dDecoder(const Dav1dDecoder&) = delete;
  Dav1dDecoder& operator=(const Dav1dDecoder&) = delete;

  VideoFrameQueue* GetFrameQueue() override { return m_output.GetFrameQueue(); }
  void SetLateFrameThreshold(int64_t thresholdNs) override { m_output.SetLateFrameThreshold(thresholdNs); }
  int32_t GetError() override { return m_output.GetError(); }
  VideoDecoderCounts GetCounts() const override {
    return VideoDecoderCounts{m_output.GetDecodedFrames(), m_output.GetDroppedFrames(), m_output.GetFailedFrames(), 0};
  }
  YuvFrameQueue* GetYuvQueue() { return m_output.GetYuvQueue(); }
  // The buffers dav1d decodes into.
  FrameBufferPool& GetFrameBuffers() { return m_buffers; }
  uint32_t GetDecodedFrames() const { return m_output.GetDecodedFrames(); }
  uint32_t GetFailedFrames() const { return m_output.GetFailedFrames(); }
  uint32_t GetDroppedFrames() const { return m_output.GetDroppedFrames(); }
  uint32_t GetThreads() const { return m_threads; }  // dav1d's n_threads

  // The most frames dav1d decodes at once (its max_frame_delay): each one
  // more is a picture more held back and a frame's state more. Measured on
  // 4K AV1 (SVT-AV1, four tile columns, 20 Mbit/s): on four cores at the
  // automatic three threads one frame at a time decodes 83 pictures a
  // second, two 78; on eight threads one gives 45 to 51 a second, two 67 to
  // 70 for 88 MB more. One keeps 4K30 in real time everywhere, at the
  // lowest latency and memory.
  static constexpr int kMaxFrameDelay = 1;

 private:
  void DecodeThread();
  void DecodeBlock(IEncodedFrame& block);
  // Hands one temporal unit to dav1d and takes the pictures it gives; false
  // when dav1d refused it.
  bool Send(const unsigned char* data, uint32_t size, int64_t timestamp, bool preroll);
  // Takes one picture from dav1d if it has one (see DrainPictures for when
  // it waits); false when there was none.
  bool TakePicture();
  void DrainPictures();
  void Flush();
  void Deliver(const Dav1dPicture& picture);
  // Whether a sequence header in `data`, if any, admits its largest frame.
  bool Admits(const unsigned char* data, size_t size) const;

  static int AllocPicture(Dav1dPicture* picture, void* self);
  static void ReleasePicture(Dav1dPicture* picture, void* self);

  // Buffers kept idle for reuse, beyond those dav1d and the frames hold.
  static constexpr size_t kMaxIdleBuffers = 8;

  // Before the output, whose frames hold its buffers, and the dav1d
  // context, which is closed (and lets go of its buffers) first.
  FrameBufferPool m_buffers{"Dav1dDecoder::FrameBuffer", kMaxIdleBuffers};
  PictureOutput m_output;
  EncodedVideoQueue* const m_encodedQueue;  // the parser's; not owned
  const PictureSizeLimit m_limit;
  const uint32_t m_threads;  // dav1d's n_threads, at least 1
  // The OBUs of the track's av1C record (its sequence header), or empty.
  CodecInitializationData m_configObus;

  struct CloseContext {
    void operator()(Dav1dContext* context) const { dav1d_close(&context); }
  };
  // Opened by the constructor, then used by DecodeThread only; closed after
  // DecodeThread is joined and before the output and the pool go.
  std::unique_ptr<Dav1dContext, CloseContext> m_context;

  // Last: started after everything above exists, joined by the destructor.
  KivThread m_decodeThread;
};
