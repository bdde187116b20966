// VideoPlayerDeleter: destroys the controllers of destroyed players off the
// host's script thread, and cleans up after them from the host's frame.
//
// A controller's destruction joins the parser, decoder and sink threads and
// can take long, while a player is destroyed inside the host's frame. So the
// player hands its controller, stream and sink over; a destroy thread of the
// record's own destroys the controller, and a later tick of the deleter
// joins that thread and releases stream and sink. Until then the record's
// references keep both alive for the worker threads still using them.
//
// Threads: HandOff and the per-frame operation run on the script thread only
// (host reference counts are not thread-safe); the destroy thread touches
// nothing but its record's controller and done cell.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/IAudioSink.h"
#include "KIVMemory.h"
#include "KivAtomic.h"
#include "KivThread.h"
#include "TrackableContainer.h"
#include "playback/VideoController.h"
#include "quill/QuOS.h"
#include "quill/QuObject.h"

// One destroyed player's hand-off record (tracked block "PlayerData").
// Members are destroyed in reverse order: the joined thread, then the sink,
// then the stream, then a controller still stored (normally already gone).
struct PlayerData {
  PlayerData(KivPtr<VideoController> controllerToDestroy, IRoot* heldStream, IAudioSinkExposed* heldSink)
      : controller(std::move(controllerToDestroy)), stream(heldStream), sink(heldSink) {}

  KivPtr<VideoController> controller;  // emptied by the destroy thread
  QuRef<IRoot> stream;                 // released when the record is reaped
  QuRef<IAudioSinkExposed> sink;       // released when the record is reaped
  KivAtomic32 done{0};                 // 1 once the controller is gone
  KivThread thread;                    // the destroy thread
};

class VideoPlayerDeleter : public IQuillEvents {
 public:
  // Hands a destroyed player's controller to a destroy thread of its own;
  // any of the three may be empty. Retains `stream` and `sink` until the
  // record is reaped; the caller keeps and releases its own references.
  // Returns at once: it only allocates a record and starts a thread.
  //
  // When no record, thread or list room can be had the controller is
  // destroyed right here instead (blocking, but never leaking a controller
  // whose threads still read the stream), before the caller's references
  // to stream and sink go.
  static void HandOff(KivPtr<VideoController> controller, IRoot* stream, IAudioSinkExposed* sink);

  // Records still waiting for their controller to go, or to be reaped.
  static size_t PendingCount();

  // True while a handed-off controller that reads `stream` or plays to
  // `sink` (when not null), or to where `sink` plays (an engine channel:
  // IAudioSink::SharesOutputWith), is not yet destroyed. Its reader and sink may be
  // busy until then; the answer turns false, for good, once the destroy
  // thread is done with it, before the record is reaped.
  static bool InUse(const IRoot* stream, const IAudioSinkExposed* sink);

  // Reaps, in hand-off order, every record whose controller is gone: joins
  // its thread, releases sink and stream, frees it. Others wait for later
  // ticks. The arguments are ignored.
  void OnQuillEvent(int eventId, void* eventData) override;

 private:
  // The module's one deleter, made at the first hand-off. It stays a
  // per-frame receiver until the module unloads; records still pending then
  // are left as they are (their threads may still be stopping workers).
  static VideoPlayerDeleter& Module();
  VideoPlayerDeleter();
  ~VideoPlayerDeleter();

  // Script thread only. Holds no storage while empty, so an idle module
  // keeps no tracked block.
  std::vector<PlayerData*, TrackableContainer<PlayerData*>> m_players;
};
