// The audio output layer: what a sink needs of a waveOut-style device, and
// the devices behind it (ALSA's default PCM, or a software device that plays
// by the host clock).
//
// A device plays signed 16-bit interleaved PCM buffers in the order written.
// The caller owns every WaveBuffer and its samples: both stay valid from
// Write until the buffer is done (or the device is reset) and until
// Unprepare succeeds. Every buffer is unprepared before the device is
// destroyed.
//
// Threads: one thread drives a device (open, prepare, write, unprepare,
// destroy); Pause, Restart, Reset and GetPosition may come from another one
// (the sink's clock and pause calls) as long as the caller serialises them
// with destruction. A buffer's done flag is set under the device's lock by
// whichever thread finds it heard (the device's own, or any call of the
// device, so that under the host's manual clock it is set exactly when the
// clock has passed its end). The done callback runs on the device's own
// thread with the device's lock held: it must not call into the device; it
// only wakes a waiter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "KIVMemory.h"

struct WaveFormat {
  uint16_t channels = 0;    // interleaved, 1 to 8
  uint32_t sampleRate = 0;  // sample frames per second
};

constexpr uint32_t kWaveBufferPrepared = 1u;  // between Prepare and Unprepare
constexpr uint32_t kWaveBufferDone = 2u;      // played to its end, or reset
constexpr uint32_t kWaveBufferQueued = 4u;    // written and not yet done

struct WaveBuffer {
  const int16_t* samples = nullptr;
  uint32_t frames = 0;  // sample frames: `frames * channels` values
  // Set by the device (kWaveBuffer*); a written buffer turns done on the
  // device's thread, so the flags are atomic.
  std::atomic<uint32_t> flags{0};
};

enum class WaveResult : int32_t {
  Ok = 0,
  StillPlaying = 1,  // Unprepare of a buffer written and not yet done
  Failed = 2,
};

class IWaveDevice {
 public:
  // Closes the device: stops playback at once (as Reset does).
  virtual ~IWaveDevice() = default;
  virtual WaveResult Prepare(WaveBuffer* buffer) = 0;
  virtual WaveResult Unprepare(WaveBuffer* buffer) = 0;
  // Queues a prepared buffer behind the ones written before it; it plays
  // while the device is not paused.
  virtual WaveResult Write(WaveBuffer* buffer) = 0;
  // Not counted: one Restart undoes any number of Pauses.
  virtual void Pause() = 0;
  virtual void Restart() = 0;
  // Stops playback, marks every queued buffer done and sets the position
  // back to 0. The pause state stays as it was.
  virtual void Reset() = 0;
  // Scales what is heard from now on by `gain` (0 to 1; 1 at open), as
  // waveOutSetVolume does. What a device already handed to the hardware (the
  // ALSA ring, at most its length) is heard at the gain it was written with.
  virtual void SetVolume(float gain) = 0;
  // Sample frames heard since open or the last Reset: for the real device
  // what has been written minus the device's delay; 64 bits, never wraps.
  virtual uint64_t GetPosition() = 0;
  // What plays: "alsa" or "software".
  virtual const char* GetName() const = 0;
};

enum class WaveDeviceChoice : int32_t {
  Auto = 0,      // ALSA when its default device opens, else software
  Alsa = 1,      // ALSA only: a failure to open is a failure
  Software = 2,  // the software device only
};

// The layer's setting, for every device opened after it. Until the host sets
// one, the environment variable VP_AUDIO_DEVICE (auto, alsa, software) gives
// it, and then Auto.
void SetWaveDeviceChoice(WaveDeviceChoice choice);
WaveDeviceChoice GetWaveDeviceChoice();

// Opens a device for `format`. `onBufferDone` (may be empty) is called each
// time a written buffer turns done. Null when no device can be opened for
// the format (the reason is logged once). The choice made and the reason for
// a fallback from ALSA to the software device are logged once per process.
KivPtr<IWaveDevice> OpenWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone);
// Why the last OpenWaveDevice (any thread) opened no device, in a line a
// person reads ("no device, as the ALSA default device does not open
// (...)"); empty when it opened one, and after SetWaveDeviceChoice. Lets a
// host tell its user why nothing is heard, not only its log.
std::string LastWaveDeviceFailure();

// What the devices play, as heard, into one WAV file: sample n of the file is
// what was heard at host time (capture start + n / rate); silence fills the
// time in which no device plays (paused, closed, between devices); devices
// playing at once are mixed. The file's format is that of the first device
// heard after the capture began (one opened before it counts too); a device
// of another format is not captured (logged once). Until the host
// starts a capture, the environment variable VP_AUDIO_WAV names a file to
// capture into from the first device on.
// False when the file cannot be written. A capture already running is
// stopped first.
bool StartWaveCapture(const char* path);
// Writes the WAV header's sizes and closes the file; silence is added up to
// the host time of the call.
void StopWaveCapture();
