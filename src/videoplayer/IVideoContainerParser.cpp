#include "IVideoContainerParser.h"

// WebM is the only container; its parser comes with the WebM reader.
IVideoContainerParser* CreateVideoContainerParser(IKivStream*, uint32_t, int32_t, bool) { return nullptr; }
