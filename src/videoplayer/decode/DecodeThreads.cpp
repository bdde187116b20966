/*
 * Picks a stream's decode thread count: a valid environment override wins outright, otherwise
 * picture area over a per-codec share, capped by half the usable cores.
 */
#include "decode/DecodeThreads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

uint32_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // One core here leads to one automatic thread.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

uint32_t AutomaticDecodeThreads(VideoCodec codec, uint32_t width, uint32_t height, uint32_t cores) {
  constexpr uint64_t k1080p = 1920 * 1088;  // as coded: whole macroblock rows
  const uint64_t pixelsPerThread = codec == VideoCodec::VP8 ? 3840 * 2160 : k1080p / 2;
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // Rounds up: 1080p VP9 is 2073600 over 1044480, so 2 threads, which 2 cores cut to 1.
  const uint64_t wanted = std::max<uint64_t>((pixels + pixelsPerThread - 1) / pixelsPerThread, 1);
  const uint64_t half = std::max<uint32_t>(cores / 2, 1);
  return static_cast<uint32_t>(std::min<uint64_t>({wanted, half, kMaxDecodeThreads}));
}

uint32_t ParseDecodeThreads(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale error would reject a good count.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno || *end || value < 1 || value > static_cast<long>(kMaxDecodeThreads)) return 0;
  return static_cast<uint32_t>(value);
}

uint32_t DecodeThreadsFor(VideoCodec codec, uint32_t width, uint32_t height) {
  // A forced count skips the core cap.
  if (const uint32_t forced = ParseDecodeThreads(std::getenv("VP_DECODE_THREADS"))) return forced;
  return AutomaticDecodeThreads(codec, width, height, UsableCores());
}
