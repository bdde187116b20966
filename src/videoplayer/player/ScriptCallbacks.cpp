/*
 * Packs the player and the details of an event into a script tuple and passes it to the callback,
 * with ScriptRef owning each piece so that a failure part way leaks nothing.
 */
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
  // Tested first, so that an unset callback costs no wrapper and no tuple.
  if (!callback.IsValid()) return;
  ScriptRef self(QuillWrapObjectForPython(player));
  // PyTuple_Pack takes its own reference to self; the tuple itself belongs to Call's parameter and
  // lives until the callable returns.
  Call(callback, ScriptRef(self ? PyTuple_Pack(1, self.get()) : nullptr));
}

void CallWithCaption(const QuillScriptCallback& callback, IRoot* player, const char* text, size_t size,
                     int64_t startNs, int64_t endNs) {
  if (!callback.IsValid()) return;
  ScriptRef self(QuillWrapObjectForPython(player));
  ScriptRef caption(script::ToScript(CaptionText{text, size}));
  ScriptRef start(PyLong_FromLongLong(startNs));
  ScriptRef end(PyLong_FromLongLong(endNs));
  // PyTuple_Pack must not be given a null item, so one failed piece makes the whole tuple nullptr.
  Call(callback, ScriptRef(self && caption && start && end
                               ? PyTuple_Pack(4, self.get(), caption.get(), start.get(), end.get())
                               : nullptr));
}

void CallWithPlayerAndSize(const QuillScriptCallback& callback, IRoot* player, uint32_t width, uint32_t height) {
  if (!callback.IsValid()) return;
  ScriptRef self(QuillWrapObjectForPython(player));
  ScriptRef w(PyInt_FromLong(static_cast<long>(width)));
  ScriptRef h(PyInt_FromLong(static_cast<long>(height)));
  Call(callback, ScriptRef(self && w && h ? PyTuple_Pack(3, self.get(), w.get(), h.get()) : nullptr));
}
