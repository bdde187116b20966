// What the engine's audio module stand-in lets tests and the host's script
// face see. Not part of the engine interface.
#pragma once

#include <cstdint>

namespace sonar {
namespace host {

// The mixer holds a device open while a channel has something to play and
// until the device has played all it was given (or a channel was emptied).
bool DeviceOpen();
// Values a channel holds that the mixer has not yet taken.
uint32_t Queued(int32_t channel);

}  // namespace host
}  // namespace sonar
