// Binds the controller's factory seam to the fakes. A test makes one
// FakeControllerSeam, says what the file holds, and hands Factories() to the
// controller; the seam then points at the fakes the controller made (which
// the controller owns and destroys). One seam at a time: the factories are
// plain functions and find it through a global slot.
//
// Like the real factories, the decoder factories make a decoder only for a
// codec they know (VP8/VP9, Vorbis), and none when the tracked allocation
// fails (tags "FakeParser", "FakeVideoDecoder", "FakeAudioDecoder").
#pragma once

#include "FakeAudioDecoder.h"
#include "FakeParser.h"
#include "FakeVideoDecoder.h"
#include "KIVMemory.h"
#include "playback/VideoController.h"

namespace vptest {

class FakeControllerSeam {
 public:
  FakeControllerSeam() { Slot() = this; }
  ~FakeControllerSeam() { Slot() = nullptr; }
  FakeControllerSeam(const FakeControllerSeam&) = delete;
  FakeControllerSeam& operator=(const FakeControllerSeam&) = delete;

  static ControllerFactories Factories() { return ControllerFactories{&CreateParser, &CreateVideo, &CreateAudio}; }

  FakeFile file;  // what the next parser reports
  // The last fakes made; borrowed, valid while the controller lives.
  FakeParser* parser = nullptr;
  FakeVideoDecoder* videoDecoder = nullptr;
  FakeAudioDecoder* audioDecoder = nullptr;
  IKivStream* stream = nullptr;  // what the parser factory was given

 private:
  static FakeControllerSeam*& Slot() {
    static FakeControllerSeam* seam = nullptr;
    return seam;
  }
  static IVideoContainerParser* CreateParser(IKivStream* stream, uint32_t streams, int32_t audioStreamIndex,
                                             bool looped) {
    FakeControllerSeam* seam = Slot();
    seam->stream = stream;
    seam->parser = KivNew(FakeParser, "FakeParser", seam->file, streams, audioStreamIndex, looped);
    return seam->parser;
  }
  static IVideoDecoder* CreateVideo(const VideoMetadata& metadata, EncodedVideoQueue* encoded) {
    if (metadata.codec != VideoCodec::VP8 && metadata.codec != VideoCodec::VP9) return nullptr;
    return Slot()->videoDecoder = KivNew(FakeVideoDecoder, "FakeVideoDecoder", metadata, encoded);
  }
  static IAudioDecoder* CreateAudio(const AudioMetadata& metadata, EncodedAudioQueue* encoded, AudioInput) {
    if (metadata.codec != AudioCodec::Vorbis) return nullptr;
    return Slot()->audioDecoder = KivNew(FakeAudioDecoder, "FakeAudioDecoder", metadata, encoded);
  }
};

}  // namespace vptest
