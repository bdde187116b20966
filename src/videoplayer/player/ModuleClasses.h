// The script classes of the module as the host sees them: one registration,
// class factory and script creation function per class, and the module's
// name maps. The entry (ModuleInit.cpp) hands them to the host.
//
// Every registration and map is built once, on first use (a guarded static),
// so a registration asked for early (by a factory) is the very object the
// class list holds; all of them live until the module is unloaded.
// Script thread only.
#pragma once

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

const Qu::ClassRegistration& VideoPlayerRegistration();
bool CreateVideoPlayer(const Qu::IID& iid, void** out);

// The module's maps, filled before the entry runs.
Qu::EnumMap& ModuleEnums();
Qu::ExceptionMap& ModuleExceptions();
