// PictureOutput: what a video decoder hands its pictures to, the same for
// every codec: the YUV queue, the convert thread that turns its pictures into
// BGRA, the picture queue the controller reads, the frame pools of both, the
// seek generations, the late threshold, the counts and the end of a stream
// stopped by a picture too large.
//
//   the decoder's decode thread (RunDecodeLoop) -> yuv queue (5)
//     -> ConvertThread -> picture queue (5) -> the controller on the host thread
//
// Threads: the decoder's own decode thread runs RunDecodeLoop and every
// decode-thread call below; ConvertThread is the output's, started by Start
// and joined by Stop. The host thread calls the queue getters,
// SetLateFrameThreshold, GetError and the counters. ReleaseFrame runs on any
// thread.
//
// End of input: when the encoded queue is finished and drained, the decode
// loop finishes the YUV queue and ConvertThread then finishes the picture
// queue, so the controller sees the end. Both then sleep until a seek
// reopens their input (a Flush of the queue they read) or the output stops,
// so a seek after the end plays again.
//
// Flush marker (a seek): the consumer has flushed the picture queue already,
// once per seek. The decode loop flushes the YUV queue, sends a marker frame
// carrying the seek's generation down it and clears the late threshold; from
// that marker on ConvertThread queues pictures, and finishes the output at
// the end of the input, only while the picture queue's flush count is that
// generation. So no picture of an older seek reaches the consumer, however
// many seeks overtook its marker, and no thread but the consumer ever takes
// a picture out of the picture queue.
//
// A picture too large (StopForPictureSize) ends the stream there: the
// pictures before it go on to the consumer, the output ends, and from then
// on the decode loop discards blocks. GetError() turns 2 once the consumer
// has taken the last picture before it.
//
// Lock order: a queue's lock, then m_poolMutex or a buffer pool's (a queue
// releases frames into the pools under its lock); never the reverse, and
// never the two pool locks together: a YUV frame lets go of the buffers it
// holds before it goes back to its pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "KivMutex.h"
#include "KivThread.h"
#include "decode/FrameBufferPool.h"
#include "decode/IVideoDecoder.h"
#include "decode/YuvToBgra.h"
#include "media/IEncodedFrame.h"
#include "media/Metadata.h"
#include "queue/FramePoolTraits.h"
#include "queue/FrameQueue.h"

class PictureOutput : public FrameOwner<VpxYuvFrame>, public FrameOwner<VideoFrame> {
 public:
  using YuvFrame = VpxYuvFrame;

  // Where the pictures go. Yuv stops after decoding: no convert thread, and
  // the caller consumes GetYuvQueue (flush markers included).
  enum class Mode { Bgra, Yuv };

  // The pools reserve their idle lists here and throw std::bad_alloc when
  // they cannot.
  explicit PictureOutput(Mode mode);
  // After Stop, when Start succeeded.
  ~PictureOutput() = default;
  PictureOutput(const PictureOutput&) = delete;
  PictureOutput& operator=(const PictureOutput&) = delete;

  // Starts the convert thread (Bgra only), before the decoder starts its
  // decode thread; false when it cannot be started.
  bool Start();
  // The decoder's destructor, first thing: stops and joins its decode
  // thread (running RunDecodeLoop on `encoded`, or never started) and the
  // convert thread. The stop flag and a Finish of both queues wake a decode
  // thread waiting in a Push, a Wake of `encoded` one waiting for a flush;
  // once it is joined both queues are finished again (a flush marker met
  // while stopping may have reopened one) and the convert thread joined.
  void Stop(KivThread& decodeThread, EncodedVideoQueue* encoded);
  bool IsStopping() const { return m_stop.load(); }

  // Decode thread: the loop of a decoder's decode thread up to the stop.
  // `decodeBlock(IEncodedFrame&)` is called for each block while the stream
  // has not stopped for a picture too large; `atMarker()` at each flush
  // marker, before the output passes it on; `atEnd()` when the input has
  // ended, before the YUV queue is finished (a decoder that holds pictures
  // back delivers them there).
  template <class DecodeBlock, class AtMarker, class AtEnd>
  void RunDecodeLoop(EncodedVideoQueue& encoded, DecodeBlock&& decodeBlock, AtMarker&& atMarker, AtEnd&& atEnd) {
    while (!m_stop.load()) {
      // Read before the Pop: a seek that reopens the input after the Pop has
      // found it finished and drained then ends the wait below at once.
      const uint64_t seenFlushes = encoded.FlushCount();
      KivPtr<IEncodedFrame> block = encoded.Pop();
      if (!block) {
        if (!m_tooLarge.load()) atEnd();
        // Set before the Finish, as the picture size's stop is.
        if (m_pictureFailed && !m_pictureDecoded) m_undecodable.store(true);
        m_yuvQueue.Finish();
        encoded.WaitForFlush(seenFlushes, m_stop);
        continue;
      }
      if (block->IsFlushMarker()) {
        atMarker();
        HandleFlushMarker(block->GetSeekGeneration());
        // The marker's flush reopened the output of a stream that has
        // stopped: it ends again behind the marker.
        if (m_tooLarge.load()) m_yuvQueue.Finish();
      } else if (!m_tooLarge.load()) {
        decodeBlock(*block);
      }
    }
  }

  // Decode thread. Whether a decoded picture is shown: a preroll picture is
  // decoded for its reference state only (counted as dropped; the threshold
  // is kept clear so that the pictures from the seek target on are all
  // shown), a late one is dropped unless it is a keyframe late by at most
  // kKeyframeAllowanceNs, since it starts a run of pictures that can be.
  bool Shows(int64_t timestamp, bool preroll, bool keyframe);
  // A frame for a decoded picture, counted as failed when none can be had.
  YuvFrame* TakeFrame(const YuvFramePoolTraits::Key& key);
  // Queues a filled frame and counts it decoded.
  void Deliver(YuvFrame* frame);
  void CountFailed() { m_failedFrames.fetch_add(1); }
  // A picture the codec refused, and one it decoded (preroll too): a stream
  // that ends having refused some and decoded none (an encrypted one) ends
  // in the unsupported error, told once the output is drained.
  void CountFailedDecode() {
    m_pictureFailed = true;
    CountFailed();
  }
  void NoteDecoded() { m_pictureDecoded = true; }
  // Ends the stream at a picture above the size limit.
  void StopForPictureSize();
  bool IsStoppedForPictureSize() const { return m_tooLarge.load(); }

  // Construction: a decoder that cannot be set up.
  void SetUnsupported() { m_error.store(static_cast<int32_t>(DecoderError::Unsupported)); }

  // Host thread.
  VideoFrameQueue* GetFrameQueue() { return &m_frameQueue; }
  YuvFrameQueue* GetYuvQueue() { return &m_yuvQueue; }
  void SetLateFrameThreshold(int64_t thresholdNs) { m_lateFrameThreshold.store(thresholdNs); }
  // The consumer's thread: it reads the output queue to tell whether the
  // pictures before a picture too large have all been taken.
  int32_t GetError();
  uint32_t GetDecodedFrames() const { return m_decodedFrames.load(); }
  uint32_t GetFailedFrames() const { return m_failedFrames.load(); }
  uint32_t GetDroppedFrames() const { return m_droppedFrames.load(); }

  // Any thread; takes m_poolMutex, and a buffer pool's lock when the frame
  // held the last reference to a buffer.
  void ReleaseFrame(YuvFrame* frame) override;
  void ReleaseFrame(VideoFrame* frame) override { m_videoFramePool.Put(frame); }

  // The planes of a YUV record as the converter reads them.
  static YuvPlanes PlanesOf(const YuvFrame& frame);

  static constexpr int64_t kKeyframeAllowanceNs = 10000000;

 private:
  void HandleFlushMarker(uint64_t seekGeneration);
  void ConvertThread();

  static constexpr size_t kMaxIdleFrames = 8;  // frames in flight: 5 queued + 2 in hand

  const Mode m_mode;
  // Declared before the pools that lock it and the queues that release into
  // them, so that it is destroyed last.
  KivMutex m_poolMutex{"PictureOutput", "m_poolMutex", 0};
  YuvFramePool m_yuvPool{m_poolMutex, "PictureOutput::m_yuvPool", kMaxIdleFrames};                // guarded by m_poolMutex
  VideoFramePool m_videoFramePool{m_poolMutex, "PictureOutput::m_videoFramePool", kMaxIdleFrames};  // guarded by m_poolMutex
  // After the pools, so destroyed before them: the frames the queues still
  // hold come home into live pools.
  YuvFrameQueue m_yuvQueue{CountLimit{5}, static_cast<FrameOwner<YuvFrame>*>(this)};
  VideoFrameQueue m_frameQueue{CountLimit{5}, static_cast<FrameOwner<VideoFrame>*>(this)};

  // Written by the host thread and the decode thread, read by both threads;
  // a reader may see an older value.
  std::atomic<int64_t> m_lateFrameThreshold{0};
  std::atomic<bool> m_stop{false};  // set once, by Stop
  // The seek generation of the last marker that could not be passed on to
  // the convert thread, which then takes it as if the marker had come.
  std::atomic<uint64_t> m_unmarkedGeneration{0};
  // Set by the decode thread when a picture above the limit stops the
  // stream; read by every thread. Never cleared.
  std::atomic<bool> m_tooLarge{false};
  std::atomic<bool> m_undecodable{false};  // set by the decode thread at the end of its input
  // The decode thread's own: whether any picture was refused, any decoded.
  bool m_pictureFailed = false;
  bool m_pictureDecoded = false;
  // Written during construction, and by GetError (the consumer's thread)
  // when it reports m_tooLarge.
  std::atomic<int32_t> m_error{0};
  std::atomic<uint32_t> m_decodedFrames{0};
  std::atomic<uint32_t> m_failedFrames{0};
  std::atomic<uint32_t> m_droppedFrames{0};

  // Last: started after everything above exists, joined by Stop.
  KivThread m_convertThread;
};
