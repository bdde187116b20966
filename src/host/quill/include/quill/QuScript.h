// The host's script bridge (Python 2.7), library quill_script. Everything
// here runs on the script thread with the interpreter lock held.
//
// Script objects: every host object seen by script is a wrapper of the
// host's generic wrapper type (QuPyTypePtr) or of a registered class type
// derived from it; the wrapper holds one strong reference to the object. One
// object has at most one live wrapper, so wrapping it again gives the same
// script object.
#pragma once

#include <cstdint>

#include "quill/IRoot.h"
#include "quill/QuClasses.h"

// ------------------------------------------------------------- types, modules

// The generic wrapper type: base of every registered class type. Ready on
// return. Borrowed.
PyTypeObject* QuPyTypePtr();

// Script creation function of a class (given to QuillInitializePyType); it has
// the signature of a type's creation slot.
typedef PyObject* (*QuillCreationFunction)(PyTypeObject* type, PyObject* args, PyObject* kwds);

// Fills a zero-filled static type object (its type set to the interpreter's
// type type) for the class `clsid`: name "module.Class", documentation,
// interface table, creation function, base QuPyTypePtr. The type becomes
// ready in QuillRegisterToModule, which adds methods and properties from the
// class's registration first.
void QuillInitializePyType(PyTypeObject* type, const Qu::Clsid& clsid, const char* documentation,
                           const Qu::InterfaceEntry* interfaces, QuillCreationFunction create);

// Creates an object of the registered class `clsid` through its factory, wraps
// it and, when the class has a method "__init__", calls it with `args`. A
// class without "__init__" refuses arguments (TypeError). Returns the new
// wrapper, or nullptr with a script error set (the object is then released).
PyObject* QuillCreateInstanceFromPython(const Qu::Clsid& clsid, PyObject* args, PyObject* kwds);
// The same object without its "__init__": as when engine code makes one
// and hands it to script. The new wrapper, or nullptr with a script error.
PyObject* QuillCreateObjectWithoutInit(const Qu::Clsid& clsid);

// Makes every class of `classes` a script type of `module` (methods,
// properties, signatures, interface-bound functions), adds the module
// functions of both lists (each ends with an all-zero record; may be null),
// and each enum of `enums`. Module-level signatures become the module
// attribute "__signatures__". Returns false with a script error set on
// failure.
bool QuillRegisterToModule(PyObject* module, const Qu::ClassList& classes, PyMethodDef* functions,
                           const Qu::EnumMap& enums, PyMethodDef* moreFunctions,
                           const Qu::InterfaceFunctionEntry* interfaceFunctions,
                           const Qu::SignatureMap& signatures);
// Adds each named object (the accessor's value) to `module`.
bool QuillRegisterObjectsToModule(PyObject* module, const Qu::ObjectMap& objects);
// Adds each named exception type (the accessor's value) to `module`.
bool QuillRegisterExceptionsToModule(PyObject* module, const Qu::ExceptionMap& exceptions);

// --------------------------------------------------------------- object values

// A new script reference for `object` (any face of it): its existing wrapper,
// or a new one of its class type (the generic type for unregistered objects).
// None for nullptr. nullptr with a script error when no memory.
PyObject* QuillWrapObjectForPython(IRoot* object);
// The object behind a script value, borrowed (the value keeps it alive), as
// its IRoot face (the object's start); nullptr for None, for values that are
// not host objects, and for wrappers whose object is gone. Sets no error.
IRoot* QuillUnwrapObjectFromPython(PyObject* value);

// The face X of the object behind `value`, borrowed, or nullptr when there is
// none or it does not offer X.
template <class X>
X* QuillUnwrapAs(PyObject* value) {
  IRoot* object = QuillUnwrapObjectFromPython(value);
  if (!object) return nullptr;
  X* face = static_cast<X*>(object->QueryInterface(X::kIID));
  if (face) face->Release();  // the wrapper's reference keeps it
  return face;
}

// ----------------------------------------------------------- argument extraction

// Converts positional argument `index` of the tuple `args` into `out`. On
// refusal `out` is untouched, a script error is set and the answer is false:
//   missing argument      IndexError    "argument 2 is missing"
//   wrong script type     TypeError     "argument 0 must be int, not str"
//   out of range          OverflowError "argument 1 is out of range for unsigned int (0 to 4294967295): -1"
// Integers accept int and long (and bool, an int); floats accept int, long
// and float; bool accepts bool, int and long (non-zero is true).
bool QuillExtractArgumentImpl(PyObject* args, int index, int32_t& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, uint32_t& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, int64_t& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, uint64_t& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, bool& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, float& out);
bool QuillExtractArgumentImpl(PyObject* args, int index, double& out);
// A str argument; the text is borrowed from the tuple's value.
bool QuillExtractArgumentImpl(PyObject* args, int index, const char*& out);

// --------------------------------------------------------------- standard errors

// The host's standard exception types, "quill.Std<Name>", each derived from
// the interpreter's exception of that name (EofError from EOFError). Created
// on first call, cached for the process; borrowed references.
PyObject* QuillGetExceptionQuillStdIndexError();
PyObject* QuillGetExceptionQuillStdKeyError();
PyObject* QuillGetExceptionQuillStdAssertionError();
PyObject* QuillGetExceptionQuillStdAttributeError();
PyObject* QuillGetExceptionQuillStdEofError();
PyObject* QuillGetExceptionQuillStdIOError();
PyObject* QuillGetExceptionQuillStdMemoryError();
PyObject* QuillGetExceptionQuillStdOSError();
PyObject* QuillGetExceptionQuillStdOverflowError();
PyObject* QuillGetExceptionQuillStdRuntimeError();
PyObject* QuillGetExceptionQuillStdTypeError();
PyObject* QuillGetExceptionQuillStdValueError();
