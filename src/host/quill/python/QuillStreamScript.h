// Script faces of the host streams, for the quill script module.
#pragma once

#include <Python.h>

#include "quill/QuClasses.h"

namespace quillpy {
// The stream classes with their script types initialised (not yet ready);
// for QuillRegisterToModule.
Qu::ClassList StreamClasses();
// Methods bound to IQuillStream and IQuillThrottledStream.
const Qu::InterfaceFunctionEntry* StreamFunctions();
// A new wrapper for `made` (whose reference it takes over), or nullptr with
// IOError "cannot make <what>: <detail>" when `made` is null.
PyObject* WrapNew(IRoot* made, const char* what, const char* detail);
}  // namespace quillpy
