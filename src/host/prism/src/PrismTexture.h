// The host's CPU texture: BGRA8 pixels a module uploads and the host (or a
// test) reads back. Script thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "prism/IPrismTextureRes.h"
#include "quill/QuClasses.h"

namespace prism {

class PrismTexture : public IPrismTextureReadback {
 public:
  static constexpr int32_t kMaxSide = 16384;

  // A texture is made empty (invalid) and given its size by Init, so that
  // script can create one through the generic factory and "__init__".
  PrismTexture() = default;
  // False (and the texture unchanged) for sizes out of 1..kMaxSide.
  bool Init(int32_t width, int32_t height);

  int32_t GetWidth() override { return m_width; }
  int32_t GetHeight() override { return m_height; }
  bool IsValid() override { return m_valid; }
  void UpdatePixels(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels,
                    int32_t pitch) override;
  void SetAverageColor(float r, float g, float b, float a) override;

  const uint8_t* Pixels() override { return m_valid ? m_pixels.data() : nullptr; }
  void GetAverageColor(float rgba[4]) override;
  uint64_t UpdateCount() override { return m_updates; }
  void Destroy() override;
  bool SavePng(const char* path) override;

 private:
  int32_t m_width = 0;
  int32_t m_height = 0;
  bool m_valid = false;
  std::vector<uint8_t> m_pixels;  // m_width * m_height * 4 while valid
  float m_average[4] = {0, 0, 0, 0};
  uint64_t m_updates = 0;
};

Qu::ClassRegistration& TextureRegistration();
// The class factory of "PrismTextureRes" (an empty texture).
bool CreateTextureObject(const Qu::IID& iid, void** out);

}  // namespace prism
