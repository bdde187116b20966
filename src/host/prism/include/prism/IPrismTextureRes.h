// The host renderer's texture resource, as the module uses it, and the
// host's CPU texture (library prism). Script thread only.
#pragma once

#include <cstdint>

#include "quill/IRoot.h"

class IPrismTextureRes : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IPrismTextureRes"};
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  // False once the texture has been destroyed.
  virtual bool IsValid() = 0;
  // Writes a rectangle of BGRA8 rows, `pitch` bytes apart, from `pixels`.
  // A rectangle not wholly inside the texture, or a pitch below width * 4,
  // writes nothing; so does a destroyed texture.
  virtual void UpdatePixels(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels,
                            int32_t pitch) = 0;
  // The picture's average colour, R G B A, each 0 to 1.
  virtual void SetAverageColor(float r, float g, float b, float a) = 0;

 protected:
  ~IPrismTextureRes() = default;
};

// What the host (and its tests) read back from a CPU texture. It extends the
// texture face rather than standing beside it, so that a texture object has
// one IRoot and both faces sit at its start.
class IPrismTextureReadback : public IPrismTextureRes {
 public:
  static constexpr Qu::IID kIID{"IPrismTextureReadback"};
  // width * height * 4 BGRA8 bytes, rows without gaps; black with alpha 0
  // when created. Null after Destroy.
  virtual const uint8_t* Pixels() = 0;
  virtual void GetAverageColor(float rgba[4]) = 0;
  virtual uint64_t UpdateCount() = 0;  // UpdatePixels calls that wrote
  // Frees the pixels, makes the texture invalid and empties every weak
  // reference to it; strong references stay valid.
  virtual void Destroy() = 0;
  // Writes the pixels as an 8-bit RGBA PNG; false when destroyed or on an
  // I/O error.
  virtual bool SavePng(const char* path) = 0;

 protected:
  ~IPrismTextureReadback() = default;
};

namespace prism {
// A new width x height CPU texture with one reference for the caller, or
// nullptr (sizes not positive or above 16384, no memory). Its class is
// "PrismTextureRes"; it answers IPrismTextureRes and IPrismTextureReadback.
IPrismTextureRes* CreateTexture(int32_t width, int32_t height);
}  // namespace prism
