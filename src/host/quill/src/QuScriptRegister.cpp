// Making a module's registrations into script types, functions, enums,
// exceptions and named objects of its script module.
//
// Every new reference made here is held by a PyRef until the module's
// dictionary has taken a reference of its own, so no path leaks one.
#include <string>

#include "QuScriptInternal.h"
#include "quill/QuScript.h"

namespace {

// Owns a new reference until it is handed on.
class PyRef {
 public:
  // Takes over the caller's reference without adding one, so it must not be given a borrowed
  // object. Null is accepted, which lets the result of a failed call be wrapped first and tested
  // afterwards.
  explicit PyRef(PyObject* object) : m_object(object) {}
  ~PyRef() { Py_XDECREF(m_object); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return m_object; }
  // Clearing the member keeps the destructor from dropping the reference that the caller now owns.
  PyObject* release() {
    PyObject* object = m_object;
    m_object = nullptr;
    return object;
  }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  PyObject* m_object;
};

// {name: (result, (arguments...), optional count)}, or nullptr with an error.
PyObject* MakeSignatureDict(const Qu::SignatureMap* signatures) {
  PyRef dict(PyDict_New());
  // Without signatures the result is an empty dictionary, not an error; if the dictionary could
  // not be made, this returns null with the error already set.
  if (!dict || !signatures) return dict.release();
  for (const auto& entry : *signatures) {
    const Qu::QuillExposureFunctionSignature& s = entry.second;
    // The count is held to 0 to 16, so a count of -1 gives an empty tuple and 20 reads only the
    // first 16 type names.
    const int count = s.argumentCount < 0 ? 0 : (s.argumentCount > 16 ? 16 : s.argumentCount);
    PyRef arguments(PyTuple_New(count));
    if (!arguments) return nullptr;
    for (int i = 0; i < count; ++i) {
      PyObject* name = PyString_FromString(s.argumentTypes[i] ? s.argumentTypes[i] : "");
      // Leaving with a half-filled tuple is allowed: its remaining slots are null and are skipped
      // when it is freed.
      if (!name) return nullptr;
      PyTuple_SET_ITEM(arguments.get(), i, name);  // steals
    }
    // "O" adds a reference of its own for the record, so `arguments` still drops the one it holds.
    PyRef record(Py_BuildValue("(sOi)", s.returnType ? s.returnType : "", arguments.get(), s.optionalCount));
    if (!record || PyDict_SetItemString(dict.get(), entry.first, record.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The module's dictionary takes its own reference.
bool AddToModule(PyObject* module, const char* name, PyObject* borrowed) {
  PyObject* dict = PyModule_GetDict(module);
  return dict && PyDict_SetItemString(dict, name, borrowed) == 0;
}

// A null table adds nothing. The function objects keep pointers to the table's entries, so the
// table must outlive them; the module name becomes each function's `__module__`.
bool AddFunctions(PyObject* module, PyMethodDef* functions) {
  PyRef moduleName(PyString_FromString(PyModule_GetName(module)));
  if (!moduleName) return false;
  for (PyMethodDef* def = functions; def && def->ml_name; ++def) {
    PyRef function(PyCFunction_NewEx(def, nullptr, moduleName.get()));
    if (!function || !AddToModule(module, def->ml_name, function.get())) return false;
  }
  return true;
}

bool OffersInterface(const Qu::ClassRegistration& registration, const Qu::IID& iid) {
  for (const Qu::InterfaceEntry* e = registration.interfaces; e && e->iid; ++e)
    if (e->iid->IsEqual(iid)) return true;
  return false;
}

// Fills in and readies the type, adds signatures and interface methods to its dictionary, then
// publishes it under its class name. The type must have been through QuillInitializePyType first,
// which is what the ClsidOfType test establishes.
bool RegisterClass(PyObject* module, const Qu::ClassRegistration& registration,
                   const Qu::InterfaceFunctionEntry* interfaceFunctions) {
  PyTypeObject* type = registration.pyType;
  if (!type || !quscript::ClsidOfType(type)) {
    PyErr_Format(PyExc_RuntimeError, "class %s has no initialised script type", registration.clsid.GetName());
    return false;
  }
  // Methods and properties must be in place before PyType_Ready, which turns them into dictionary
  // entries. A type that is already ready skips this step when registered again, but its
  // signatures and interface methods are still written anew.
  if (!(type->tp_flags & Py_TPFLAGS_READY)) {
    type->tp_methods = registration.methods;
    if (registration.properties) type->tp_getset = quscript::MakeGetSetTable(registration.properties);
    if (PyType_Ready(type) < 0) return false;
  }
  // Static types take no attributes from script, but the host may add to
  // their dictionary and then tell the interpreter the type changed.
  PyRef signatures(MakeSignatureDict(registration.signatures));
  // This has to follow PyType_Ready, which creates the type's dictionary.
  if (!signatures || PyDict_SetItemString(type->tp_dict, "__signatures__", signatures.get()) < 0) return false;
  // Only methods of interfaces the class lists are added. They are written after the class's own
  // methods, so one with the same name replaces the class's.
  for (const Qu::InterfaceFunctionEntry* f = interfaceFunctions; f && f->iid; ++f) {
    if (!OffersInterface(registration, *f->iid)) continue;
    for (PyMethodDef* def = f->methods; def && def->ml_name; ++def) {
      // The descriptor is bound to this type, so the interpreter checks that the method is called
      // on an instance of it.
      PyRef descriptor(PyDescr_NewMethod(type, def));
      if (!descriptor || PyDict_SetItemString(type->tp_dict, def->ml_name, descriptor.get()) < 0) return false;
    }
  }
  PyType_Modified(type);
  return AddToModule(module, registration.clsid.GetName(), reinterpret_cast<PyObject*>(type));
}

// An enum becomes an int subclass of its name; each member is an instance
// carrying its own documentation.
bool RegisterEnum(PyObject* module, const char* name, const Qu::EnumEntry& entry) {
  if (entry.kind != Qu::EnumKind_Integer || !entry.members) {
    PyErr_Format(PyExc_ValueError, "enum %s has unsupported kind %d", name, entry.kind);
    return false;
  }
  // Without an explicit `__module__` the interpreter would take the name from whatever script is
  // running. No `__slots__` is given, so instances have a dictionary, and that is what allows a
  // separate `__doc__` on each member below.
  PyRef dict(Py_BuildValue("{s:s,s:s}", "__module__", PyModule_GetName(module), "__doc__", ""));
  if (!dict) return false;
  // Same as the script call `type(name, (int,), dict)`.
  PyRef type(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), const_cast<char*>("s(O)O"), name,
                                   reinterpret_cast<PyObject*>(&PyInt_Type), dict.get()));
  if (!type) return false;
  PyRef members(PyDict_New());
  if (!members) return false;
  for (const Qu::VarChooser& member : entry.members()) {
    // Calling the new type makes an instance of it, so a member of value 3 equals 3 and passes
    // wherever ConvertValue takes an integer.
    PyRef value(PyObject_CallFunction(type.get(), const_cast<char*>("L"), static_cast<long long>(member.value)));
    if (!value) return false;
    PyRef doc(PyString_FromString(member.documentation ? member.documentation : ""));
    // The same instance is reachable as an attribute of the type and through `__members__`. If a
    // name occurs twice, the later member replaces the earlier in both.
    if (!doc || PyObject_SetAttrString(value.get(), "__doc__", doc.get()) < 0 ||
        PyObject_SetAttrString(type.get(), member.name, value.get()) < 0 ||
        PyDict_SetItemString(members.get(), member.name, value.get()) < 0)
      return false;
  }
  if (PyObject_SetAttrString(type.get(), "__members__", members.get()) < 0) return false;
  return AddToModule(module, name, type.get());
}

// The accessor's result is treated as borrowed: it is not released here, and the module's
// dictionary adds its own reference.
bool RegisterNamedValues(PyObject* module, const Qu::NameMap<Qu::ScriptValueAccessor>& values) {
  for (const auto& entry : values) {
    PyObject* value = entry.second ? entry.second() : nullptr;
    if (!value) {
      // An error raised by the accessor is kept; the general text is used only when none is
      // pending.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "no value for %s", entry.first);
      return false;
    }
    if (!AddToModule(module, entry.first, value)) return false;
  }
  return true;
}

}  // namespace

// Stops at the first failure with a script error set, and entries added before it stay in the
// module. Later steps replace earlier entries of the same name, so a function in `moreFunctions`
// wins over one in `functions`.
bool QuillRegisterToModule(PyObject* module, const Qu::ClassList& classes, PyMethodDef* functions,
                           const Qu::EnumMap& enums, PyMethodDef* moreFunctions,
                           const Qu::InterfaceFunctionEntry* interfaceFunctions,
                           const Qu::SignatureMap& signatures) {
  // A null module leaves no error pending, whereas a wrapper type that fails to become ready has
  // set its own, which is kept.
  if (!module || !QuPyTypePtr()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no module to register into");
    return false;
  }
  for (const Qu::ClassListEntry& entry : classes)
    if (entry.registration && !RegisterClass(module, *entry.registration, interfaceFunctions)) return false;
  if (!AddFunctions(module, functions) || !AddFunctions(module, moreFunctions)) return false;
  for (const auto& entry : enums)
    if (!RegisterEnum(module, entry.first, entry.second)) return false;
  // The address is never null, so the module gets a `__signatures__` dictionary even when the map
  // is empty.
  PyRef moduleSignatures(MakeSignatureDict(&signatures));
  return moduleSignatures && AddToModule(module, "__signatures__", moduleSignatures.get());
}

// Each object is fetched through its accessor at the time of this call, so whatever the accessor
// depends on must exist by then.
bool QuillRegisterObjectsToModule(PyObject* module, const Qu::ObjectMap& objects) {
  return RegisterNamedValues(module, objects);
}

bool QuillRegisterExceptionsToModule(PyObject* module, const Qu::ExceptionMap& exceptions) {
  return RegisterNamedValues(module, exceptions);
}
