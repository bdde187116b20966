// Script wrappers of host objects, the generic wrapper type, the class types
// and script-side creation.
//
// Ownership: a wrapper holds one strong reference to its object's start (its
// IRoot face) and is the object's only wrapper while it lives; `g_wrappers`
// maps object starts to their wrapper without a reference, and a wrapper
// removes itself as it goes. Guarded by the interpreter lock.
//
// Cycle collection: the interpreter cannot see into a host object, so a
// script object that holds a wrapper while the wrapped object holds a
// callable leading back to it (a bound method of its own, the usual
// callback) forms a cycle it would never collect. Wrappers therefore take
// part in collection and speak for the script references of their object:
// the callback members its class's property table names. They do so only
// while their reference is the object's only one; while the host holds the
// object too it is alive whatever script does, its callbacks are reachable
// from outside script, and they are neither reported nor cleared.
#include <string>
#include <unordered_map>

#include "QuScriptInternal.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"
#include "quill/QuillScriptCallback.h"

namespace {

struct TypeInfo {
  const Qu::Clsid* clsid;
  const Qu::InterfaceEntry* interfaces;
  std::string name;  // tp_name points here
};

// Both live for the process; the wrapper type and class types are static.
std::unordered_map<IRoot*, quscript::WrapperObject*>* g_wrappers = new std::unordered_map<IRoot*, quscript::WrapperObject*>();
std::unordered_map<PyTypeObject*, TypeInfo>* g_types = new std::unordered_map<PyTypeObject*, TypeInfo>();

// The property table whose callback members belong to the wrapper's
// collection, or nullptr while anything but the wrapper holds the object
// (or it is not one of the templates' objects, or has no table).
const Qu::PropertyDescriptor* OwnedProperties(PyObject* self) {
  IRoot* object = reinterpret_cast<quscript::WrapperObject*>(self)->object;
  if (!object) return nullptr;
  const auto* counted = dynamic_cast<const IQuReferenceCount*>(object);
  if (!counted || counted->RefCount() != 1) return nullptr;
  const Qu::ClassRegistration* registration = QuClasses::RegistrationOf(object);
  return registration ? registration->properties : nullptr;
}

// Calls `fn` with each callback member of the object, as member properties
// are read: the field at the descriptor's position from the object's start.
template <class Fn>
int ForEachOwnedCallback(PyObject* self, Fn fn) {
  const Qu::PropertyDescriptor* properties = OwnedProperties(self);
  char* start = reinterpret_cast<char*>(reinterpret_cast<quscript::WrapperObject*>(self)->object);
  for (const Qu::PropertyDescriptor* d = properties; d && d->name; ++d) {
    if (d->type != Qu::PropertyType_Callback || d->getter || d->memberSize == 0) continue;
    if (const int result = fn(*reinterpret_cast<QuillScriptCallback*>(start + d->memberPosition))) return result;
  }
  return 0;
}

int WrapperTraverse(PyObject* self, visitproc visit, void* arg) {
  return ForEachOwnedCallback(self, [&](QuillScriptCallback& callback) {
    Py_VISIT(callback.Get());
    return 0;
  });
}

// Breaks the cycle from the host's side. The collector holds a reference to
// the wrapper meanwhile, so the object outlives the script that releasing a
// callable may run.
int WrapperClear(PyObject* self) {
  return ForEachOwnedCallback(self, [](QuillScriptCallback& callback) {
    callback.Clear();
    return 0;
  });
}

void WrapperDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* wrapper = reinterpret_cast<quscript::WrapperObject*>(self);
  if (IRoot* object = wrapper->object) {
    g_wrappers->erase(object);
    wrapper->object = nullptr;
    object->Release();  // may run the object's destructor, and script with it
  }
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_wrapperType = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0) "quill.QuillWrapper", /* tp_name */
    sizeof(quscript::WrapperObject),                             /* tp_basicsize */
};

// The object's start with a reference for the caller. Objects made by the
// wrapper templates answer "IRoot" with their start; others are taken as
// they are.
IRoot* ObjectStart(IRoot* object) {
  if (auto* start = static_cast<IRoot*>(object->QueryInterface(Qu::kRootIID))) return start;
  object->AddRef();
  return object;
}

PyTypeObject* TypeFor(IRoot* start) {
  const Qu::ClassRegistration* registration = QuClasses::RegistrationOf(start);
  if (registration && registration->pyType && (registration->pyType->tp_flags & Py_TPFLAGS_READY))
    return registration->pyType;
  return &g_wrapperType;
}

}  // namespace

const Qu::Clsid* quscript::ClsidOfType(PyTypeObject* type) {
  auto it = g_types->find(type);
  return it == g_types->end() ? nullptr : it->second.clsid;
}

PyTypeObject* QuPyTypePtr() {
  if (!(g_wrapperType.tp_flags & Py_TPFLAGS_READY)) {
    g_wrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    g_wrapperType.tp_dealloc = WrapperDealloc;
    g_wrapperType.tp_traverse = WrapperTraverse;
    g_wrapperType.tp_clear = WrapperClear;
    g_wrapperType.tp_free = PyObject_GC_Del;
    g_wrapperType.tp_doc = "A host object seen by script.";
    // No tp_new: host objects are made by the host or by their class type.
    if (PyType_Ready(&g_wrapperType) < 0) return nullptr;
  }
  return &g_wrapperType;
}

void QuillInitializePyType(PyTypeObject* type, const Qu::Clsid& clsid, const char* documentation,
                           const Qu::InterfaceEntry* interfaces, QuillCreationFunction create) {
  TypeInfo& info = (*g_types)[type];
  info.clsid = &clsid;
  info.interfaces = interfaces;
  info.name = std::string(clsid.GetModuleName()) + "." + clsid.GetName();
  type->tp_name = info.name.c_str();
  type->tp_basicsize = sizeof(quscript::WrapperObject);
  // Collected like the wrapper type it derives from (dealloc is inherited).
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = WrapperTraverse;
  type->tp_clear = WrapperClear;
  type->tp_free = PyObject_GC_Del;
  type->tp_doc = documentation;
  type->tp_base = QuPyTypePtr();
  type->tp_new = create;
}

PyObject* QuillWrapObjectForPython(IRoot* object) {
  if (!object) Py_RETURN_NONE;
  IRoot* start = ObjectStart(object);
  auto found = g_wrappers->find(start);
  if (found != g_wrappers->end()) {
    start->Release();  // the wrapper already holds one
    PyObject* existing = reinterpret_cast<PyObject*>(found->second);
    Py_INCREF(existing);
    return existing;
  }
  PyTypeObject* type = TypeFor(start);
  if (!QuPyTypePtr()) {
    start->Release();
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) {
    start->Release();
    return nullptr;
  }
  auto* wrapper = reinterpret_cast<quscript::WrapperObject*>(self);
  wrapper->object = start;  // takes the reference from ObjectStart
  (*g_wrappers)[start] = wrapper;
  return self;
}

IRoot* QuillUnwrapObjectFromPython(PyObject* value) {
  if (!value || !QuPyTypePtr() || !PyObject_TypeCheck(value, &g_wrapperType)) return nullptr;
  return reinterpret_cast<quscript::WrapperObject*>(value)->object;
}

namespace {

// An object of the registered class `clsid` from its factory, in its
// wrapper, before any "__init__"; nullptr with a script error set.
PyObject* CreateWrapped(const Qu::Clsid& clsid, const std::string& name, const Qu::ClassListEntry** found) {
  const Qu::ClassListEntry* entry = QuClasses::FindClass(clsid);
  if (!entry || !entry->factory) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: the class is not registered", name.c_str());
    return nullptr;
  }
  void* made = nullptr;
  if (!entry->factory(Qu::kRootIID, &made) || !made) {
    PyErr_Format(PyExc_MemoryError, "could not create a %s", name.c_str());
    return nullptr;
  }
  auto* object = static_cast<IRoot*>(made);
  PyObject* self = QuillWrapObjectForPython(object);
  object->Release();  // the wrapper holds the object now (or, on failure, nothing does)
  if (self && found) *found = entry;
  return self;
}

}  // namespace

PyObject* QuillCreateObjectWithoutInit(const Qu::Clsid& clsid) {
  return CreateWrapped(clsid, std::string(clsid.GetModuleName()) + "." + clsid.GetName(), nullptr);
}

PyObject* QuillCreateInstanceFromPython(const Qu::Clsid& clsid, PyObject* args, PyObject* kwds) {
  const std::string name = std::string(clsid.GetModuleName()) + "." + clsid.GetName();
  if (kwds && PyDict_Check(kwds) && PyDict_Size(kwds) > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", name.c_str());
    return nullptr;
  }
  const Qu::ClassListEntry* entry = nullptr;
  PyObject* self = CreateWrapped(clsid, name, &entry);
  if (!self) return nullptr;

  PyMethodDef* init = nullptr;
  for (PyMethodDef* m = entry->registration->methods; m && m->ml_name; ++m)
    if (std::string(m->ml_name) == "__init__") init = m;
  const Py_ssize_t given = args && PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : 0;
  if (!init) {
    if (given == 0) return self;
    Py_DECREF(self);
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", name.c_str(), given);
    return nullptr;
  }
  PyObject* empty = nullptr;
  if (!args) {
    empty = PyTuple_New(0);
    if (!empty) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  PyObject* result = init->ml_meth(self, args ? args : empty);
  Py_XDECREF(empty);
  if (!result) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(result);
  return self;
}
