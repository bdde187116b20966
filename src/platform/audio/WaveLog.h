// The audio output layer's log channel: facility "platform", channel "Audio".
// The layer is not the module, so it keeps off the module's own channel.
#pragma once

#include <string>

#include "KivLog.h"

namespace wave {

KivLogChannel_t* AudioLogChannel();

// Logs `line` once per process (until ForgetLoggedLines), so that a device
// opened at every seek does not repeat the same line.
void LogOnce(const std::string& line);
void ForgetLoggedLines();

}  // namespace wave
