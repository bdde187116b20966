// The module's three statistics entries, registered at load in this order.
#pragma once

#include <cstdint>

#include "KivStatistics.h"
#include "audio/IAudioSink.h"
#include "decode/IVideoDecoder.h"

// One controller's counts since it was made (VideoController::GetCounts).
struct PlaybackCounts {
  VideoDecoderCounts video;
  uint64_t overtaken = 0;          // due pictures dropped because a newer one was due too
  uint64_t bufferingEpisodes = 0;  // times playback stopped to buffer
  uint64_t bufferingNs = 0;        // host time from each stop to playing again (or a seek), the current one too
  AudioSinkCounts audio;
  uint64_t frameIntervalNs = 0;    // the host frame interval estimate; 0 while there is none
};

// "VideoPlayer/initialBuffering": ms spent in INITIAL_BUFFERING.
extern KivStaticStatisticsEntry g_initialBufferingStatistic;
// "VideoPlayer/buffering": ms spent in BUFFERING.
extern KivStaticStatisticsEntry g_bufferingStatistic;
// "VideoPlayer/destructorTime": time to destroy a controller.
extern KivStaticStatisticsEntry g_destructorTimeStatistic;
