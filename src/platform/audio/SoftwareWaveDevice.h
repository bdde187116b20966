// The software device: plays by the host clock, with no sound hardware.
#pragma once

#include <functional>

#include "platform/audio/WaveDevice.h"

namespace wave {

// Formats it plays: 1 to 8 channels at 1 Hz to 768 kHz.
bool SoftwareDevicePlays(const WaveFormat& format);

// Null when the format is outside the above or the device's thread cannot
// be started.
KivPtr<IWaveDevice> OpenSoftwareWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone);

}  // namespace wave
