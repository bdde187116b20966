// The decode mode of vpprobe: runs the module's WebM parser and a decoder
// on a file, unpaced, and prints what the decoder delivers.
//
// Pictures (VpxDecoder), one line per picture:
//
//   <timestamp ns> <width> <height> <md5>
//
// the MD5 (32 hex digits) of the planes Y, U, V and, when the stream has
// alpha, A, packed as the decoder's YUV record holds them (rows of the
// plane's width; chroma rounded up for odd sizes), or with --bgra of the
// BGRA pixels. For even sizes the plane digests are those of ffmpeg's
// libvpx decode (`-f framemd5`).
//
// With --audio, the selected audio track (--audio-index) through the audio
// decoder the player would make for its codec, one line per PcmFrame, then
// the whole stream:
//
//   start <timestamp ns> <rate>
//   <timestamp ns> <channels> <rate> <samples per channel> <md5>
//   pcm <channels> <rate> <samples per channel> <md5>
//
// the MD5 of the frame's interleaved signed 16-bit little-endian samples
// (the last line: of all of them, as `-f s16le` would write them).
//
// Returns the exit code: 0, or 1 when the file cannot be read, the track is
// missing, the decoder cannot be set up or the parser fails.
#pragma once

#include "ProbeOptions.h"

int RunDecodeMode(const ProbeOptions& options);
