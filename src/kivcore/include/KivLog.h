// The module's log channel: facility "_videoplayer", channel "Main".
#pragma once

#include <cstdint>

#include "KivHost.h"

struct KivLogChannel_t {
  uint32_t version;      // always 1
  const char* facility;  // "_videoplayer"
  const char* channel;   // "Main"
  uint16_t reserved16;   // 0
  uint32_t reserved32;   // 0
};

// The one channel of the module, built on first use.
inline KivLogChannel_t* KivModuleLogChannel() {
  static KivLogChannel_t channel{1, "_videoplayer", "Main", 0, 0};
  return &channel;
}

// Logs a literal line as type 0 on the module channel. The line is the format
// itself, so it must hold no '%'.
inline void KivLogLine(const char* line) { KIV::LogFuncChannel(KivModuleLogChannel(), KIV::LogType_Info, 0, line); }
