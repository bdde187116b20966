#include "decode/VpxDecoder.h"

#include <algorithm>
#include <cstring>

#include <vpx/vp8dx.h>

#include "KivHost.h"
#include "decode/DecodeThreads.h"
#include "decode/VpxFrameHeader.h"

namespace {

vpx_codec_iface_t* InterfaceFor(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return vpx_codec_vp8_dx();
    case VideoCodec::VP9: return vpx_codec_vp9_dx();
    case VideoCodec::AV1:  // decoded by Dav1dDecoder
    case VideoCodec::None: break;
  }
  return nullptr;
}

// Unsigned, as the controller compares media times: a negative threshold
// (media time below the controller's margin) lies after every picture.
bool IsBefore(int64_t timestamp, int64_t threshold) {
  return static_cast<uint64_t>(timestamp) < static_cast<uint64_t>(threshold);
}

// Copies `rows` rows of `width` samples of one plane into packed 8-bit rows
// of `pitch` bytes. High-bit-depth samples (16-bit storage) are rounded to 8
// bits. The caller keeps width and rows within the plane's visible size.
void CopyPlane(const vpx_image_t& image, int plane, uint32_t width, uint32_t rows, unsigned char* out,
               uint32_t pitch) {
  const unsigned char* in = image.planes[plane];
  const int stride = image.stride[plane];
  if (!(image.fmt & VPX_IMG_FMT_HIGHBITDEPTH)) {
    for (uint32_t row = 0; row < rows; ++row)
      std::memcpy(out + static_cast<size_t>(row) * pitch, in + static_cast<ptrdiff_t>(row) * stride, width);
    return;
  }
  const unsigned shift = image.bit_depth > 8 ? image.bit_depth - 8 : 0;
  const unsigned half = shift ? 1u << (shift - 1) : 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const auto* samples = reinterpret_cast<const uint16_t*>(in + static_cast<ptrdiff_t>(row) * stride);
    unsigned char* line = out + static_cast<size_t>(row) * pitch;
    for (uint32_t x = 0; x < width; ++x) line[x] = static_cast<unsigned char>(std::min((samples[x] + half) >> shift, 255u));
  }
}

// Fills the frame's own alpha plane from the alpha picture where both have
// pixels, and opaque everywhere else (no alpha picture, or one of another
// size), so an alpha plane never shows stale or undefined values.
void CopyAlpha(const vpx_image_t* alpha, VpxYuvFrame* frame) {
  uint32_t width = 0;
  uint32_t rows = 0;
  if (alpha) {
    width = std::min(alpha->d_w, frame->width);
    rows = std::min(alpha->d_h, frame->height);
    CopyPlane(*alpha, VPX_PLANE_Y, width, rows, frame->a, frame->aPitch);
  }
  for (uint32_t row = 0; row < frame->height; ++row) {
    unsigned char* line = frame->a + static_cast<size_t>(row) * frame->aPitch;
    const uint32_t from = row < rows ? width : 0;
    std::memset(line + from, 255, frame->width - from);
  }
}

bool IsEightBit(const vpx_image_t& image) { return !(image.fmt & VPX_IMG_FMT_HIGHBITDEPTH); }

}  // namespace

VpxDecoder::CodecContext::~CodecContext() {
  if (m_open) vpx_codec_destroy(&m_context);
}

bool VpxDecoder::CodecContext::Open(vpx_codec_iface_t* iface, uint32_t threads, FrameBufferPool& buffers) {
  vpx_codec_dec_cfg_t config{};
  config.threads = threads;
  // A failed init leaves nothing to destroy.
  m_open = vpx_codec_dec_init(&m_context, iface, &config, 0) == VPX_CODEC_OK;
  m_intoPool = m_open && buffers.AttachTo(&m_context);
  m_threads = threads;
  // VP8 threads its token partitions.
  m_rowMtUndecided = m_open && threads > 1 && iface == vpx_codec_vp9_dx();
  return m_open;
}

bool VpxDecoder::CodecContext::Decode(const unsigned char* data, uint32_t size) {
  if (m_rowMtUndecided) {
    // Frames before the first keyframe are refused before libvpx sets up;
    // a stream that starts on an intra-only frame leaves it off.
    if (const uint32_t columns = PeekVp9KeyframeTileColumns(data, size)) {
      m_rowMtUndecided = false;
      if (WantsVp9RowMultithreading(columns, m_threads)) vpx_codec_control(&m_context, VP9D_SET_ROW_MT, 1);
    }
  }
  return vpx_codec_decode(&m_context, data, size, nullptr, 0) == VPX_CODEC_OK;
}

VpxDecoder::VpxDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded, Output output,
                       const PictureSizeLimit& limit, uint32_t threads)
    : m_encodedQueue(encoded),
      m_iface(InterfaceFor(metadata.codec)),
      m_output(output),
      m_codecKind(metadata.codec),
      m_limit(limit),
      m_threads(threads ? threads : DecodeThreadsFor(metadata.width, metadata.height)) {
  if (!m_encodedQueue || !m_iface || !m_codec.Open(m_iface, m_threads, m_buffers)) {
    m_error = static_cast<int32_t>(DecoderError::Unsupported);
    return;
  }
  // The converter first, so that it waits for the decoder's first picture.
  const bool converting = m_output == Output::Bgra;
  if ((converting && !m_convertThread.Start(&VpxDecoder::ConvertThread, this)) ||
      !m_decodeThread.Start(&VpxDecoder::DecodeThread, this))
    m_error = static_cast<int32_t>(DecoderError::Unsupported);
}

VpxDecoder::~VpxDecoder() {
  // The stop flag goes first, so that a thread woken by a Finish below finds
  // it set. Either thread may be waiting in a Push or Pop of the queues it
  // shares (woken by Finish), or for a seek to reopen its input (woken by
  // Finish or Wake).
  m_stop.store(true);
  m_frameQueue.Finish();
  m_yuvQueue.Finish();
  if (m_encodedQueue) m_encodedQueue->Wake();
  m_decodeThread.Join();
  // A flush marker met while stopping may have reopened the YUV queue after
  // the Finish above; with DecodeThread gone nothing reopens it again.
  m_frameQueue.Finish();
  m_yuvQueue.Finish();
  m_convertThread.Join();
}

YuvPlanes VpxDecoder::PlanesOf(const YuvFrame& frame) {
  return YuvPlanes{frame.y,      frame.u,      frame.v,           frame.a,
                   frame.yPitch, frame.uPitch, frame.vPitch,      frame.aPitch,
                   frame.width,  frame.height, frame.chromaShift, frame.chromaShiftY,
                   frame.ChromaWidth(), frame.ChromaHeight()};
}

void VpxDecoder::ReleaseFrame(YuvFrame* frame) {
  // The buffers first: the frame pool may free the record.
  for (void*& held : frame->held) {
    FrameBufferPool::Release(held);
    held = nullptr;
  }
  m_yuvPool.Put(frame);
}

int32_t VpxDecoder::GetError() {
  if (m_error.load() == 0 && m_tooLarge.load()) {
    // The stream ended at the picture too large; its error waits until the
    // consumer has taken every picture before it.
    auto drained = [](auto& queue) { return queue.IsFinished() && !queue.Peek(0); };
    if (m_output == Output::Bgra ? drained(m_frameQueue) : drained(m_yuvQueue))
      m_error.store(static_cast<int32_t>(DecoderError::PictureTooLarge));
  }
  return m_error.load();
}

bool VpxDecoder::Admits(const unsigned char* data, uint32_t size) const {
  const DeclaredPictureSizes declared = PeekPictureSizes(m_codecKind, data, size);
  for (uint32_t i = 0; i < declared.count; ++i)
    if (!m_limit.Admits(declared.sizes[i].width, declared.sizes[i].height)) return false;
  return true;
}

void VpxDecoder::StopForPictureSize() {
  // Set before the Finish, so that a consumer that sees the output end
  // finds the cause.
  m_tooLarge.store(true);
  m_yuvQueue.Finish();
}

bool VpxDecoder::IsKeyframe(const unsigned char* data, uint32_t size) const {
  // Read from the frame's own header: the context's stream information is
  // only refreshed by the VP8 decoder, the VP9 one keeps its first frame's.
  vpx_codec_stream_info_t info;
  std::memset(&info, 0, sizeof(info));
  info.sz = sizeof(info);
  return vpx_codec_peek_stream_info(m_iface, data, size, &info) == VPX_CODEC_OK && info.is_kf;
}

void VpxDecoder::DecodeThread() {
  tmTaskletZone zone(2, "VpxDecoder::DecodeThread");
  while (!m_stop.load()) {
    // Read before the Pop: a seek that reopens the input after the Pop has
    // found it finished and drained then ends the wait below at once.
    const uint64_t seenFlushes = m_encodedQueue->FlushCount();
    KivPtr<IEncodedFrame> block = m_encodedQueue->Pop();
    if (!block) {
      m_yuvQueue.Finish();
      m_encodedQueue->WaitForFlush(seenFlushes, m_stop);
      continue;
    }
    if (block->IsFlushMarker()) {
      HandleFlushMarker(block->GetSeekGeneration());
      // The marker's flush reopened the output of a stream that has
      // stopped: it ends again behind the marker.
      if (m_tooLarge.load()) m_yuvQueue.Finish();
    } else if (!m_tooLarge.load()) {
      DecodeBlock(*block);
    }
  }
}

void VpxDecoder::HandleFlushMarker(uint64_t seekGeneration) {
  // The output queue is the consumer's to flush (its seek did); this thread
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

void VpxDecoder::DecodeBlock(IEncodedFrame& block) {
  if (m_alpha == AlphaState::Undecided) {
    // The first block decides for the decoder's life. An alpha context that
    // cannot be opened leaves the pictures without alpha: opaque.
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    const bool carriesAlpha = block.GetAdditionalData(&data, &size) && data && size;
    m_alpha = carriesAlpha && m_alphaCodec.Open(m_iface, m_threads, m_buffers) ? AlphaState::Lost : AlphaState::Absent;
  }
  const int32_t laces = block.GetFrameCount();
  const int64_t timestamp = block.GetTimestamp();
  for (int32_t lace = 0; lace < laces && !m_stop.load() && !m_tooLarge.load(); ++lace)
    DecodeLace(block, lace, timestamp);
}

bool VpxDecoder::DecodeAlpha(IEncodedFrame& block, bool pictureIsKeyframe) {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  if (!block.GetAdditionalData(&data, &size) || !data || !size) {
    // Later alpha pictures refer to the one that is missing here.
    m_alpha = AlphaState::Lost;
    return false;
  }
  const bool alphaIsKeyframe = IsKeyframe(data, size);
  // An alpha picture that does not restart with its picture refers to
  // pictures from before that keyframe: it cannot belong to this one.
  if (pictureIsKeyframe && !alphaIsKeyframe) m_alpha = AlphaState::Lost;
  if (m_alpha != AlphaState::Synced && !alphaIsKeyframe) return false;
  if (!m_alphaCodec.Decode(data, size)) {
    m_failedAlphaFrames.fetch_add(1);
    m_alpha = AlphaState::Lost;
    return false;
  }
  m_alpha = AlphaState::Synced;
  return true;
}

void VpxDecoder::DecodeLace(IEncodedFrame& block, int32_t lace, int64_t timestamp) {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  if (!block.GetFrame(lace, &data, &size) || !data || !size) return;
  // The alpha picture is decoded by libvpx as well and allocates as much.
  const unsigned char* alphaData = nullptr;
  uint32_t alphaSize = 0;
  const bool alphaAdmitted = m_alpha == AlphaState::Absent || lace != 0 ||
                             !block.GetAdditionalData(&alphaData, &alphaSize) || !alphaData ||
                             Admits(alphaData, alphaSize);
  if (!alphaAdmitted || !Admits(data, size)) {
    StopForPictureSize();
    return;
  }
  const bool keyframe = IsKeyframe(data, size);

  // A block has one alpha picture, for its first lace. A failed alpha
  // picture costs only the alpha: the picture is still decoded (skipping it
  // would damage every picture up to the next keyframe) and shown opaque.
  const bool alphaDecoded = m_alpha != AlphaState::Absent && lace == 0 && DecodeAlpha(block, keyframe);

  if (!m_codec.Decode(data, size)) {
    m_failedFrames.fetch_add(1);
    return;
  }
  if (block.IsPreroll()) {
    // Decoded for its reference state only; the threshold is kept clear so
    // that the pictures from the seek target on are all shown. A seek
    // skips it: counted as dropped.
    m_lateFrameThreshold.store(0);
    m_droppedFrames.fetch_add(1);
    return;
  }
  const int64_t threshold = m_lateFrameThreshold.load();
  if (IsBefore(timestamp, threshold)) {
    const uint64_t lateBy = static_cast<uint64_t>(threshold) - static_cast<uint64_t>(timestamp);
    if (!keyframe || lateBy > static_cast<uint64_t>(kKeyframeAllowanceNs)) {
      m_droppedFrames.fetch_add(1);
      return;
    }
  }
  Deliver(timestamp, alphaDecoded);
}

void VpxDecoder::Deliver(int64_t timestamp, bool alphaDecoded) {
  const vpx_image_t* alpha = nullptr;
  if (alphaDecoded) {
    vpx_codec_iter_t alphaIter = nullptr;
    alpha = vpx_codec_get_frame(m_alphaCodec.Get(), &alphaIter);
  }
  const bool hasAlphaPlane = m_alpha != AlphaState::Absent;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* image = vpx_codec_get_frame(m_codec.Get(), &iter)) {
    // libvpx gives shifts of 0 or 1 and visible sizes above 0; anything else
    // would be a layout the converter does not read (or a flush marker).
    if (image->d_w == 0 || image->d_h == 0 || image->x_chroma_shift > 1 || image->y_chroma_shift > 1) {
      m_failedFrames.fetch_add(1);
      continue;
    }
    // A size the headers did not show (libvpx also decodes frames that
    // follow one another without a superframe index): no pool grows for it.
    if (!m_limit.Admits(image->d_w, image->d_h)) {
      StopForPictureSize();
      return;
    }
    const bool borrow = m_codec.DecodesIntoPool() && IsEightBit(*image);
    const bool borrowAlpha = hasAlphaPlane && alpha && m_alphaCodec.DecodesIntoPool() && IsEightBit(*alpha) &&
                             alpha->d_w == image->d_w && alpha->d_h == image->d_h;
    const YuvFramePoolTraits::Key key{image->d_w, image->d_h, image->x_chroma_shift, image->y_chroma_shift,
                                      hasAlphaPlane, !borrow, !borrowAlpha};
    YuvFrame* frame = m_yuvPool.Get(key);
    if (!frame) {
      m_failedFrames.fetch_add(1);
      continue;
    }
    frame->timestamp = timestamp;
    FillPlanes(*image, borrow, frame);
    if (hasAlphaPlane) FillAlpha(alpha, borrowAlpha, frame);
    m_yuvQueue.Push(frame);
    m_decodedFrames.fetch_add(1);
  }
}

void VpxDecoder::FillPlanes(const vpx_image_t& image, bool borrow, YuvFrame* frame) {
  if (borrow) {
    frame->held[0] = m_buffers.Hold(image);
    frame->y = image.planes[VPX_PLANE_Y];
    frame->u = image.planes[VPX_PLANE_U];
    frame->v = image.planes[VPX_PLANE_V];
    frame->yPitch = static_cast<uint32_t>(image.stride[VPX_PLANE_Y]);
    frame->uPitch = static_cast<uint32_t>(image.stride[VPX_PLANE_U]);
    frame->vPitch = static_cast<uint32_t>(image.stride[VPX_PLANE_V]);
    return;
  }
  // The pool serves only frames of this very key, so every plane below is
  // exactly the size the frame was made with.
  const uint32_t chromaWidth = frame->ChromaWidth();
  CopyPlane(image, VPX_PLANE_Y, frame->width, frame->height, frame->y, frame->yPitch);
  CopyPlane(image, VPX_PLANE_U, chromaWidth, frame->ChromaHeight(), frame->u, frame->uPitch);
  CopyPlane(image, VPX_PLANE_V, chromaWidth, frame->ChromaHeight(), frame->v, frame->vPitch);
}

void VpxDecoder::FillAlpha(const vpx_image_t* alpha, bool borrow, YuvFrame* frame) {
  if (borrow) {
    frame->held[1] = m_buffers.Hold(*alpha);
    frame->a = alpha->planes[VPX_PLANE_Y];
    frame->aPitch = static_cast<uint32_t>(alpha->stride[VPX_PLANE_Y]);
    return;
  }
  CopyAlpha(alpha, frame);
}

void VpxDecoder::ConvertThread() {
  tmTaskletZone zone(2, "VpxDecoder::ConvertThread");
  // The seek generation of the pictures coming in: that of the last marker
  // met. The consumer flushes the output queue once per seek, so its flush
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
