// The module entry init_videoplayer and the module-wide registrations: the
// class list, the enum State and the exception VideoPlayerError.
//
// The static initialiser below builds everything before the interpreter
// calls the entry; the entry only hands it to the host.
#include <Python.h>

#include "player/ModuleClasses.h"
#include "player/ScriptBinding.h"
#include "playback/VideoController.h"

namespace {

Qu::ClassList& Classes() {
  static Qu::ClassList classes{TrackableContainer<Qu::ClassListEntry>("_videoplayer::classes")};
  return classes;
}

const Qu::VarChooserList& StateMembers() {
  static const Qu::VarChooserList members = [] {
    Qu::VarChooserList list{TrackableContainer<Qu::VarChooser>("_videoplayer::State")};
    auto add = [&list](State state, const char* documentation) {
      list.push_back({StateName(state), static_cast<int64_t>(state), documentation});
    };
    add(State::UNINITIALIZED, "Player has not been properly initialized");
    add(State::PARSING_METADATA, "Player is receiving stream meta data");
    add(State::INITIAL_BUFFERING, "Player performs initial buffering of data");
    add(State::PLAYING, "Player is playing video");
    add(State::BUFFERING, "Player is buffering");
    add(State::FINISHING_BUFFERING, "Player performs after-buffering pause");
    add(State::DONE, "Player has finished playing video");
    return list;
  }();
  return members;
}

// Fills the maps and the class list at load, in the order the host lists the
// classes: SonarSink, then the exception and the enum, then VideoPlayer and
// WaveOutAudioSink.
struct ModuleRegistrations {
  ModuleRegistrations() {
    Classes().push_back({&SonarSinkRegistration(), &CreateSonarSink, 0});
    ModuleExceptions()["VideoPlayerError"] = &VideoPlayerErrorType;
    ModuleEnums()["State"] = Qu::EnumEntry{Qu::EnumKind_Integer, &StateMembers};
    StateMembers();
    Classes().push_back({&VideoPlayerRegistration(), &CreateVideoPlayer, 0});
    Classes().push_back({&WaveOutAudioSinkRegistration(), &CreateWaveOutAudioSink, 0});
  }
};
const ModuleRegistrations g_registrations;

}  // namespace

Qu::EnumMap& ModuleEnums() {
  static Qu::EnumMap enums("_videoplayer::enums");
  return enums;
}

Qu::ExceptionMap& ModuleExceptions() {
  static Qu::ExceptionMap exceptions("_videoplayer::exceptions");
  return exceptions;
}

// The interpreter's entry. A failing step leaves its script error set, which
// makes the import fail.
PyMODINIT_FUNC init_videoplayer() {
  QuClasses::RegisterClassList(Classes());
  // Py_InitModule4 is the 64-bit Py_InitModule4_64 on this build.
  PyObject* module = Py_InitModule4(kModuleName, nullptr, nullptr, nullptr, PYTHON_API_VERSION);
  if (!module) return;  // borrowed: the interpreter's module table owns it

  static PyMethodDef noFunctions[] = {{nullptr, nullptr, 0, nullptr}};
  static PyMethodDef noMoreFunctions[] = {{nullptr, nullptr, 0, nullptr}};
  static const Qu::InterfaceFunctionEntry noInterfaceFunctions[] = {{nullptr, nullptr}};
  static const Qu::SignatureMap noSignatures("_videoplayer::signatures");
  static const Qu::ObjectMap noObjects("_videoplayer::objects");
  if (!QuillRegisterToModule(module, Classes(), noFunctions, ModuleEnums(), noMoreFunctions, noInterfaceFunctions,
                             noSignatures))
    return;
  if (!QuillRegisterObjectsToModule(module, noObjects)) return;
  if (!QuillRegisterExceptionsToModule(module, ModuleExceptions())) return;

  // The module attribute holds a reference of its own to the static type.
  PyObject* wrapper = reinterpret_cast<PyObject*>(QuPyTypePtr());
  Py_INCREF(wrapper);
  if (PyModule_AddObject(module, "QuillWrapper", wrapper) != 0) Py_DECREF(wrapper);
}
