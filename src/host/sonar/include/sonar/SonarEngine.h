// The engine's audio module `sonar` (stand-in): a mixer of a few channels,
// each playing 32-bit float stereo at 48,000 frames per second, whose mix is
// heard through the audio output layer (one device, 48 kHz stereo 16-bit).
//
// Script hands the two engine functions below to whoever plays through the
// engine (sonar.GetDirectSoundPtr(), sonar.GetStreamPositionPtr()) as whole
// 64-bit addresses.
//
// Units: everything counts float values, two per stereo frame (left,
// right): the count given to submit, the room it answers, and the position.
//
// Threads: both functions may be called from any thread. The mixing itself
// is driven by the host's frames (see SonarMixer.cpp).
#pragma once

#include <cstdint>

namespace sonar {

constexpr int32_t kChannelCount = 4;   // channels 0 to 3
constexpr uint32_t kFrameRate = 48000;  // stereo frames per second
// A channel holds 3 x 16384 values (24,576 frames, 512 ms): three of the
// engine sink's buffers, so a feeder that runs ahead is held back.
constexpr uint32_t kChannelRoom = 3 * 16384;
constexpr uint32_t kEmptyChannel = 0xFFFFFFFFu;  // submit's count that empties a channel

}  // namespace sonar

extern "C" {

// submit(values, count, channel):
//   count 0                -> the channel's free room in values; nothing else
//   count 0xFFFFFFFF       -> empties the channel (what it holds is dropped,
//                             never played); answers the room, kChannelRoom
//   otherwise              -> copies the first min(count, room) values, in
//                             whole frames (an odd last value is left), from
//                             `values` into the channel before returning;
//                             answers how many values it took
// A channel outside 0 to kChannelCount - 1, or values null with a count to
// copy, answers 0 and does nothing.
typedef uint32_t (*SonarSubmitFunction)(const float* values, uint32_t count, int32_t channel);
uint32_t SonarSubmit(const float* values, uint32_t count, int32_t channel);

// position(channel): the channel's running count of values heard (played
// out of the device, to the frame), modulo 2^32: it wraps after 12.4 hours.
// Emptying a channel does not set it back; it counts what of the channel is
// already mixed for the device as heard at once (it may still sound for up
// to 100 ms). 0 for a channel out of range.
typedef uint32_t (*SonarPositionFunction)(int32_t channel);
uint32_t SonarStreamPosition(int32_t channel);

}  // extern "C"
