// The MD5 of a YUV picture's planes as ffmpeg's framemd5 digests them:
// Y, U, V (and A) one after another, each row at its visible width, whatever
// pitch the planes have in memory.
#pragma once

#include <cstddef>
#include <string>

#include "Md5.h"
#include "media/Metadata.h"

inline void AddPlane(Md5* md5, const unsigned char* plane, uint32_t pitch, uint32_t width, uint32_t rows) {
  for (uint32_t row = 0; row < rows; ++row) md5->Update(plane + static_cast<size_t>(row) * pitch, width);
}

inline std::string PlaneMd5(const VpxYuvFrame& f, bool withAlpha = true) {
  Md5 md5;
  AddPlane(&md5, f.y, f.yPitch, f.width, f.height);
  AddPlane(&md5, f.u, f.uPitch, f.ChromaWidth(), f.ChromaHeight());
  AddPlane(&md5, f.v, f.vPitch, f.ChromaWidth(), f.ChromaHeight());
  if (withAlpha && f.a) AddPlane(&md5, f.a, f.aPitch, f.width, f.height);
  return md5.HexDigest();
}
