// Script callables held by host objects.
#include <Python.h>

#include "quill/QuillScriptCallback.h"

QuillScriptCallback::~QuillScriptCallback() { Clear(); }

bool QuillScriptCallback::Set(PyObject* callable) {
  if (!callable || callable == Py_None) {
    Clear();
    return true;
  }
  if (!PyCallable_Check(callable)) {
    PyErr_Format(PyExc_TypeError, "callback must be callable, not %.200s", Py_TYPE(callable)->tp_name);
    return false;
  }
  Py_INCREF(callable);
  PyObject* old = m_callable;
  m_callable = callable;
  Py_XDECREF(old);  // last: dropping the old one may run script that reads this holder
  return true;
}

void QuillScriptCallback::Clear() {
  PyObject* old = m_callable;
  m_callable = nullptr;
  Py_XDECREF(old);
}

QuillScriptCallbackStatus QuillScriptCallback::Call(PyObject* args) const {
  if (!m_callable) return QuillScriptCallbackStatus_NotSet;
  if (!args) {
    PyErr_Clear();
    return QuillScriptCallbackStatus_BadArgs;
  }
  // The callable may replace or clear this holder while it runs; our own
  // reference keeps it alive until it returns.
  PyObject* callable = m_callable;
  Py_INCREF(callable);
  PyObject* result = PyObject_CallObject(callable, args);
  Py_DECREF(callable);
  if (result) {
    Py_DECREF(result);
    return QuillScriptCallbackStatus_Called;
  }
  // Shown, then cleared: a script error in a callback must not leak into the
  // host's next script call. PyErr_Print is avoided because it parks the
  // traceback (and every frame's locals) in sys.last_traceback.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (type) PyErr_Display(type, value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return QuillScriptCallbackStatus_Raised;
}
