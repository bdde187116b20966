// Small helpers of the host's script modules. Script thread, interpreter lock
// held.
#pragma once

#include <Python.h>

namespace quillpy {

// True when the call has between `least` and `most` positional arguments;
// else a TypeError "name() takes 1 to 2 arguments (3 given)".
inline bool ArgumentCount(PyObject* args, const char* name, Py_ssize_t least, Py_ssize_t most) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  if (given >= least && given <= most) return true;
  if (least == most)
    PyErr_Format(PyExc_TypeError, "%s() takes %zd argument%s (%zd given)", name, least, least == 1 ? "" : "s", given);
  else
    PyErr_Format(PyExc_TypeError, "%s() takes %zd to %zd arguments (%zd given)", name, least, most, given);
  return false;
}

}  // namespace quillpy
