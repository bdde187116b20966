// DecodeThreads: how many worker threads libvpx gets for a picture size.
//
// One decoding thread keeps up with playing pictures up to about 1080p, but
// a seek decodes every picture from the keyframe before its target first:
// above 720p a picture is cut across threads (VP9: tiles and rows, VP8:
// token partitions, when the stream has several). The count grows with the
// picture, one thread per quarter of a 1080p picture (with two, a seek 2 s
// past a 1080p keyframe took up to 300 ms; with four about 200 ms), and
// stays below the cores this process may run on, leaving one for the
// convert thread and the host. Pictures up to 1280x720 get 1: threads there
// cost more in hand-offs than they save.
//
// VP_DECODE_THREADS (a whole number from 1 to kMaxDecodeThreads) overrides the
// count for every size; any other value is ignored.
//
// Thread rule: pure functions of their arguments, the environment and the
// process's processor affinity; any thread.
#pragma once

#include <cstdint>

constexpr uint32_t kMaxDecodeThreads = 8;

// The processors this process may run on (its affinity mask), at least 1.
uint32_t UsableCores();

// The count for a picture of this size on `cores` processors, without the
// override. A size of 0 (not known) gets 1.
uint32_t AutomaticDecodeThreads(uint32_t width, uint32_t height, uint32_t cores);

// The override's value, or 0 when `text` is null or not a count in range.
uint32_t ParseDecodeThreads(const char* text);

// What a decoder of this stream uses: the override if set, otherwise the
// automatic count on UsableCores().
uint32_t DecodeThreadsFor(uint32_t width, uint32_t height);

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
