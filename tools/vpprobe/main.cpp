// vpprobe: runs the module's WebM parser on a file and prints what the
// player would see: the metadata records, the duration, the selected tracks
// and, with --frames, every frame the reader queues, one line each:
//
//   video|audio flush <time ns>
//   video|audio <time ns> <laces> <lace bytes> <additional bytes> [preroll]
//
// Video lines come first, then audio lines, each in queue order, then the
// cues of every text track in the order read (a file with text tracks tells
// their count on a line of its own after the queues, "text: tracks <n>"):
//
//   text flush
//   text <track> <start ns> <end ns, or "none"> "<text>"
//
// with the cue's text in C escapes (\n, \", \\, \xHH for other control
// bytes), UTF-8 as it is. On failure
// it prints the player's error text and exits with 1 (2 for a bad command
// line). An Opus track adds a line with its header and timing:
//
//   opus: channels <n> pre-skip <samples> gain <Q7.8 dB> family <f> streams <s>
//         coupled <c> codec-delay <ns> seek-preroll <ns>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DecodeMode.h"
#include "container/IVideoContainerParser.h"
#include "KIVMemory.h"
#include "KivHost.h"
#include "ProbeOptions.h"
#include "container/TestMemoryStream.h"
#include "decode/OpusHead.h"

const char* const kProbeUsage =
    "usage: vpprobe [--frames] [--seek NS] [--audio-index N] [--no-audio] [--decode [--bgra | --audio]] FILE\n";

ProbeOptions ParseProbeOptions(int argc, char** argv) {
  ProbeOptions options;
  auto number = [&](int& i, int64_t* value) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(argv[++i], &end, 10);
    return errno == 0 && end && *end == '\0';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int64_t value = 0;
    if (arg == "--frames") {
      options.frames = true;
    } else if (arg == "--seek") {
      if (!number(i, &value) || value < 0) options.error = "--seek needs a time in ns";
      options.seek = true;
      options.seekNs = value;
    } else if (arg == "--audio-index") {
      if (!number(i, &value) || value < INT32_MIN || value > INT32_MAX) options.error = "--audio-index needs a number";
      options.audioIndex = static_cast<int32_t>(value);
    } else if (arg == "--no-audio") {
      options.audio = false;
    } else if (arg == "--decode") {
      options.decode = true;
    } else if (arg == "--bgra") {
      options.bgra = true;
    } else if (arg == "--audio") {
      options.decodeAudio = true;
    } else if (!arg.empty() && arg[0] == '-') {
      options.error = "unknown option " + arg;
    } else if (options.path.empty()) {
      options.path = arg;
    } else {
      options.error = "more than one file";
    }
  }
  if (options.path.empty() && options.error.empty()) options.error = "no file";
  if (options.decodeAudio && (!options.decode || options.bgra) && options.error.empty())
    options.error = "--audio goes with --decode, without --bgra";
  return options;
}

namespace {

// The player's texts for the parser's error codes.
const char* ParserErrorText(int32_t error) {
  return error == static_cast<int32_t>(ParserError::MetadataUnreadable) ? "video stream is invalid (could not read metadata)"
                                                                       : "video stream is corrupt";
}

const char* VideoCodecName(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::AV1: return "AV1";
    default: return "none";
  }
}

const char* AudioCodecName(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Vorbis: return "Vorbis";
    case AudioCodec::Opus: return "Opus";
    default: return "none";
  }
}

// What the Opus decoder is set up from: the OpusHead and the track's timing.
void PrintOpusTrack(const AudioMetadata& audio) {
  OpusHead head;
  if (!OpusHead::Parse(audio.codecData[0].data, audio.codecData[0].size, &head)) {
    std::printf("opus: header malformed\n");
    return;
  }
  std::printf("opus: channels %u pre-skip %u gain %d family %u streams %u coupled %u codec-delay %lld seek-preroll %lld\n",
              head.channels, head.preSkip, head.outputGain, head.family, head.streams, head.coupledStreams,
              static_cast<long long>(audio.codecDelayNs), static_cast<long long>(audio.seekPreRollNs));
}

// Pops one queue to its end, describing each frame. With `afterFlush` the
// frames before the first flush marker (queued before the seek took effect)
// are dropped unlisted.
template <class Queue>
void Drain(Queue* queue, const char* name, bool afterFlush, std::vector<std::string>* lines) {
  bool listing = !afterFlush;
  for (;;) {
    KivPtr<IEncodedFrame> frame = queue->Pop();
    if (!frame) return;
    if (frame->IsFlushMarker()) listing = true;
    if (!listing) continue;
    char line[160];
    if (frame->IsFlushMarker()) {
      std::snprintf(line, sizeof line, "%s flush %lld", name, static_cast<long long>(frame->GetTimestamp()));
    } else {
      uint64_t bytes = 0;
      for (int32_t i = 0; i < frame->GetFrameCount(); ++i) {
        const unsigned char* data;
        uint32_t size;
        if (frame->GetFrame(i, &data, &size)) bytes += size;
      }
      const unsigned char* additional = nullptr;
      uint32_t additionalSize = 0;
      frame->GetAdditionalData(&additional, &additionalSize);
      std::snprintf(line, sizeof line, "%s %lld %d %llu %u%s", name, static_cast<long long>(frame->GetTimestamp()),
                    frame->GetFrameCount(), static_cast<unsigned long long>(bytes), additionalSize,
                    frame->IsPreroll() ? " preroll" : "");
    }
    lines->push_back(line);
  }
}

std::string QuotedText(const TextCue& cue) {
  std::string quoted = "\"";
  for (size_t i = 0; i < cue.TextSize(); ++i) {
    const unsigned char c = static_cast<unsigned char>(cue.TextData()[i]);
    if (c == '\n') quoted += "\\n";
    else if (c == '"' || c == '\\') quoted += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// As Drain, for the text queue.
void DrainText(TextCueQueue* queue, bool afterFlush, std::vector<std::string>* lines) {
  bool listing = !afterFlush;
  for (;;) {
    KivPtr<TextCue> cue = queue->Pop();
    if (!cue) return;
    if (cue->flushMarker) listing = true;
    if (!listing) continue;
    if (cue->flushMarker) {
      lines->push_back("text flush");
      continue;
    }
    char times[96];
    if (cue->endNs == INT64_MAX)
      std::snprintf(times, sizeof times, "text %u %lld none ", cue->track, static_cast<long long>(cue->startNs));
    else
      std::snprintf(times, sizeof times, "text %u %lld %lld ", cue->track, static_cast<long long>(cue->startNs),
                    static_cast<long long>(cue->endNs));
    lines->push_back(times + QuotedText(*cue));
  }
}

int Probe(const ProbeOptions& options) {
  FILE* file = std::fopen(options.path.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "vpprobe: cannot open %s\n", options.path.c_str());
    return 1;
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());

  const uint32_t streams = ParserStreams_Video | (options.audio ? ParserStreams_Audio : 0u);
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, streams, options.audioIndex, false));
  if (!parser) {
    std::fprintf(stderr, "vpprobe: no parser\n");
    return 1;
  }
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  if (!parser->IsMetadataParsed()) {
    std::printf("error: %s\n", ParserErrorText(parser->GetError()));
    return 1;
  }
  const VideoMetadata& video = *parser->GetVideoMetadata();
  const AudioMetadata& audio = *parser->GetAudioMetadata();
  std::printf("video: codec %s width %u height %u alpha %d\n", VideoCodecName(video.codec), video.width, video.height,
              video.hasAlpha ? 1 : 0);
  std::printf("audio: codec %s channels %u bits %u rate %u codec-data %u %u %u\n", AudioCodecName(audio.codec),
              audio.channels, audio.bitsPerSample, audio.sampleRate, audio.codecData[0].size, audio.codecData[1].size,
              audio.codecData[2].size);
  if (audio.codec == AudioCodec::Opus) PrintOpusTrack(audio);
  std::printf("duration: %lld\n", static_cast<long long>(parser->GetDuration()));
  EncodedVideoQueue* videoQueue = parser->GetVideoQueue();
  EncodedAudioQueue* audioQueue = parser->GetAudioQueue();
  std::printf("queues: video %s audio %s\n", videoQueue ? "yes" : "no", audioQueue ? "yes" : "no");
  TextCueQueue* textQueue = parser->GetTextQueue();
  if (parser->GetTextTrackCount() > 0) std::printf("text: tracks %u\n", parser->GetTextTrackCount());

  if (options.seek) parser->Seek(options.seekNs);
  // Always read to the end: a corrupt stream shows only there.
  {
    std::vector<std::string> videoLines, audioLines, textLines;
    std::thread videoReader, audioReader, textReader;
    if (videoQueue) videoReader = std::thread([&] { Drain(videoQueue, "video", options.seek, &videoLines); });
    if (audioQueue) audioReader = std::thread([&] { Drain(audioQueue, "audio", options.seek, &audioLines); });
    // The reader never waits on the text queue: it is drained beside the
    // others so that no cue finds it full.
    if (textQueue) textReader = std::thread([&] { DrainText(textQueue, options.seek, &textLines); });
    if (videoReader.joinable()) videoReader.join();
    if (audioReader.joinable()) audioReader.join();
    if (textReader.joinable()) textReader.join();
    if (options.frames) {
      for (const std::string& line : videoLines) std::printf("%s\n", line.c_str());
      for (const std::string& line : audioLines) std::printf("%s\n", line.c_str());
      for (const std::string& line : textLines) std::printf("%s\n", line.c_str());
    }
  }
  if (parser->GetError() != 0) {
    std::printf("error: %s\n", ParserErrorText(parser->GetError()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ProbeOptions options = ParseProbeOptions(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "vpprobe: %s\n%s", options.error.c_str(), kProbeUsage);
    return 2;
  }
  if (options.decode) return RunDecodeMode(options);
  return Probe(options);
}
