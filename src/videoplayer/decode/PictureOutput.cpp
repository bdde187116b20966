#include "decode/PictureOutput.h"

#include <algorithm>

#include "KivHost.h"

namespace {

// Unsigned, as the controller compares media times: a negative threshold
// (media time below the controller's margin) lies after every picture.
bool IsBefore(int64_t timestamp, int64_t threshold) {
  return static_cast<uint64_t>(timestamp) < static_cast<uint64_t>(threshold);
}

}  // namespace

PictureOutput::PictureOutput(Mode mode) : m_mode(mode) {}

bool PictureOutput::Start() {
  return m_mode == Mode::Yuv || m_convertThread.Start(&PictureOutput::ConvertThread, this, "vp-convert");
}

void PictureOutput::Stop(KivThread& decodeThread, EncodedVideoQueue* encoded) {
  // The stop flag goes first, so that a thread woken by a Finish below finds
  // it set.
  m_stop.store(true);
  m_frameQueue.Finish();
  m_yuvQueue.Finish();
  if (encoded) encoded->Wake();
  decodeThread.Join();
  // With the decode thread gone nothing reopens the YUV queue again.
  m_frameQueue.Finish();
  m_yuvQueue.Finish();
  m_convertThread.Join();
}

YuvPlanes PictureOutput::PlanesOf(const YuvFrame& frame) {
  return YuvPlanes{frame.y,      frame.u,      frame.v,           frame.a,
                   frame.yPitch, frame.uPitch, frame.vPitch,      frame.aPitch,
                   frame.width,  frame.height, frame.chromaShift, frame.chromaShiftY,
                   frame.ChromaWidth(), frame.ChromaHeight()};
}

void PictureOutput::ReleaseFrame(YuvFrame* frame) {
  // The buffers first: the frame pool may free the record.
  for (void*& held : frame->held) {
    FrameBufferPool::Release(held);
    held = nullptr;
  }
  m_yuvPool.Put(frame);
}

int32_t PictureOutput::GetError() {
  const bool tooLarge = m_tooLarge.load();
  if (m_error.load() == 0 && (tooLarge || m_undecodable.load())) {
    // The stream ended at the picture too large (or at the end of a stream
    // none of whose pictures decoded); its error waits until the consumer
    // has taken every picture before it.
    auto drained = [](auto& queue) { return queue.IsFinished() && !queue.Peek(0); };
    if (m_mode == Mode::Bgra ? drained(m_frameQueue) : drained(m_yuvQueue))
      m_error.store(static_cast<int32_t>(tooLarge ? DecoderError::PictureTooLarge : DecoderError::Unsupported));
  }
  return m_error.load();
}

void PictureOutput::StopForPictureSize() {
  // Set before the Finish, so that a consumer that sees the output end
  // finds the cause.
  m_tooLarge.store(true);
  m_yuvQueue.Finish();
}

void PictureOutput::HandleFlushMarker(uint64_t seekGeneration) {
  // The picture queue is the consumer's to flush (its seek did); this thread
  // never takes back a picture the consumer may be reading.
  m_yuvQueue.Flush();
  // A new block, never a pooled frame (markers are freed when released).
  // Without one the generation goes over aside; an empty handle would read
  // as the end of the input.
  if (YuvFrame* marker = YuvFramePoolTraits::Allocate(YuvFramePoolTraits::Key{0, 0, 0, 0, false})) {
    marker->timestamp = static_cast<int64_t>(seekGeneration);
    m_yuvQueue.Push(marker);
  } else {
    m_failedFrames.fetch_add(1);
    m_unmarkedGeneration.store(seekGeneration);
  }
  m_lateFrameThreshold.store(0);
}

bool PictureOutput::Shows(int64_t timestamp, bool preroll, bool keyframe) {
  if (preroll) {
    m_lateFrameThreshold.store(0);
    m_droppedFrames.fetch_add(1);
    return false;
  }
  const int64_t threshold = m_lateFrameThreshold.load();
  if (IsBefore(timestamp, threshold)) {
    const uint64_t lateBy = static_cast<uint64_t>(threshold) - static_cast<uint64_t>(timestamp);
    if (!keyframe || lateBy > static_cast<uint64_t>(kKeyframeAllowanceNs)) {
      m_droppedFrames.fetch_add(1);
      return false;
    }
  }
  return true;
}

PictureOutput::YuvFrame* PictureOutput::TakeFrame(const YuvFramePoolTraits::Key& key) {
  YuvFrame* frame = m_yuvPool.Get(key);
  if (!frame) m_failedFrames.fetch_add(1);
  return frame;
}

void PictureOutput::Deliver(YuvFrame* frame) {
  m_yuvQueue.Push(frame);
  m_decodedFrames.fetch_add(1);
}

void PictureOutput::ConvertThread() {
  tmTaskletZone zone(2, "PictureOutput::ConvertThread");
  // The seek generation of the pictures coming in: that of the last marker
  // met. The consumer flushes the picture queue once per seek, so its flush
  // count names the seek it waits for; pictures (and the end of the input)
  // of any other seek are stale and are handed back rather than queued.
  uint64_t generation = m_frameQueue.FlushCount();
  while (!m_stop.load()) {
    const uint64_t seenFlushes = m_yuvQueue.FlushCount();
    FrameHandle<YuvFrame> yuv = m_yuvQueue.Pop();
    generation = std::max(generation, m_unmarkedGeneration.load());  // generations only grow
    if (!yuv) {
      m_frameQueue.FinishUnlessFlushedSince(generation);
      m_yuvQueue.WaitForFlush(seenFlushes, m_stop);
      continue;
    }
    if (yuv->IsFlushMarker()) {
      generation = static_cast<uint64_t>(yuv->timestamp);
      continue;  // the marker's handle frees it
    }
    // Only while a newer picture waits: the newest one is always shown.
    if (IsBefore(yuv->timestamp, m_lateFrameThreshold.load()) && m_yuvQueue.Size() > 0) {
      m_droppedFrames.fetch_add(1);
      continue;
    }
    VideoFrame* out = m_videoFramePool.Get(VideoFramePoolTraits::Key{yuv->width, yuv->height});
    if (!out) {
      m_failedFrames.fetch_add(1);
      continue;
    }
    out->timestamp = yuv->timestamp;
    ConvertToBgra(PlanesOf(*yuv.get()), out->pixels, out->averageColour);
    m_frameQueue.PushUnlessFlushedSince(out, generation);
  }
}
