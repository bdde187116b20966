// Audio sinks: the script-visible face and the face the controller drives.
//
// Every sink class derives from IAudioSinkExposed first and IAudioSink
// second. The sink's owner (the player, then the deferred-destruction record)
// keeps it alive; the controller only borrows it.
#pragma once

#include <cstdint>

#include "queue/FrameQueue.h"
#include "media/Metadata.h"
#include "quill/IRoot.h"

// What script hands to the player: a host object under "IAudioSinkExposed",
// with no operations of its own.
class IAudioSinkExposed : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IAudioSinkExposed"};

 protected:
  ~IAudioSinkExposed() = default;
};

class IAudioSink {
 public:
  virtual ~IAudioSink() = default;
  // Play the frames of `queue`, described by `metadata`. Both stay valid
  // until Stop returns.
  virtual void Start(const AudioMetadata* metadata, PcmFrameQueue* queue) = 0;
  // Ends playback and the feeding thread; returns once that thread has
  // ended. The caller finishes the queue first so the thread cannot block.
  virtual void Stop() = 0;
  // Counted: the sink plays only while no pause is outstanding.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Media time (ns) of the audio being heard: the media clock.
  virtual int64_t GetPlaybackTime() = 0;
  // Everything up to the end of the stream has been played.
  virtual bool IsFinished() = 0;
};
