// The command line of vpprobe, parsed into one record. A mode of the tool
// reads what it needs from here; adding an option means adding a field and
// its case in ParseProbeOptions.
#pragma once

#include <cstdint>
#include <string>

struct ProbeOptions {
  std::string path;
  bool frames = false;    // --frames: list every queued frame
  bool seek = false;      // --seek NS: seek there before listing
  int64_t seekNs = 0;
  bool audio = true;      // --no-audio: ask the parser for video only, as a player without a sink
  int32_t audioIndex = 0; // --audio-index N: ordinal of the wanted audio track
  bool decode = false;    // --decode: decode instead of listing (DecodeMode)
  bool bgra = false;      // --bgra: with --decode, digest the BGRA pictures instead of the planes
  bool decodeAudio = false;  // --audio: with --decode, decode the audio track instead of the pictures
  std::string error;      // set when the command line is wrong
};

// Parses argv; on a bad command line `error` says why.
ProbeOptions ParseProbeOptions(int argc, char** argv);

extern const char* const kProbeUsage;
