// The channel order of Vorbis (and of Opus mapping family 1) for one to
// eight channels, put into the order WAVE devices play, which is the order
// of every PcmFrame: output channel c takes input channel
// kWaveFromVorbis[n - 1][c]. Layouts of more channels have no defined order
// and pass as they are.
#pragma once

#include <cstdint>

constexpr uint32_t kMaxOrderedChannels = 8;

constexpr unsigned char kWaveFromVorbis[kMaxOrderedChannels][kMaxOrderedChannels] = {
    {0},                       // mono
    {0, 1},                    // FL FR
    {0, 2, 1},                 // FL C FR            -> FL FR C
    {0, 1, 2, 3},              // FL FR RL RR
    {0, 2, 1, 3, 4},           // FL C FR RL RR      -> FL FR C RL RR
    {0, 2, 1, 5, 3, 4},        // FL C FR RL RR LFE  -> FL FR C LFE RL RR
    {0, 2, 1, 6, 5, 3, 4},     // FL C FR SL SR RC LFE -> FL FR C LFE RC SL SR
    {0, 2, 1, 7, 5, 6, 3, 4},  // FL C FR SL SR RL RR LFE -> FL FR C LFE RL RR SL SR
};
