/*
 * Supplies the default creation functions for the parser and both decoders, and gives each
 * playback state a printable name.
 */
#include "VideoController.h"

const ControllerFactories& ControllerFactories::Default() {
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const ControllerFactories factories{&CreateVideoContainerParser, &CreateVideoDecoder, &CreateAudioDecoder};
  return factories;
}

const char* StateName(State state) {
  switch (state) {
    case State::UNINITIALIZED: return "UNINITIALIZED";
    case State::PARSING_METADATA: return "PARSING_METADATA";
    case State::INITIAL_BUFFERING: return "INITIAL_BUFFERING";
    case State::PLAYING: return "PLAYING";
    case State::BUFFERING: return "BUFFERING";
    case State::FINISHING_BUFFERING: return "FINISHING_BUFFERING";
    case State::DONE: return "DONE";
  }
  return "UNKNOWN";
}
