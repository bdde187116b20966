/*
 * Defines the two counters to which VideoController adds elapsed milliseconds when a wait for data
 * completes, and the timer its destructor runs under.
 */
#include "playback/Statistics.h"

// One translation unit, so the three are constructed in this order.
KivStaticStatisticsEntry g_initialBufferingStatistic("VideoPlayer/initialBuffering", false, KivStatisticsType_Counter,
                                                     "total initial buffering time in MS");
// Added to before the follow-up pause begins, so that pause is not counted.
KivStaticStatisticsEntry g_bufferingStatistic("VideoPlayer/buffering", false, KivStatisticsType_Counter,
                                              "total during-playback buffering time in MS");
KivStaticStatisticsEntry g_destructorTimeStatistic("VideoPlayer/destructorTime", false, KivStatisticsType_Timer,
                                                   "time to destroy a controller");
