// Pieces shared by the files of the script bridge. Script thread only, with
// the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

#include "quill/QuClasses.h"

namespace quscript {

// The script object of a host object. `object` is the object's start (its
// IRoot face) and holds one strong reference, dropped when the wrapper goes.
struct WrapperObject {
  PyObject_HEAD
  IRoot* object;
};

// Registration of a type made by QuillInitializePyType, or nullptr.
const Qu::Clsid* ClsidOfType(PyTypeObject* type);

// Value conversions shared by argument extraction and member properties. On
// refusal a script error is set whose text begins with `subject` ("argument
// 0", "attribute 'volume'") and the answer is false; `out` is untouched.
bool ConvertValue(PyObject* value, const char* subject, int32_t& out);
bool ConvertValue(PyObject* value, const char* subject, uint32_t& out);
bool ConvertValue(PyObject* value, const char* subject, int64_t& out);
bool ConvertValue(PyObject* value, const char* subject, uint64_t& out);
bool ConvertValue(PyObject* value, const char* subject, bool& out);
bool ConvertValue(PyObject* value, const char* subject, float& out);
bool ConvertValue(PyObject* value, const char* subject, double& out);
bool ConvertValue(PyObject* value, const char* subject, const char*& out);

// The getset table of a class's property descriptors; lives for the process.
PyGetSetDef* MakeGetSetTable(const Qu::PropertyDescriptor* properties);

}  // namespace quscript
