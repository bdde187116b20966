// Script faces of the host streams: their script types and the methods bound
// to IQuillStream and IQuillThrottledStream.
#include "QuillStreamScript.h"

#include <string>

#include "QuillScriptHelpers.h"
#include "quill/IQuillStream.h"
#include "quill/QuillHostClasses.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"

namespace quillpy {
namespace {

// Zero-filled class types with their type set, as QuillInitializePyType wants.
PyTypeObject g_fileStreamType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};
PyTypeObject g_memoryStreamType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};
PyTypeObject g_throttledStreamType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};

// Unwraps `self` to the interface a method needs. A null result comes with TypeError already set,
// so callers just return nullptr. The throttled methods ask for IQuillThrottledStream and fail
// here when the unwrap yields none.
template <class X>
X* Self(PyObject* self) {
  X* face = QuillUnwrapAs<X>(self);
  if (!face) PyErr_SetString(PyExc_TypeError, "not a host stream");
  return face;
}

// Reads straight into a new script string of the full requested size, then cuts it to what
// arrived, so no second buffer is needed. With read(100) and 30 bytes delivered, `got` is 30 and
// the string shrinks to 30.
PyObject* StreamRead(PyObject* self, PyObject* args) {
  IQuillStream* stream = Self<IQuillStream>(self);
  int32_t size = 0;
  if (!stream || !ArgumentCount(args, "read", 1, 1) || !QuillExtractArgumentImpl(args, 0, size)) return nullptr;
  // Must come before the allocation, since PyString_FromStringAndSize answers a negative size with
  // a SystemError of its own.
  if (size < 0) {
    PyErr_SetString(PyExc_ValueError, "read size must not be negative");
    return nullptr;
  }
  // A null source leaves the contents uninitialised. No script code has seen the string yet, so
  // Read may fill it while the interpreter lock is released.
  PyObject* bytes = PyString_FromStringAndSize(nullptr, size);
  if (!bytes) return nullptr;
  int32_t got;
  // A throttled read may wait for its bytes; other script threads may run.
  Py_BEGIN_ALLOW_THREADS
  got = stream->Read(PyString_AS_STRING(bytes), size);
  Py_END_ALLOW_THREADS
  if (got < 0) {
    // The lock is held again here, as both the reference count and the error state require.
    Py_DECREF(bytes);
    PyErr_SetString(PyExc_IOError, "stream read failed");
    return nullptr;
  }
  if (got < size) _PyString_Resize(&bytes, got);  // on failure bytes is NULL with an error set
  return bytes;
}

// The origin is optional: seek(5) passes offset 5 and origin 0. The tuple size is tested before
// index 1 is touched, so a single argument never reads past the tuple.
PyObject* StreamSeek(PyObject* self, PyObject* args) {
  IQuillStream* stream = Self<IQuillStream>(self);
  int32_t offset = 0;
  int32_t origin = 0;
  if (!stream || !ArgumentCount(args, "seek", 1, 2) || !QuillExtractArgumentImpl(args, 0, offset) ||
      (PyTuple_GET_SIZE(args) > 1 && !QuillExtractArgumentImpl(args, 1, origin)))
    return nullptr;
  const int32_t position = stream->Seek(offset, origin);
  // A negative position is the failure signal; zero is a valid result.
  if (position < 0) {
    PyErr_SetString(PyExc_IOError, "stream seek failed");
    return nullptr;
  }
  return PyInt_FromLong(position);
}

PyObject* StreamTell(PyObject* self, PyObject* args) {
  IQuillStream* stream = Self<IQuillStream>(self);
  if (!stream || !ArgumentCount(args, "tell", 0, 0)) return nullptr;
  return PyInt_FromLong(stream->Tell());
}

PyObject* StreamSize(PyObject* self, PyObject* args) {
  IQuillStream* stream = Self<IQuillStream>(self);
  if (!stream || !ArgumentCount(args, "size", 0, 0)) return nullptr;
  return PyInt_FromLong(stream->GetSize());
}

PyObject* ThrottledSetRate(PyObject* self, PyObject* args) {
  IQuillThrottledStream* stream = Self<IQuillThrottledStream>(self);
  double rate = 0;
  // The order of the tests matters: the count check must pass before argument 0 is read from the
  // tuple.
  if (!stream || !ArgumentCount(args, "set_rate", 1, 1) || !QuillExtractArgumentImpl(args, 0, rate)) return nullptr;
  stream->SetRate(rate);
  Py_RETURN_NONE;
}

PyObject* ThrottledArriveAll(PyObject* self, PyObject* args) {
  IQuillThrottledStream* stream = Self<IQuillThrottledStream>(self);
  if (!stream || !ArgumentCount(args, "arrive_all", 0, 0)) return nullptr;
  stream->ArriveAll();
  Py_RETURN_NONE;
}

PyObject* ThrottledArrivedBytes(PyObject* self, PyObject* args) {
  IQuillThrottledStream* stream = Self<IQuillThrottledStream>(self);
  if (!stream || !ArgumentCount(args, "arrived_bytes", 0, 0)) return nullptr;
  // Goes through long long because a C long has only 32 bits on some platforms, Windows among
  // them.
  return PyLong_FromLongLong(stream->ArrivedBytes());
}

// Python keeps pointers into a method table, so it needs static storage. The null row marks its
// end.
PyMethodDef g_streamMethods[] = {
    {"read", StreamRead, METH_VARARGS, "read(size) -> str: up to size bytes; fewer at the end"},
    {"seek", StreamSeek, METH_VARARGS, "seek(offset, origin=0) -> new position (origin 0 start, 1 current, 2 end)"},
    {"tell", StreamTell, METH_VARARGS, "tell() -> position"},
    {"size", StreamSize, METH_VARARGS, "size() -> size in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_throttledMethods[] = {
    {"set_rate", ThrottledSetRate, METH_VARARGS, "set_rate(bytes_per_second): 0 stalls reads of bytes not yet arrived"},
    {"arrive_all", ThrottledArriveAll, METH_VARARGS, "arrive_all(): every byte arrives now"},
    {"arrived_bytes", ThrottledArrivedBytes, METH_VARARGS, "arrived_bytes() -> bytes arrived so far"},
    {nullptr, nullptr, 0, nullptr},
};

// Pairs each interface id with its methods. StreamFunctions hands out a bare pointer without a
// length, so readers depend on the null row to stop.
const Qu::InterfaceFunctionEntry g_interfaceFunctions[] = {
    {&IQuillStream::kIID, g_streamMethods},
    {&IQuillThrottledStream::kIID, g_throttledMethods},
    {nullptr, nullptr},
};

// Fills the static type from the registration, then stores its address there. The registration is
// changed in place, so the effect outlasts the call.
void GiveType(Qu::ClassRegistration& registration, PyTypeObject* type) {
  QuillInitializePyType(type, registration.clsid, registration.documentation, registration.interfaces, nullptr);
  registration.pyType = type;
}

}  // namespace

// Gives all three registrations their types before listing them. The entries hold the addresses of
// the registrations, not copies.
Qu::ClassList StreamClasses() {
  GiveType(quill::FileStreamRegistration(), &g_fileStreamType);
  GiveType(quill::MemoryStreamRegistration(), &g_memoryStreamType);
  GiveType(quill::ThrottledStreamRegistration(), &g_throttledStreamType);
  Qu::ClassList classes(TrackableContainer<Qu::ClassListEntry>("quill/streamClasses"));
  // Streams are made by the module's functions, never by their type.
  classes.push_back({&quill::FileStreamRegistration(), nullptr, 0});
  classes.push_back({&quill::MemoryStreamRegistration(), nullptr, 0});
  classes.push_back({&quill::ThrottledStreamRegistration(), nullptr, 0});
  return classes;
}

const Qu::InterfaceFunctionEntry* StreamFunctions() { return g_interfaceFunctions; }

// `what` and `detail` serve only the error text. A non-null `made` is released whether or not
// wrapping succeeds, so the caller must not release it again.
PyObject* WrapNew(IRoot* made, const char* what, const char* detail) {
  if (!made) {
    PyErr_Format(PyExc_IOError, "cannot make %s: %s", what, detail);
    return nullptr;
  }
  // Wrapping comes before the release, because the caller's reference may be the only one keeping
  // the object alive.
  PyObject* wrapper = QuillWrapObjectForPython(made);
  made->Release();  // the wrapper holds it now
  return wrapper;
}

}  // namespace quillpy
