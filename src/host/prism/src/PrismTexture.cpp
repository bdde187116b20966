/*
 * Holds a picture in plain memory behind the texture interfaces. CreateTexture has the class
 * factory make an empty object, then Init gives it its size and pixels. Until Init succeeds, and
 * again after Destroy, m_valid is false, and uploads, colour changes and PNG saving do nothing.
 */
#include "PrismTexture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "PngWriter.h"
#include "quill/QuObject.h"

namespace prism {
namespace {

const Qu::InterfaceEntry kTextureInterfaces[] = {
    {&Qu::kRootIID, 0},
    {&IPrismTextureRes::kIID, 0},
    {&IPrismTextureReadback::kIID, 0},
    {nullptr, 0},
};

}  // namespace

bool PrismTexture::Init(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  try {
    // Allocates before the size fields change, so running out of memory leaves width, height and
    // validity as they were.
    m_pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_width = width;
  m_height = height;
  m_valid = true;
  return true;
}

void PrismTexture::UpdatePixels(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels,
                                int32_t pitch) {
  // 64-bit sums: a rectangle's end must not wrap round into the texture.
  if (!m_valid || !pixels || x < 0 || y < 0 || width <= 0 || height <= 0 ||
      static_cast<int64_t>(x) + width > m_width || static_cast<int64_t>(y) + height > m_height ||
      static_cast<int64_t>(pitch) < static_cast<int64_t>(width) * 4)
    return;
  const auto* source = static_cast<const uint8_t*>(pixels);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  // Rows are copied singly since the source pitch may exceed the row. In a texture 100 wide, x =
  // 10, y = 2, row 1 lands at byte (3 * 100 + 10) * 4 = 1240.
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(&m_pixels[(static_cast<size_t>(y + row) * m_width + x) * 4], source + static_cast<size_t>(pitch) * row,
                rowBytes);
  // PrismWindow compares this count to decide whether to upload again, so a refused call must not
  // raise it.
  ++m_updates;
}

void PrismTexture::SetAverageColor(float r, float g, float b, float a) {
  if (!m_valid) return;
  m_average[0] = r;
  m_average[1] = g;
  m_average[2] = b;
  m_average[3] = a;
}

void PrismTexture::GetAverageColor(float rgba[4]) { std::copy(m_average, m_average + 4, rgba); }

void PrismTexture::Destroy() {
  // A second Destroy stops here, so weak references are told once.
  if (!m_valid) return;
  m_valid = false;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(m_pixels);
  // Holders of weak references learn now that the texture is gone; strong
  // references keep a valid object whose face refuses work.
  if (auto* site = static_cast<IWeakObject*>(QueryInterface(IWeakObject::kIID))) {
    site->NotifyWeakRefsGone();
    // Gives back the reference that QueryInterface added.
    site->Release();
  }
}

bool PrismTexture::SavePng(const char* path) {
  if (!m_valid) return false;
  return WritePngFromBgra(path, m_pixels.data(), m_width, m_height);
}

Qu::ClassRegistration& TextureRegistration() {
  static Qu::ClassRegistration registration{
      Qu::Clsid("prism", "PrismTextureRes"), Qu::IID("PrismTextureRes"), "A CPU BGRA8 texture.",
      kTextureInterfaces, nullptr, nullptr, {}, nullptr, {}, nullptr};
  return registration;
}

bool CreateTextureObject(const Qu::IID& iid, void** out) {
  try {
    return QuillClassFactory<PrismTexture>(&TextureRegistration(), iid, out);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return false;
  }
}

IPrismTextureRes* CreateTexture(int32_t width, int32_t height) {
  void* made = nullptr;
  if (!CreateTextureObject(IPrismTextureReadback::kIID, &made)) return nullptr;
  // The void pointer is cast back to the interface that was asked for, and only then down to the
  // class.
  auto* texture = static_cast<IPrismTextureReadback*>(made);
  // The face is the object's PrismTexture: its only IPrismTextureReadback path.
  if (!static_cast<PrismTexture*>(texture)->Init(width, height)) {
    // Drops the only reference to the object, which has no size yet.
    texture->Release();
    return nullptr;
  }
  return texture;
}

}  // namespace prism
