#include "decode/VpxDecoder.h"

#include <algorithm>
#include <cstring>

#include <vpx/vp8dx.h>

#include "KivHost.h"
#include "decode/DecodeThreads.h"
#include "decode/PlaneCopy.h"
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

// Copies `rows` rows of `width` samples of one plane into packed 8-bit rows
// of `pitch` bytes. High-bit-depth samples (16-bit storage) are rounded to 8
// bits. The caller keeps width and rows within the plane's visible size.
void CopyPlane(const vpx_image_t& image, int plane, uint32_t width, uint32_t rows, unsigned char* out,
               uint32_t pitch) {
  CopyPlaneTo8Bit(image.planes[plane], image.stride[plane], (image.fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0,
                  image.bit_depth, width, rows, out, pitch);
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
    : m_output(output),
      m_encodedQueue(encoded),
      m_iface(InterfaceFor(metadata.codec)),
      m_codecKind(metadata.codec),
      m_limit(limit),
      m_threads(threads ? threads : DecodeThreadsFor(metadata.codec, metadata.width, metadata.height)) {
  if (!m_encodedQueue || !m_iface || !m_codec.Open(m_iface, m_threads, m_buffers)) {
    m_output.SetUnsupported();
    return;
  }
  // The converter first, so that it waits for the decoder's first picture.
  if (!m_output.Start() || !m_decodeThread.Start(&VpxDecoder::DecodeThread, this, "vp-decode")) m_output.SetUnsupported();
}

VpxDecoder::~VpxDecoder() {
  m_output.Stop(m_decodeThread, m_encodedQueue);
}

bool VpxDecoder::Admits(const unsigned char* data, uint32_t size) const {
  const DeclaredPictureSizes declared = PeekPictureSizes(m_codecKind, data, size);
  for (uint32_t i = 0; i < declared.count; ++i)
    if (!m_limit.Admits(declared.sizes[i].width, declared.sizes[i].height)) return false;
  return true;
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
  // libvpx keeps no pictures back, and its contexts carry on across a seek.
  m_output.RunDecodeLoop(
      *m_encodedQueue, [this](IEncodedFrame& block) { DecodeBlock(block); }, [] {}, [] {});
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
  for (int32_t lace = 0; lace < laces && !m_output.IsStopping() && !m_output.IsStoppedForPictureSize(); ++lace)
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
    m_output.StopForPictureSize();
    return;
  }
  const bool keyframe = IsKeyframe(data, size);

  // A block has one alpha picture, for its first lace. A failed alpha
  // picture costs only the alpha: the picture is still decoded (skipping it
  // would damage every picture up to the next keyframe) and shown opaque.
  const bool alphaDecoded = m_alpha != AlphaState::Absent && lace == 0 && DecodeAlpha(block, keyframe);

  if (!m_codec.Decode(data, size)) {
    m_output.CountFailedDecode();
    return;
  }
  m_output.NoteDecoded();
  if (m_output.Shows(timestamp, block.IsPreroll(), keyframe)) Deliver(timestamp, alphaDecoded);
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
      m_output.CountFailed();
      continue;
    }
    // A size the headers did not show (libvpx also decodes frames that
    // follow one another without a superframe index): no pool grows for it.
    if (!m_limit.Admits(image->d_w, image->d_h)) {
      m_output.StopForPictureSize();
      return;
    }
    const bool borrow = m_codec.DecodesIntoPool() && IsEightBit(*image);
    const bool borrowAlpha = hasAlphaPlane && alpha && m_alphaCodec.DecodesIntoPool() && IsEightBit(*alpha) &&
                             alpha->d_w == image->d_w && alpha->d_h == image->d_h;
    const YuvFramePoolTraits::Key key{image->d_w, image->d_h, image->x_chroma_shift, image->y_chroma_shift,
                                      hasAlphaPlane, !borrow, !borrowAlpha};
    YuvFrame* frame = m_output.TakeFrame(key);
    if (!frame) continue;
    frame->timestamp = timestamp;
    FillPlanes(*image, borrow, frame);
    if (hasAlphaPlane) FillAlpha(alpha, borrowAlpha, frame);
    m_output.Deliver(frame);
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
