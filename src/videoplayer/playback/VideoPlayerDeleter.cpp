#include "playback/VideoPlayerDeleter.h"

#include <new>
#include <utility>

namespace {

// The destroy thread. The done store publishes the emptied controller field
// to the script thread, which touches the record only after reading 1.
void DestroyController(void* argument) {
  auto* record = static_cast<PlayerData*>(argument);
  record->controller.reset();  // joins the workers; timed by the controller
  record->done.Store(1);
}

VideoPlayerDeleter* g_deleter = nullptr;  // script thread only

}  // namespace

VideoPlayerDeleter& VideoPlayerDeleter::Module() {
  static VideoPlayerDeleter deleter;
  return deleter;
}

VideoPlayerDeleter::VideoPlayerDeleter()
    : m_players(TrackableContainer<PlayerData*>("VideoPlayerDeleter::m_players")) {
  g_deleter = this;
  QuOS::AddEventReceiver(this, 0);
}

VideoPlayerDeleter::~VideoPlayerDeleter() {
  // Unload: the host must not call a receiver that is gone. Pending records
  // are neither joined nor freed.
  QuOS::RemoveEventReceiver(this, 0);
  g_deleter = nullptr;
}

void VideoPlayerDeleter::HandOff(KivPtr<VideoController> controller, IRoot* stream, IAudioSinkExposed* sink) {
  VideoPlayerDeleter& deleter = Module();
  // KivNew moves the controller only once the block is there.
  KivPtr<PlayerData> record(KivNew(PlayerData, "PlayerData", std::move(controller), stream, sink));
  if (!record) {
    controller.reset();
    return;
  }
  try {
    deleter.m_players.reserve(deleter.m_players.size() + 1);
  } catch (const std::bad_alloc&) {
    DestroyController(record.get());
    return;  // the record goes here, its controller already gone
  }
  if (!record->thread.Start(&DestroyController, record.get(), "vp-destroy"))
    DestroyController(record.get());  // reaped at the next tick like any other
  deleter.m_players.push_back(record.release());  // room reserved: cannot throw
}

size_t VideoPlayerDeleter::PendingCount() { return g_deleter ? g_deleter->m_players.size() : 0; }

bool VideoPlayerDeleter::InUse(const IRoot* stream, const IAudioSinkExposed* sink) {
  if (!g_deleter) return false;
  const IAudioSink* playable = sink ? dynamic_cast<const IAudioSink*>(sink) : nullptr;
  for (const PlayerData* record : g_deleter->m_players) {
    // done 1 publishes the joined workers: whoever reads it may use the
    // stream and the sink next.
    if (record->done.Load() != 0) continue;
    if (record->stream.Get() == stream || (sink && record->sink.Get() == sink)) return true;
    const IAudioSink* retiring = record->sink ? dynamic_cast<const IAudioSink*>(record->sink.Get()) : nullptr;
    if (playable && retiring && playable->SharesOutputWith(*retiring)) return true;
  }
  return false;
}

void VideoPlayerDeleter::OnQuillEvent(int /*eventId*/, void* /*eventData*/) {
  size_t i = 0;
  while (i < m_players.size()) {
    PlayerData* record = m_players[i];
    if (record->done.Load() == 0) {
      ++i;
      continue;
    }
    record->thread.Join();  // has finished, or is about to return
    KivDelete(record);
    m_players.erase(m_players.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (m_players.empty() && m_players.capacity() != 0)
    std::vector<PlayerData*, TrackableContainer<PlayerData*>>(m_players.get_allocator()).swap(m_players);
}
