// The host's script module `prismwindow`: a desktop window showing a prism
// texture (prism::PrismWindow). Apart from `prism` so that only a host that
// opens a window loads SDL.
//
//   prismwindow.Window(title, width, height)   RuntimeError when no window opens
//   .show(texture_or_None, played, downloaded)  .set_title(text)  .fit(width, height)
//   .events() -> [key name or "close"]   .size -> (width, height)   .close()
#include <Python.h>

#include <memory>
#include <string>

#include "../src/PrismWindow.h"
#include "quill/QuScript.h"

namespace {

// Python owns this struct and the struct owns the C++ window. PyType_GenericNew zero-fills the
// memory, so `window` is null before Init runs, and a delete of it in Init, Close or Dealloc then
// does nothing.
struct WindowObject {
  PyObject_HEAD
  prism::PrismWindow* window;  // owned; nullptr once closed
};

// Gives the live window, or null with RuntimeError set. A caller that gets null returns its own
// failure value at once, so that the pending exception reaches script. An object whose Init failed
// counts as closed too, since its pointer is null as well.
prism::PrismWindow* Open(PyObject* self) {
  prism::PrismWindow* window = reinterpret_cast<WindowObject*>(self)->window;
  if (!window) PyErr_SetString(PyExc_RuntimeError, "the window is closed");
  return window;
}

// Python's `__init__`: 0 on success, -1 with an exception set. Script may call it again on the
// same object, which replaces the window; arguments that don't parse leave the old one open.
int Init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* names[] = {"title", "width", "height", nullptr};
  const char* title = nullptr;
  int width = 0, height = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "sii:Window", const_cast<char**>(names), &title, &width, &height))
    return -1;
  auto* object = reinterpret_cast<WindowObject*>(self);
  delete object->window;
  // Cleared before Open is tried, because Open may fail: a pointer left behind would be deleted a
  // second time by Dealloc.
  object->window = nullptr;
  std::string error;
  std::unique_ptr<prism::PrismWindow> window = prism::PrismWindow::Open(title, width, height, &error);
  if (!window) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return -1;
  }
  // Ownership moves from the unique_ptr to the raw member; from here Close, Dealloc or another
  // Init deletes the window.
  object->window = window.release();
  return 0;
}

// Closes a window that script dropped without calling close(). The delete comes before tp_free,
// which releases the memory that holds the pointer.
void Dealloc(PyObject* self) {
  delete reinterpret_cast<WindowObject*>(self)->window;
  Py_TYPE(self)->tp_free(self);
}

PyObject* Show(PyObject* self, PyObject* args) {
  PyObject* textureObject = nullptr;
  double played = 0, downloaded = 0;
  if (!PyArg_ParseTuple(args, "Odd:show", &textureObject, &played, &downloaded)) return nullptr;
  prism::PrismWindow* window = Open(self);
  if (!window) return nullptr;
  IPrismTextureReadback* texture = nullptr;
  // None leaves `texture` null, which draws black; another object that doesn't unwrap is a
  // TypeError, not a black picture.
  if (textureObject != Py_None) {
    texture = QuillUnwrapAs<IPrismTextureReadback>(textureObject);
    if (!texture) {
      PyErr_SetString(PyExc_TypeError, "show() takes a prism.PrismTextureRes or None");
      return nullptr;
    }
  }
  window->Show(texture, played, downloaded);
  Py_RETURN_NONE;
}

PyObject* SetTitle(PyObject* self, PyObject* args) {
  const char* title = nullptr;
  if (!PyArg_ParseTuple(args, "s:set_title", &title)) return nullptr;
  prism::PrismWindow* window = Open(self);
  if (!window) return nullptr;
  window->SetTitle(title);
  Py_RETURN_NONE;
}

PyObject* Fit(PyObject* self, PyObject* args) {
  int width = 0, height = 0;
  if (!PyArg_ParseTuple(args, "ii:fit", &width, &height)) return nullptr;
  prism::PrismWindow* window = Open(self);
  if (!window) return nullptr;
  window->Fit(width, height);
  Py_RETURN_NONE;
}

PyObject* Events(PyObject* self, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":events")) return nullptr;
  prism::PrismWindow* window = Open(self);
  if (!window) return nullptr;
  const std::vector<std::string> events = window->TakeEvents();
  // The list is made at its final length with null slots, which the loop fills before script can
  // see it. Freeing a partly filled list skips null slots, so one Py_DECREF is enough on failure.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < events.size(); ++i) {
    PyObject* name = PyString_FromString(events[i].c_str());
    if (!name) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);  // steals the reference
  }
  return list;
}

// Doesn't go through Open, so closing twice is no error: the second delete gets null. Afterwards
// the other methods and `size` raise RuntimeError.
PyObject* Close(PyObject* self, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":close")) return nullptr;
  auto* object = reinterpret_cast<WindowObject*>(self);
  delete object->window;
  object->window = nullptr;
  Py_RETURN_NONE;
}

PyObject* GetSize(PyObject* self, void*) {
  prism::PrismWindow* window = Open(self);
  if (!window) return nullptr;
  int32_t width = 0, height = 0;
  window->GetSize(&width, &height);
  return Py_BuildValue("(ii)", width, height);
}

PyMethodDef g_methods[] = {
    {"show", Show, METH_VARARGS,
     "show(texture, played, downloaded): draws the texture (None: black) scaled to fit, and the bar of the two "
     "fractions"},
    {"set_title", SetTitle, METH_VARARGS, "set_title(text)"},
    {"fit", Fit, METH_VARARGS, "fit(width, height): sizes the window for a picture of that size, as made"},
    {"events", Events, METH_VARARGS, "events() -> key names and \"close\" since the last call, oldest first"},
    {"close", Close, METH_VARARGS, "close(): closes the window now"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_properties[] = {
    {const_cast<char*>("size"), GetSize, nullptr, const_cast<char*>("(width, height) of the client area, bar included"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_windowType = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

PyMODINIT_FUNC initprismwindow() {
  g_windowType.tp_name = "prismwindow.Window";
  g_windowType.tp_basicsize = sizeof(WindowObject);
  // Without Py_TPFLAGS_BASETYPE, script can't derive a class from Window.
  g_windowType.tp_flags = Py_TPFLAGS_DEFAULT;
  g_windowType.tp_doc = "Window(title, width, height): a window for a picture of that size, scaled down to fit";
  g_windowType.tp_init = Init;
  g_windowType.tp_dealloc = Dealloc;
  g_windowType.tp_new = PyType_GenericNew;
  g_windowType.tp_methods = g_methods;
  g_windowType.tp_getset = g_properties;
  // Fills the inherited slots, tp_free among them, which Dealloc calls. A Python 2 module init
  // returns nothing, so a failure is told by the pending exception alone.
  if (PyType_Ready(&g_windowType) < 0) return;
  PyObject* module = Py_InitModule3("prismwindow", nullptr, "A desktop window showing the host's textures.");
  if (!module) return;
  // PyModule_AddObject takes over one reference; this extra one keeps the count of the static type
  // from reaching zero.
  Py_INCREF(&g_windowType);
  PyModule_AddObject(module, "Window", reinterpret_cast<PyObject*>(&g_windowType));
}
