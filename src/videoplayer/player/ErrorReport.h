// ErrorReport: the result of a player operation that can fail with
// VideoPlayerError. The script binding raises that exception with Text()
// whenever the report IsError().
#pragma once

#include <cstdint>

#include "playback/VideoController.h"

struct ErrorReport {
  int32_t parser = 0;  // ParserError
  int32_t audio = 0;   // the audio decoder's DecoderError
  int32_t video = 0;   // the video decoder's DecoderError
  const char* message = nullptr;  // static text; takes precedence over the codes

  static ErrorReport FromCodes(const PlaybackErrors& errors) { return {errors.parser, errors.audio, errors.video}; }
  static ErrorReport Message(const char* text) { return {0, 0, 0, text}; }

  bool IsError() const { return parser != 0 || audio != 0 || video != 0 || message != nullptr; }
  // The message, else the text of the first non-zero code in field order,
  // else "".
  const char* Text() const;
};
