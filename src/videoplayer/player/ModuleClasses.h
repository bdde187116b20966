// The script classes of the module as the host sees them: one registration,
// class factory and script creation function per class, and the module's
// name maps. The entry (ModuleInit.cpp) hands them to the host.
//
// Every registration and map is built once, on first use (a guarded static),
// so a registration asked for early (by a factory) is the very object the
// class list holds; all of them live until the module is unloaded.
// Script thread only.
#pragma once

// The interpreter's header comes first, as it asks.
#include <Python.h>

#include <exception>

#include "quill/QuClasses.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"

inline constexpr const char kModuleName[] = "_videoplayer";

// The factory the host calls for a class C registered by `Registration`
// (the host's factory body: a failed interface query releases the new
// object). A constructor that throws (no memory for the host's receiver
// list) must not unwind into the interpreter; it is a failed creation.
template <class C, const Qu::ClassRegistration& (*Registration)()>
bool CreateModuleObject(const Qu::IID& iid, void** out) {
  try {
    return QuillClassFactory<C>(&Registration(), iid, out);
  } catch (const std::exception&) {
    *out = nullptr;
    return false;  // the memory is already back with the host
  }
}

// The script creation function of the class registered by `Registration`:
// the host's generic construction, which calls the registered "__init__".
template <const Qu::ClassRegistration& (*Registration)()>
PyObject* CreateModuleObjectFromPython(PyTypeObject* /*type*/, PyObject* args, PyObject* kwds) {
  return QuillCreateInstanceFromPython(Registration().clsid, args, kwds);
}

// The registration of the class whose registration function is
// `Registration`, with its static type object; built on the first call, the
// same object ever after. The tables must live as long as the module.
template <const Qu::ClassRegistration& (*Registration)()>
const Qu::ClassRegistration& ModuleClassRegistration(const char* className, const Qu::InterfaceEntry* interfaces,
                                                     const Qu::PropertyDescriptor* properties, PyMethodDef* methods,
                                                     const Qu::SignatureMap& signatures) {
  static PyTypeObject type;  // zero-filled static storage
  static Qu::ClassRegistration registration{
      Qu::Clsid(kModuleName, className),
      Qu::IID(className),
      "",
      interfaces,
      properties,
      methods,
      {0, 0, 0},
      &type,
      {0, 0},
      &signatures,
  };
  static const bool typeFilled = [] {
    registration.flags[0].exchange(0);
    registration.flags[1].exchange(0);
    // A static type is never deallocated: it starts with the one reference
    // a statically initialised type object has.
    Py_REFCNT(&type) = 1;
    Py_TYPE(&type) = &PyType_Type;
    QuillInitializePyType(&type, registration.clsid, "", registration.interfaces,
                          &CreateModuleObjectFromPython<Registration>);
    return true;
  }();
  (void)typeFilled;
  return registration;
}

const Qu::ClassRegistration& VideoPlayerRegistration();

bool CreateVideoPlayer(const Qu::IID& iid, void** out);
const Qu::ClassRegistration& SonarSinkRegistration();
bool CreateSonarSink(const Qu::IID& iid, void** out);
const Qu::ClassRegistration& WaveOutAudioSinkRegistration();
bool CreateWaveOutAudioSink(const Qu::IID& iid, void** out);

// The module's maps, filled before the entry runs.
Qu::EnumMap& ModuleEnums();
Qu::ExceptionMap& ModuleExceptions();
