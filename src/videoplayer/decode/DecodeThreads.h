// DecodeThreads: how many worker threads libvpx gets for a stream.
//
// Counted by what keeps real time and seeks fast where a game's own threads
// keep cores busy, not by what is fastest on an idle machine: libvpx's
// threads pay only on cores nobody else wants. On 4 cores with 2 kept busy
// (docs/benchmarks.md, run 9):
//  - VP8's workers wait for each other by spinning. 1080p VP8 at 2 threads
//    spent 2.3 times the CPU of 1 in playback and decoded slower (93
//    pictures a second against 128); at 4 it fell to 5 a second and lost
//    real time. One thread decodes 1080p at four times real time there and
//    played 4K at 30 a second without a late picture; at 4K a second thread
//    decoded 51 pictures a second against 40 but cost 64% more CPU in
//    playback. So VP8 gets a thread per 4K picture's worth.
//  - VP9's workers block while they wait. 1080p VP9 at 2 threads decoded
//    149 pictures a second against 102 for 6% more CPU, and seeks were
//    faster (median 133 ms against 235-267 ms); a third thread gave nothing.
//    So VP9 gets a thread per half a 1080p picture's worth.
// 720p gets 1 with either codec. No count exceeds half the processors
// this process may run on: the other half is the game's.
//
// VP_DECODE_THREADS (a whole number from 1 to kMaxDecodeThreads) overrides the
// count for every stream; any other value is ignored.
//
// Thread rule: pure functions of their arguments, the environment and the
// process's processor affinity; any thread.
#pragma once

#include <cstdint>

#include "media/Metadata.h"

constexpr uint32_t kMaxDecodeThreads = 8;

// The processors this process may run on (its affinity mask), at least 1.
uint32_t UsableCores();

// The count for a stream of this codec and picture size on `cores`
// processors, without the override. A size of 0 (not known) gets 1.
uint32_t AutomaticDecodeThreads(VideoCodec codec, uint32_t width, uint32_t height, uint32_t cores);

// The override's value, or 0 when `text` is null or not a count in range.
uint32_t ParseDecodeThreads(const char* text);

// What a decoder of this stream uses: the override if set, otherwise the
// automatic count on UsableCores().
uint32_t DecodeThreadsFor(VideoCodec codec, uint32_t width, uint32_t height);

// Whether a VP9 stream of `tileColumns` (its first keyframe's) takes libvpx's
// row multithreading at `threads`. Tile threads decode a column each; row
// multithreading lets more threads than columns share the rows within
// them, but keeps state for every superblock of the picture (about 100 MB
// at 4K). So it is taken only where the columns leave threads idle and are
// too few to carry the picture alone: four columns decode 4K at 73-98
// pictures a second on this project's benchmark machine, above the 60 it
// needs, and row multithreading added only a fifth to that.
constexpr uint32_t kTileColumnsEnoughAlone = 4;
inline bool WantsVp9RowMultithreading(uint32_t tileColumns, uint32_t threads) {
  return tileColumns < threads && tileColumns < kTileColumnsEnoughAlone;
}
