// TextCue: one cue of a text track as the parser hands it to the host
// thread, or the flush marker of a seek.
//
// Ownership: made by the parser's reader, owned by whoever holds the KivPtr
// (the text queue, then the controller's caption schedule). It refers to
// nothing else: it may outlive its parser.
#pragma once

#include <cstdint>
#include <cstring>

#include "KIVMemory.h"

struct TextCue {
  // Index among the file's text tracks, in file order from 0.
  uint32_t track = 0;
  // On the playback time line: the block time plus the loop offset.
  int64_t startNs = 0;
  // The block's end (time plus BlockDuration, on the same line); INT64_MAX
  // for a block without a duration, which lasts until the next cue of its
  // track.
  int64_t endNs = INT64_MAX;
  // The loop offset of the pass the cue was queued in (0 outside a looped
  // replay): startNs - passStartNs is the cue's time in the file.
  int64_t passStartNs = 0;
  // A flush marker carries the seek it answers (numbered as the parser's
  // seeks, from 1) and no text; a cue carries 0.
  bool flushMarker = false;
  uint64_t seekGeneration = 0;
  // The block's payload as it is in the file (UTF-8, markup untouched).
  KivTrackedBuffer text;

  // False when the text could not be had (no memory).
  bool SetText(const unsigned char* bytes, size_t size) {
    if (size == 0) {
      text.Free();
      return true;
    }
    if (!text.Allocate(size, "TextCue::text")) return false;
    std::memcpy(text.Data(), bytes, size);
    return true;
  }
  const char* TextData() const { return reinterpret_cast<const char*>(text.Data()); }
  size_t TextSize() const { return text.Size(); }
};
