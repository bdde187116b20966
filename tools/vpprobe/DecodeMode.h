// The decode mode of vpprobe: runs the module's WebM parser and VpxDecoder
// on a file, unpaced, and prints one line per delivered picture:
//
//   <timestamp ns> <width> <height> <md5>
//
// the MD5 (32 hex digits) of the planes Y, U, V and, when the stream has
// alpha, A, packed as the decoder's YUV record holds them (rows of the
// plane's width; chroma rounded up for odd sizes), or with --bgra of the
// BGRA pixels. For even sizes the plane digests are those of ffmpeg's
// libvpx decode (`-f framemd5`). Returns the exit code: 0, or 1 when the
// file cannot be read, the decoder cannot be set up or the parser fails.
#pragma once

#include "ProbeOptions.h"

int RunDecodeMode(const ProbeOptions& options);
