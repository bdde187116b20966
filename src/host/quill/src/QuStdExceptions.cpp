// The host's twelve standard exception types. Each is made on first use and
// kept for the life of the process (the interpreter is never torn down under
// the host), so the borrowed references handed out stay valid.
#include <Python.h>

#include "quill/QuScript.h"

namespace {

PyObject* MakeStdException(PyObject*& cache, const char* qualifiedName, PyObject* base) {
  if (!cache) cache = PyErr_NewException(const_cast<char*>(qualifiedName), base, nullptr);
  return cache;
}

}  // namespace

#define QUILL_STD_EXCEPTION(Name, Base)                                            \
  PyObject* QuillGetExceptionQuillStd##Name() {                                   \
    static PyObject* type = nullptr;                                              \
    return MakeStdException(type, "quill.Std" #Name, Base);                       \
  }

QUILL_STD_EXCEPTION(IndexError, PyExc_IndexError)
QUILL_STD_EXCEPTION(KeyError, PyExc_KeyError)
QUILL_STD_EXCEPTION(AssertionError, PyExc_AssertionError)
QUILL_STD_EXCEPTION(AttributeError, PyExc_AttributeError)
QUILL_STD_EXCEPTION(EofError, PyExc_EOFError)
QUILL_STD_EXCEPTION(IOError, PyExc_IOError)
QUILL_STD_EXCEPTION(MemoryError, PyExc_MemoryError)
QUILL_STD_EXCEPTION(OSError, PyExc_OSError)
QUILL_STD_EXCEPTION(OverflowError, PyExc_OverflowError)
QUILL_STD_EXCEPTION(RuntimeError, PyExc_RuntimeError)
QUILL_STD_EXCEPTION(TypeError, PyExc_TypeError)
QUILL_STD_EXCEPTION(ValueError, PyExc_ValueError)

#undef QUILL_STD_EXCEPTION
