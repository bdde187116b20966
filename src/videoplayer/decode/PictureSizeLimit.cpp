#include "decode/PictureSizeLimit.h"

#include <algorithm>
#include <atomic>

namespace {

// Read by each decoder once, when it is made; the two halves need no common
// lock because a decoder made during a change may take either, and both are
// within the defaults.
std::atomic<uint32_t> g_maxSide{PictureSizeLimit::kDefaultMaxSide};
std::atomic<uint64_t> g_maxPixels{PictureSizeLimit::kDefaultMaxPixels};

}  // namespace

void SetPictureSizeLimit(PictureSizeLimit limit) {
  g_maxSide.store(std::min(limit.maxSide, PictureSizeLimit::kDefaultMaxSide));
  g_maxPixels.store(std::min(limit.maxPixels, PictureSizeLimit::kDefaultMaxPixels));
}

PictureSizeLimit GetPictureSizeLimit() {
  PictureSizeLimit limit;
  limit.maxSide = g_maxSide.load();
  limit.maxPixels = g_maxPixels.load();
  return limit;
}
