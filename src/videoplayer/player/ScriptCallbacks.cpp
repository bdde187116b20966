#include "player/ScriptCallbacks.h"

#include "player/ScriptBinding.h"

namespace {

void Call(const QuillScriptCallback& callback, ScriptRef args) {
  // A tuple that could not be built is reported as such, with its error
  // cleared, by the callback itself.
  callback.Call(args.get());
}

}  // namespace

void CallWithPlayer(const QuillScriptCallback& callback, IRoot* player) {
  if (!callback.IsValid()) return;
  ScriptRef self(QuillWrapObjectForPython(player));
  Call(callback, ScriptRef(self ? PyTuple_Pack(1, self.get()) : nullptr));
}

void CallWithPlayerAndSize(const QuillScriptCallback& callback, IRoot* player, uint32_t width, uint32_t height) {
  if (!callback.IsValid()) return;
  ScriptRef self(QuillWrapObjectForPython(player));
  ScriptRef w(PyInt_FromLong(static_cast<long>(width)));
  ScriptRef h(PyInt_FromLong(static_cast<long>(height)));
  Call(callback, ScriptRef(self && w && h ? PyTuple_Pack(3, self.get(), w.get(), h.get()) : nullptr));
}
