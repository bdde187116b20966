#include "decode/Dav1dDecoder.h"

#include <algorithm>
#include <cstring>

#include "KivHost.h"
#include "decode/DecodeThreads.h"
#include "decode/PlaneCopy.h"

namespace {

// An av1C record: marker and version (0x81), profile and level, tier and
// depth, chroma layout, presentation delay; its configOBUs follow.
constexpr uint32_t kAv1cHeaderSize = 4;

// The chroma subsampling of a layout; monochrome is presented as 4:2:0.
void ShiftsOf(Dav1dPixelLayout layout, uint32_t* x, uint32_t* y) {
  *x = layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
  *y = layout == DAV1D_PIXEL_LAYOUT_I420 || layout == DAV1D_PIXEL_LAYOUT_I400 ? 1 : 0;
}

// Whether a temporal unit holds a sequence header OBU, from its OBU headers
// alone (type, extension flag, size field and its leb128 size). Only the
// last OBU of a block may go without a size, and runs to its end. A unit
// cut short answers true, so that dav1d's own reading decides.
bool HoldsSequenceHeader(const unsigned char* data, size_t size) {
  constexpr unsigned kSequenceHeader = 1;
  size_t at = 0;
  while (at < size) {
    const unsigned header = data[at];
    if (((header >> 3) & 15) == kSequenceHeader) return true;
    if (!(header & 2)) return false;  // no size: the last OBU
    at += (header & 4) ? 2 : 1;
    uint64_t obuSize = 0;
    for (unsigned byte = 0;; ++byte) {
      if (at >= size || byte == 8) return true;
      obuSize |= uint64_t(data[at] & 0x7f) << (7 * byte);
      if (!(data[at++] & 0x80)) break;
    }
    if (obuSize > size - at) return true;
    at += static_cast<size_t>(obuSize);
  }
  return false;
}

}  // namespace

Dav1dDecoder::Dav1dDecoder(const VideoMetadata& metadata, EncodedVideoQueue* encoded, Output output,
                           const PictureSizeLimit& limit, uint32_t threads)
    : m_output(output),
      m_encodedQueue(encoded),
      m_limit(limit),
      m_threads(threads ? threads : DecodeThreadsFor(metadata.codec, metadata.width, metadata.height)) {
  const CodecInitializationData& record = metadata.codecPrivate;
  if (record.size > kAv1cHeaderSize && record.data[0] == 0x81)
    m_configObus.Assign(record.data + kAv1cHeaderSize, record.size - kAv1cHeaderSize);
  if (!m_encodedQueue || metadata.codec != VideoCodec::AV1) {
    m_output.SetUnsupported();
    return;
  }
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = static_cast<int>(m_threads);
  settings.max_frame_delay = kMaxFrameDelay;
  settings.apply_grain = 1;
  // Frames of more pixels are refused before dav1d allocates for them.
  settings.frame_size_limit = static_cast<unsigned>(std::min<uint64_t>(m_limit.maxPixels, UINT32_MAX));
  settings.allocator.cookie = this;
  settings.allocator.alloc_picture_callback = &Dav1dDecoder::AllocPicture;
  settings.allocator.release_picture_callback = &Dav1dDecoder::ReleasePicture;
  settings.logger.cookie = nullptr;
  settings.logger.callback = nullptr;  // a damaged stream is counted, not logged
  Dav1dContext* context = nullptr;
  if (dav1d_open(&context, &settings) != 0) {
    m_output.SetUnsupported();
    return;
  }
  m_context.reset(context);
  // The converter first, so that it waits for the decoder's first picture.
  if (!m_output.Start() || !m_decodeThread.Start(&Dav1dDecoder::DecodeThread, this, "vp-decode")) m_output.SetUnsupported();
}

Dav1dDecoder::~Dav1dDecoder() {
  m_output.Stop(m_decodeThread, m_encodedQueue);
  // m_context closes next: dav1d's workers end, and every buffer it holds
  // goes back to the pool, which outlives it.
}

int Dav1dDecoder::AllocPicture(Dav1dPicture* picture, void* self) {
  auto* decoder = static_cast<Dav1dDecoder*>(self);
  const Dav1dPictureParameters& p = picture->p;
  if (p.w <= 0 || p.h <= 0 || !decoder->m_limit.Admits(static_cast<uint32_t>(p.w), static_cast<uint32_t>(p.h)))
    return DAV1D_ERR(ENOMEM);
  // dav1d's own layout: planes of a width and height rounded up to 128,
  // strides off multiples of 1024 (which alias in the caches), padded by
  // the alignment at the end.
  const bool highBitDepth = p.bpc > 8;
  const bool chroma = p.layout != DAV1D_PIXEL_LAYOUT_I400;
  const size_t width = (static_cast<size_t>(p.w) + 127) & ~size_t{127};
  const size_t height = (static_cast<size_t>(p.h) + 127) & ~size_t{127};
  uint32_t shiftX = 0, shiftY = 0;
  ShiftsOf(p.layout, &shiftX, &shiftY);
  size_t yStride = width << (highBitDepth ? 1 : 0);
  size_t uvStride = chroma ? yStride >> shiftX : 0;
  if (!(yStride & 1023)) yStride += DAV1D_PICTURE_ALIGNMENT;
  if (chroma && !(uvStride & 1023)) uvStride += DAV1D_PICTURE_ALIGNMENT;
  const size_t ySize = yStride * height;
  const size_t uvSize = uvStride * (height >> shiftY);
  static_assert(FrameBufferPool::kAlignment % DAV1D_PICTURE_ALIGNMENT == 0, "dav1d's planes are aligned");
  unsigned char* data = nullptr;
  void* held = decoder->m_buffers.Lend(ySize + 2 * uvSize + DAV1D_PICTURE_ALIGNMENT, &data);
  if (!held) return DAV1D_ERR(ENOMEM);
  picture->data[0] = data;
  picture->data[1] = chroma ? data + ySize : nullptr;
  picture->data[2] = chroma ? data + ySize + uvSize : nullptr;
  picture->stride[0] = static_cast<ptrdiff_t>(yStride);
  picture->stride[1] = static_cast<ptrdiff_t>(uvStride);
  picture->allocator_data = held;
  return 0;
}

void Dav1dDecoder::ReleasePicture(Dav1dPicture* picture, void*) { FrameBufferPool::Release(picture->allocator_data); }

bool Dav1dDecoder::Admits(const unsigned char* data, size_t size) const {
  // dav1d's reading of a sequence header sets up a decoder of its own each
  // time: units without one (all but the keyframes', mostly) are not given
  // to it.
  if (!HoldsSequenceHeader(data, size)) return true;
  Dav1dSequenceHeader header;
  if (dav1d_parse_sequence_header(&header, data, size) != 0) return true;  // none here
  return header.max_width > 0 && header.max_height > 0 &&
         m_limit.Admits(static_cast<uint32_t>(header.max_width), static_cast<uint32_t>(header.max_height));
}

void Dav1dDecoder::DecodeThread() {
  tmTaskletZone zone(2, "Dav1dDecoder::DecodeThread");
  Flush();
  m_output.RunDecodeLoop(
      *m_encodedQueue, [this](IEncodedFrame& block) { DecodeBlock(block); }, [this] { Flush(); },
      [this] { DrainPictures(); });
}

void Dav1dDecoder::Flush() {
  // Pictures held back from before a seek are dropped with the rest of
  // dav1d's state; the track's sequence header starts it afresh.
  dav1d_flush(m_context.get());
  if (!m_configObus.size) return;
  if (!Admits(m_configObus.data, m_configObus.size)) {
    m_output.StopForPictureSize();
    return;
  }
  Send(m_configObus.data, m_configObus.size, 0, true);
}

void Dav1dDecoder::DecodeBlock(IEncodedFrame& block) {
  const int32_t laces = block.GetFrameCount();
  for (int32_t lace = 0; lace < laces && !m_output.IsStopping() && !m_output.IsStoppedForPictureSize(); ++lace) {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    if (!block.GetFrame(lace, &data, &size) || !data || !size) continue;
    if (!Admits(data, size)) {
      m_output.StopForPictureSize();
      return;
    }
    if (!Send(data, size, block.GetTimestamp(), block.IsPreroll())) m_output.CountFailedDecode();
  }
}

bool Dav1dDecoder::Send(const unsigned char* data, uint32_t size, int64_t timestamp, bool preroll) {
  Dav1dData in{};
  uint8_t* bytes = dav1d_data_create(&in, size);
  if (!bytes) return false;
  std::memcpy(bytes, data, size);
  in.m.timestamp = timestamp;
  // The offset field is ours: dav1d carries it to the picture untouched.
  in.m.offset = preroll ? 1 : 0;
  bool refused = false;
  // dav1d takes the unit in steps while it has pictures to hand out first;
  // one picture taken per step keeps its frame threads busy.
  while (in.sz > 0 && !m_output.IsStopping() && !m_output.IsStoppedForPictureSize()) {
    const int sent = dav1d_send_data(m_context.get(), &in);
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
      refused = true;
      break;
    }
    TakePicture();
  }
  dav1d_data_unref(&in);  // what dav1d did not take
  return !refused;
}

bool Dav1dDecoder::TakePicture() {
  Dav1dPicture picture{};
  const int got = dav1d_get_picture(m_context.get(), &picture);
  if (got == DAV1D_ERR(EAGAIN)) return false;
  if (got < 0) {
    // A frame its workers failed to decode.
    m_output.CountFailedDecode();
    return true;
  }
  m_output.NoteDecoded();
  Deliver(picture);
  dav1d_picture_unref(&picture);
  return true;
}

void Dav1dDecoder::DrainPictures() {
  // The first call after a unit was sent answers without waiting; from the
  // second on dav1d waits for the frames it is decoding, and has none left
  // when it answers that it has nothing.
  for (int idle = 0; idle < 2 && !m_output.IsStopping() && !m_output.IsStoppedForPictureSize();)
    idle = TakePicture() ? 0 : idle + 1;
}

void Dav1dDecoder::Deliver(const Dav1dPicture& picture) {
  const bool keyframe = picture.frame_hdr && picture.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY;
  if (!m_output.Shows(picture.m.timestamp, picture.m.offset != 0, keyframe)) return;
  if (picture.p.w <= 0 || picture.p.h <= 0) {
    m_output.CountFailed();
    return;
  }
  const uint32_t width = static_cast<uint32_t>(picture.p.w);
  const uint32_t height = static_cast<uint32_t>(picture.p.h);
  if (!m_limit.Admits(width, height)) {
    m_output.StopForPictureSize();
    return;
  }
  uint32_t shiftX = 0, shiftY = 0;
  ShiftsOf(picture.p.layout, &shiftX, &shiftY);
  const bool eightBit = picture.p.bpc == 8;
  const bool mono = picture.p.layout == DAV1D_PIXEL_LAYOUT_I400;
  void* held = eightBit && !mono ? m_buffers.Hold(picture.allocator_data) : nullptr;
  const YuvFramePoolTraits::Key key{width, height, shiftX, shiftY, false, held == nullptr};
  VpxYuvFrame* frame = m_output.TakeFrame(key);
  if (!frame) {
    FrameBufferPool::Release(held);
    return;
  }
  frame->timestamp = picture.m.timestamp;
  const auto* y = static_cast<const unsigned char*>(picture.data[0]);
  const auto* u = static_cast<const unsigned char*>(picture.data[1]);
  const auto* v = static_cast<const unsigned char*>(picture.data[2]);
  if (held) {
    frame->held[0] = held;
    frame->y = const_cast<unsigned char*>(y);
    frame->u = const_cast<unsigned char*>(u);
    frame->v = const_cast<unsigned char*>(v);
    frame->yPitch = static_cast<uint32_t>(picture.stride[0]);
    frame->uPitch = frame->vPitch = static_cast<uint32_t>(picture.stride[1]);
  } else {
    // The pool serves only frames of this very key, so every plane below is
    // exactly the size the frame was made with.
    const unsigned depth = static_cast<unsigned>(picture.p.bpc);
    CopyPlaneTo8Bit(y, picture.stride[0], !eightBit, depth, width, height, frame->y, frame->yPitch);
    const uint32_t chromaWidth = frame->ChromaWidth(), chromaHeight = frame->ChromaHeight();
    if (mono) {
      std::memset(frame->u, 128, static_cast<size_t>(frame->uPitch) * chromaHeight);
      std::memset(frame->v, 128, static_cast<size_t>(frame->vPitch) * chromaHeight);
    } else {
      CopyPlaneTo8Bit(u, picture.stride[1], !eightBit, depth, chromaWidth, chromaHeight, frame->u, frame->uPitch);
      CopyPlaneTo8Bit(v, picture.stride[1], !eightBit, depth, chromaWidth, chromaHeight, frame->v, frame->vPitch);
    }
  }
  m_output.Deliver(frame);
}
