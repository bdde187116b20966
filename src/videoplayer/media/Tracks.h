// The file's track list as script sees it: one plain record per track, in
// file order, made by the parser's reader in the metadata phase and never
// changed after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TrackableContainer.h"

// Text held by a track record (a tracked block when it outgrows the string's
// own storage).
using TrackText = std::basic_string<char, std::char_traits<char>, TrackableContainer<char>>;

enum class TrackKind : int32_t { Video = 0, Audio = 1, Text = 2, Other = 3 };

struct TrackRecord {
  TrackRecord()
      : codec(TrackableContainer<char>("TrackRecord/codec")),
        language(TrackableContainer<char>("TrackRecord/language")),
        name(TrackableContainer<char>("TrackRecord/name")) {}

  TrackKind kind = TrackKind::Other;
  uint32_t index = 0;   // among the file's tracks of its kind, from 0
  uint64_t number = 0;  // the track's TrackNumber, which its blocks carry
  TrackText codec;      // the CodecID as written ("V_VP8", "A_OPUS", "S_TEXT/WEBVTT")
  // LanguageBCP47 when the track has it, else Language (Matroska's default
  // "eng" when that is absent too).
  TrackText language;
  TrackText name;  // empty when the track has none
  // Audio: as the container declares them; an Opus track's rate is the
  // 48 kHz it is decoded at. 0 for other kinds.
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  // The DefaultDuration (one frame's length) in ns; 0 when not declared.
  uint64_t defaultDurationNs = 0;
};

using TrackList = std::vector<TrackRecord, TrackableContainer<TrackRecord>>;

// The number of tracks of `kind` in `tracks`.
inline uint32_t CountTracks(const TrackList& tracks, TrackKind kind) {
  uint32_t count = 0;
  for (const TrackRecord& track : tracks) count += track.kind == kind ? 1 : 0;
  return count;
}
