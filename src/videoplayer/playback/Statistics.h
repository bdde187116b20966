// The module's three statistics entries, registered at load in this order.
#pragma once

#include "KivStatistics.h"

// "VideoPlayer/initialBuffering": ms spent in INITIAL_BUFFERING.
extern KivStaticStatisticsEntry g_initialBufferingStatistic;
// "VideoPlayer/buffering": ms spent in BUFFERING.
extern KivStaticStatisticsEntry g_bufferingStatistic;
// "VideoPlayer/destructorTime": time to destroy a controller.
extern KivStaticStatisticsEntry g_destructorTimeStatistic;
