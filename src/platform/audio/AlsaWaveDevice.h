// The real device: an ALSA PCM (the "default" one serves the desktop's sound
// server, PipeWire or PulseAudio, or the first sound card).
#pragma once

#include <functional>
#include <string>

#include "platform/audio/WaveDevice.h"

namespace wave {

enum class AlsaOpenFailure : int32_t {
  None = 0,
  NoDevice = 1,   // the PCM itself does not open
  BadFormat = 2,  // it opens, but does not take the format
};

// Opens `pcm` (an ALSA PCM name) for `format`. On failure: null, with the
// kind of failure and ALSA's reason in `failure` and `reason`.
KivPtr<IWaveDevice> OpenAlsaWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone, const char* pcm,
                                       AlsaOpenFailure* failure, std::string* reason);

}  // namespace wave
