// Per-frame events of the host. Receivers are called once per host frame on
// the host's script thread, in the order they were added.
#pragma once

class IQuillEvents {
 public:
  // The per-frame operation. The arguments carry the host's event data,
  // which receivers of this module ignore.
  virtual void OnQuillEvent(int eventId, void* eventData) = 0;

 protected:
  ~IQuillEvents() = default;
};

namespace QuOS {
// `flags` is 0 for per-frame receivers. Adding a receiver twice has no effect.
void AddEventReceiver(IQuillEvents* receiver, int flags);
// Removing during a frame is safe: a removed receiver is not called again,
// not even later in the same frame.
void RemoveEventReceiver(IQuillEvents* receiver, int flags);
}  // namespace QuOS
