/*
 * Maps a report's error codes to fixed texts; the caller gets a literal or the static message, so
 * nothing is freed.
 */
#include "player/ErrorReport.h"

const char* ErrorReport::Text() const {
  if (message) return message;
  if (parser != 0) {
    switch (static_cast<ParserError>(parser)) {
      case ParserError::MetadataUnreadable: return "video stream is invalid (could not read metadata)";
      case ParserError::StreamCorrupt: return "video stream is corrupt";
      // Returning here too means an unlisted parser code still hides any audio or video code.
      default: return "unexpected error";
    }
  }
  if (audio != 0)
    return static_cast<DecoderError>(audio) == DecoderError::Unsupported ? "audio codec is not supported"
                                                                         : "unexpected error";
  if (video != 0) {
    switch (static_cast<DecoderError>(video)) {
      case DecoderError::Unsupported: return "video codec is not supported";
      case DecoderError::PictureTooLarge: return "video picture is too large";
      default: return "unexpected error";
    }
  }
  // Reached only when IsError() is false; the result is never null.
  return "";
}
