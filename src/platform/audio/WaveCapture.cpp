#include "platform/audio/WaveCapture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KivHost.h"
#include "KivMutex.h"
#include "TrackableContainer.h"
#include "platform/audio/WaveGain.h"
#include "platform/audio/WaveLog.h"

namespace wave {

// Audio is mixed in a window of the last few seconds before it goes to the
// file, so that a source reporting late (a device thread that wakes only at
// a buffer's end) still lands in place.
constexpr uint32_t kWindowSeconds = 4;
constexpr uint32_t kHeaderBytes = 44;

struct CaptureFile {
  KivMutex mutex{"WaveCapture", "m_mutex"};
  // Guarded by mutex:
  bool hostDecided = false;  // the host started or stopped a capture
  FILE* file = nullptr;
  std::string path;
  uint64_t session = 0;  // counts the captures started
  uint64_t startTicks = 0;
  bool formatKnown = false;
  WaveFormat format;
  bool mismatchLogged = false;
  uint64_t committed = 0;  // frames written to the file
  // Frames from `committed` on, as 32-bit sums so that sources mix, start
  // at window[windowHead]. What is committed is dropped from the front only
  // once it is half the vector, so that a feed (a hundred a second) costs
  // what it commits, not the window's length.
  std::vector<int32_t, TrackableContainer<int32_t>> window{TrackableContainer<int32_t>("WaveCapture::m_window")};
  size_t windowHead = 0;

  bool Start(const char* target);
  void Stop();
  void Feed(WaveCaptureSource& source, uint64_t ticks, const int16_t* samples, uint32_t frames);

 private:
  int64_t FrameAt(uint64_t ticks) const;
  void Commit(uint64_t frames);
  void WriteHeader();
};

namespace {

CaptureFile& Capture() {
  static CaptureFile* capture = new CaptureFile();  // never destroyed: devices may feed during exit
  return *capture;
}

void PutLe(unsigned char* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int64_t CaptureFile::FrameAt(uint64_t ticks) const {
  const unsigned __int128 rate = format.sampleRate;
  const uint64_t frequency = KivGetTimestampFrequency();
  // Nearest frame, so that a time on a frame's boundary gives that frame.
  if (ticks >= startTicks)
    return static_cast<int64_t>(((ticks - startTicks) * rate + frequency / 2) / frequency);
  return -static_cast<int64_t>(((startTicks - ticks) * rate + frequency / 2) / frequency);
}

void CaptureFile::WriteHeader() {
  const uint32_t channels = formatKnown ? format.channels : 1;
  const uint32_t rate = formatKnown ? format.sampleRate : 48000;
  const uint64_t bytes64 = committed * channels * 2;
  const uint32_t data = bytes64 > 0xFFFFFFFFull - kHeaderBytes ? 0xFFFFFFFFu - kHeaderBytes : static_cast<uint32_t>(bytes64);
  unsigned char header[kHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  PutLe(header + 4, data + kHeaderBytes - 8, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe(header + 16, 16, 4);
  PutLe(header + 20, 1, 2);  // PCM
  PutLe(header + 22, channels, 2);
  PutLe(header + 24, rate, 4);
  PutLe(header + 28, rate * channels * 2, 4);
  PutLe(header + 32, channels * 2, 2);
  PutLe(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLe(header + 40, data, 4);
  std::fseek(file, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, file);
  std::fseek(file, 0, SEEK_END);
}

void CaptureFile::Commit(uint64_t frames) {
  const size_t values = static_cast<size_t>(frames) * format.channels;
  int16_t out[4096];
  size_t done = 0;
  while (done < values) {
    const size_t n = std::min(values - done, sizeof out / sizeof out[0]);
    for (size_t i = 0; i < n; ++i) {
      // A value past the window's end is silence that no source filled.
      const size_t at = windowHead + done + i;
      const int32_t v = at < window.size() ? window[at] : 0;
      out[i] = static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
    }
    std::fwrite(out, sizeof out[0], n, file);
    done += n;
  }
  windowHead += std::min(values, window.size() - windowHead);
  if (windowHead > 0 && windowHead >= window.size() / 2) {
    window.erase(window.begin(), window.begin() + windowHead);
    windowHead = 0;
  }
  committed += frames;
}

bool CaptureFile::Start(const char* target) {
  if (file) Stop();
  hostDecided = true;
  FILE* opened = target ? std::fopen(target, "wb") : nullptr;
  if (!opened) {
    LogOnce(std::string("audio capture: cannot write ") + (target ? target : "(no file)"));
    return false;
  }
  file = opened;
  path = target;
  ++session;
  startTicks = KivGetTimestamp();
  formatKnown = false;
  mismatchLogged = false;
  committed = 0;
  window.clear();
  windowHead = 0;
  WriteHeader();
  return true;
}

void CaptureFile::Stop() {
  hostDecided = true;
  if (!file) return;
  if (formatKnown) {
    const int64_t now = FrameAt(KivGetTimestamp());
    const uint64_t held = (window.size() - windowHead) / format.channels;
    const uint64_t end = std::max<uint64_t>(committed + held, now > 0 ? static_cast<uint64_t>(now) : 0);
    Commit(end - committed);
  }
  WriteHeader();
  std::fclose(file);
  file = nullptr;
  window.clear();
  window.shrink_to_fit();
  windowHead = 0;
}

void CaptureFile::Feed(WaveCaptureSource& source, uint64_t ticks, const int16_t* samples, uint32_t frames) {
  if (!file || frames == 0) return;
  if (!formatKnown) {
    format = source.m_format;
    formatKnown = true;
    WriteHeader();
  }
  if (source.m_format.channels != format.channels || source.m_format.sampleRate != format.sampleRate) {
    if (!mismatchLogged) {
      mismatchLogged = true;
      char line[160];
      std::snprintf(line, sizeof line, "audio capture: a device of %u channels at %u Hz is not captured into %s (%u channels at %u Hz)",
                    source.m_format.channels, source.m_format.sampleRate, path.c_str(), format.channels, format.sampleRate);
      KIV::LogFuncChannel(AudioLogChannel(), KIV::LogType_Warning, 0, "%s", line);
    }
    return;
  }
  int64_t at = FrameAt(ticks);
  if (source.m_session == session && at != source.m_next &&
      (at > source.m_next ? at - source.m_next : source.m_next - at) <= static_cast<int64_t>(source.m_tolerance))
    at = source.m_next;
  source.m_session = session;
  source.m_next = at + frames;

  const uint16_t channels = format.channels;
  uint32_t skip = 0;
  if (at < static_cast<int64_t>(committed)) {
    const uint64_t late = committed - at;
    if (late >= frames) return;
    skip = static_cast<uint32_t>(late);
    at = static_cast<int64_t>(committed);
  }
  // Keep the window to its length: what lies further back than that goes to
  // the file first (never past this feed's own start).
  const uint64_t limit = static_cast<uint64_t>(kWindowSeconds) * format.sampleRate;
  const uint64_t end = static_cast<uint64_t>(at) + (frames - skip);
  if (end - committed > limit) Commit(std::min(end - committed - limit, static_cast<uint64_t>(at) - committed));
  const size_t from = windowHead + static_cast<size_t>(at - committed) * channels;
  const size_t count = static_cast<size_t>(frames - skip) * channels;
  try {
    if (window.size() < from + count) window.resize(from + count, 0);
  } catch (const std::bad_alloc&) {
    return;  // this stretch goes missing from the file; the capture goes on
  }
  const int16_t* in = samples + static_cast<size_t>(skip) * channels;
  if (source.m_gain == 1.0f) {
    for (size_t i = 0; i < count; ++i) window[from + i] += in[i];
  } else {
    for (size_t i = 0; i < count; ++i) window[from + i] += ScaleSample(in[i], source.m_gain);
  }
}

WaveCaptureSource::WaveCaptureSource(const WaveFormat& format, uint32_t toleranceFrames)
    : m_format(format), m_tolerance(toleranceFrames) {}

void WaveCaptureSource::Feed(uint64_t ticks, const int16_t* samples, uint32_t frames) {
  CaptureFile& capture = Capture();
  KivMutex::ScopedLock lock(capture.mutex);
  capture.Feed(*this, ticks, samples, frames);
}

void StartCaptureFromEnvironment() {
  CaptureFile& capture = Capture();
  KivMutex::ScopedLock lock(capture.mutex);
  if (capture.hostDecided) return;
  capture.hostDecided = true;
  const char* path = std::getenv("VP_AUDIO_WAV");
  if (!path || !*path) return;
  if (capture.Start(path)) {
    // Nobody stops a capture the environment started: the file is closed at
    // exit, with its sizes written.
    std::atexit([] { StopWaveCapture(); });
  }
}

}  // namespace wave

bool StartWaveCapture(const char* path) {
  wave::CaptureFile& capture = wave::Capture();
  KivMutex::ScopedLock lock(capture.mutex);
  return capture.Start(path);
}

void StopWaveCapture() {
  wave::CaptureFile& capture = wave::Capture();
  KivMutex::ScopedLock lock(capture.mutex);
  capture.Stop();
}
