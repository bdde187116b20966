#include "container/IVideoContainerParser.h"

#include "KIVMemory.h"
#include "container/WebMParser.h"

// WebM is the only container: the stream is not looked at here.
IVideoContainerParser* CreateVideoContainerParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex,
                                                  bool looped) {
  return KivNew(WebMParser, "CreateVideoContainerParser/WebMParser", stream, streams, audioStreamIndex, looped);
}
