// quill.FrameReceiver(callback): a per-frame receiver made by script. While
// it lives, every host frame (quill.tick) calls `callback()` once and counts
// the frame. It lets script take part in the host loop the way a module's
// objects do, and exercises the generic creation path (factory, "__init__")
// and a callback member property.
//
// Script thread only; host frames run with the interpreter lock held
// because quill.tick is itself a script call.
#include "QuillFrameReceiver.h"

#include <Python.h>

#include <cstddef>

#include "quill/QuOS.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"
#include "quill/QuillScriptCallback.h"

namespace quillpy {
namespace {

class FrameReceiver : public IRoot, public IQuillEvents {
 public:
  static constexpr Qu::IID kIID{"FrameReceiver"};

  FrameReceiver() { QuOS::AddEventReceiver(this, 0); }
  ~FrameReceiver() { QuOS::RemoveEventReceiver(this, 0); }

  void OnQuillEvent(int, void*) override {
    // The callback may drop the last reference to this receiver.
    AddRef();
    ++m_frames;
    if (m_callback) {
      PyObject* none = PyTuple_New(0);
      m_callback.Call(none);
      Py_XDECREF(none);
    }
    Release();
  }

  void Remove() { QuOS::RemoveEventReceiver(this, 0); }
  uint64_t Frames() const { return m_frames; }

  QuillScriptCallback m_callback;
  uint64_t m_frames = 0;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};

FrameReceiver* Self(PyObject* self) {
  IRoot* object = QuillUnwrapObjectFromPython(self);
  auto* receiver = object ? static_cast<FrameReceiver*>(object->QueryInterface(FrameReceiver::kIID)) : nullptr;
  if (!receiver) {
    PyErr_SetString(PyExc_TypeError, "not a quill.FrameReceiver");
    return nullptr;
  }
  receiver->Release();  // the wrapper keeps it
  return receiver;
}

PyObject* Init(PyObject* self, PyObject* args) {
  FrameReceiver* receiver = Self(self);
  if (!receiver) return nullptr;
  if (PyTuple_GET_SIZE(args) > 1) {
    PyErr_Format(PyExc_TypeError, "FrameReceiver() takes at most 1 argument (%zd given)", PyTuple_GET_SIZE(args));
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) == 1 && !receiver->m_callback.Set(PyTuple_GET_ITEM(args, 0))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Remove(PyObject* self, PyObject*) {
  FrameReceiver* receiver = Self(self);
  if (!receiver) return nullptr;
  receiver->Remove();
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"__init__", Init, METH_VARARGS, "FrameReceiver(callback=None): called once per host frame while alive"},
    {"remove", Remove, METH_VARARGS, "remove(): no more frames for this receiver"},
    {nullptr, nullptr, 0, nullptr},
};

// Member positions count from the object's start, which is FrameReceiver's
// start (its IRoot path is its first base). The class is not standard
// layout, but it has no virtual bases, so offsetof is well defined by GCC.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const Qu::PropertyDescriptor g_properties[] = {
    {"callback", Qu::PropertyType_Callback, offsetof(FrameReceiver, m_callback), sizeof(QuillScriptCallback), nullptr,
     "Called with no arguments once per host frame", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"frames", Qu::PropertyType_UInt64, offsetof(FrameReceiver, m_frames), sizeof(uint64_t), nullptr,
     "Host frames seen", Qu::PropertyAccess_ReadOnly, 0, nullptr, nullptr},
    {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};
#pragma GCC diagnostic pop

const Qu::InterfaceEntry g_interfaces[] = {
    {&Qu::kRootIID, 0},
    {&FrameReceiver::kIID, 0},
    {nullptr, 0},
};

Qu::ClassRegistration g_registration{
    Qu::Clsid("quill", "FrameReceiver"), Qu::IID("FrameReceiver"), "A per-frame receiver made by script.",
    g_interfaces, g_properties, g_methods, {}, &g_type, {}, nullptr};

bool Factory(const Qu::IID& iid, void** out) {
  try {
    return QuillClassFactory<FrameReceiver>(&g_registration, iid, out);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return false;
  }
}

PyObject* Create(PyTypeObject*, PyObject* args, PyObject* kwds) {
  return QuillCreateInstanceFromPython(g_registration.clsid, args, kwds);
}

}  // namespace

Qu::ClassListEntry FrameReceiverClass() {
  if (!g_type.tp_name)
    QuillInitializePyType(&g_type, g_registration.clsid, g_registration.documentation, g_interfaces, Create);
  return {&g_registration, Factory, 0};
}

}  // namespace quillpy
