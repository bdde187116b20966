// Script properties from property descriptors: accessor properties call the
// descriptor's functions, member properties read and write the field at
// `memberPosition` of the object's start according to the type code.
#include <cstring>
#include <string>

#include "QuScriptInternal.h"
#include "quill/QuScript.h"
#include "quill/QuillScriptCallback.h"

namespace {

// MakeGetSetTable stores the descriptor's address as the closure, which is how one pair of
// accessor functions serves every property.
const Qu::PropertyDescriptor& Descriptor(void* closure) {
  return *static_cast<const Qu::PropertyDescriptor*>(closure);
}

// The field of a member property, or nullptr with an error set.
char* MemberField(PyObject* self, const Qu::PropertyDescriptor& d) {
  // Unwrapping yields null both for a value that is not a wrapper and for a wrapper without an
  // object.
  IRoot* object = QuillUnwrapObjectFromPython(self);
  if (!object) {
    PyErr_Format(PyExc_RuntimeError, "attribute '%s' of a host object that is gone", d.name);
    return nullptr;
  }
  return reinterpret_cast<char*>(object) + d.memberPosition;
}

// Member fields are read through memcpy: a descriptor gives a position,
// not a typed member, and need not be aligned for the type.
template <class T>
T Load(const char* field) {
  T value;
  std::memcpy(&value, field, sizeof value);
  return value;
}

template <class T>
void Store(char* field, T value) {
  std::memcpy(field, &value, sizeof value);
}

// Each case returns a new reference, as a script getter must; a type code without a case falls
// through to the error at the end.
PyObject* GetMember(PyObject* self, const Qu::PropertyDescriptor& d) {
  char* field = MemberField(self, d);
  if (!field) return nullptr;
  switch (d.type) {
    case Qu::PropertyType_Int32:
      return PyInt_FromLong(Load<int32_t>(field));
    case Qu::PropertyType_Float:
      return PyFloat_FromDouble(Load<float>(field));
    case Qu::PropertyType_Bool:
      return PyBool_FromLong(Load<bool>(field));
    case Qu::PropertyType_UInt64:
      return PyLong_FromUnsignedLongLong(Load<uint64_t>(field));
    // A null pointer reads as None, and the field keeps its own reference whatever happens to the
    // wrapper.
    case Qu::PropertyType_Interface:
      // The field holds an IRoot-derived pointer whose IRoot is its first base.
      return QuillWrapObjectForPython(Load<IRoot*>(field));
    // The callback is used in place, not through Load, because a byte copy would duplicate its
    // hold on the callable without counting it. Get's result is not ours to give away, hence the
    // added reference; an empty callback reads as None.
    case Qu::PropertyType_Callback: {
      PyObject* callable = reinterpret_cast<QuillScriptCallback*>(field)->Get();
      PyObject* result = callable ? callable : Py_None;
      Py_INCREF(result);
      return result;
    }
  }
  PyErr_Format(PyExc_TypeError, "attribute '%s' has unknown type code %d", d.name, d.type);
  return nullptr;
}

template <class T>
int SetScalar(PyObject* value, const char* subject, char* field) {
  // Converting into a local first means a refused value leaves the field as it was.
  T converted{};
  if (!quscript::ConvertValue(value, subject, converted)) return -1;
  Store<T>(field, converted);
  return 0;
}

// Returns 0 on success and -1 with a script error set, the convention for script setters.
int SetMember(PyObject* self, PyObject* value, const Qu::PropertyDescriptor& d) {
  char* field = MemberField(self, d);
  if (!field) return -1;
  const std::string subject = std::string("attribute '") + d.name + "'";
  switch (d.type) {
    case Qu::PropertyType_Int32:
      return SetScalar<int32_t>(value, subject.c_str(), field);
    case Qu::PropertyType_Float:
      return SetScalar<float>(value, subject.c_str(), field);
    case Qu::PropertyType_Bool:
      return SetScalar<bool>(value, subject.c_str(), field);
    case Qu::PropertyType_UInt64:
      return SetScalar<uint64_t>(value, subject.c_str(), field);
    // None stores null. Any other value must be a wrapper whose object answers the descriptor's
    // interface, and the face returned by that query, not the object's start, goes into the field.
    case Qu::PropertyType_Interface: {
      IRoot* face = nullptr;
      if (value != Py_None) {
        IRoot* object = QuillUnwrapObjectFromPython(value);
        face = object && d.iid ? static_cast<IRoot*>(object->QueryInterface(*d.iid)) : nullptr;
        if (!face) {
          PyErr_Format(PyExc_TypeError, "%s must be %s or None, not %.200s", subject.c_str(),
                       d.iid ? d.iid->GetName() : "?", Py_TYPE(value)->tp_name);
          return -1;
        }
      }
      // The new pointer is stored before the old one is released, since the release may run a
      // destructor and script that reads this property again. Assigning the object already held is
      // also fine: the query has added its reference before the old one is dropped.
      IRoot* old = Load<IRoot*>(field);
      Store<IRoot*>(field, face);  // the query's reference now belongs to the field
      if (old) old->Release();
      return 0;
    }
    case Qu::PropertyType_Callback:
      return reinterpret_cast<QuillScriptCallback*>(field)->Set(value) ? 0 : -1;
  }
  PyErr_Format(PyExc_TypeError, "attribute '%s' has unknown type code %d", d.name, d.type);
  return -1;
}

// A getter takes precedence over the member field; a memberSize of 0 means there is no field to
// read.
PyObject* GetProperty(PyObject* self, void* closure) {
  const Qu::PropertyDescriptor& d = Descriptor(closure);
  if (d.getter) return d.getter(self, closure);
  if (d.memberSize == 0) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%.200s' objects is not readable", d.name,
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return GetMember(self, d);
}

// The checks run in a fixed order: access first, then deletion, then the setter, then the field.
// Deleting a read-only attribute is therefore reported as read-only.
int SetProperty(PyObject* self, PyObject* value, void* closure) {
  const Qu::PropertyDescriptor& d = Descriptor(closure);
  if (d.access != Qu::PropertyAccess_ReadWrite) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%.200s' objects is read-only", d.name,
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  // The interpreter passes a null value for `del object.attribute`.
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%.200s' objects cannot be deleted", d.name,
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  if (d.setter) {
    // The setter answers with an object instead of a status; null means it failed, and any other
    // result is only dropped.
    PyObject* result = d.setter(self, value, closure);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
  }
  // A property with a getter but no setter is not written through its field, even if it has one,
  // so a write cannot bypass the accessor.
  if (d.getter || d.memberSize == 0) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%.200s' objects has no setter", d.name,
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  return SetMember(self, value, d);
}

}  // namespace

// The table points at the descriptors and their strings instead of copying them, so the property
// array must live as long as the type. Three properties give four slots, the last left zeroed as
// the terminator; a null array gives a table with the terminator alone.
PyGetSetDef* quscript::MakeGetSetTable(const Qu::PropertyDescriptor* properties) {
  size_t count = 0;
  for (const Qu::PropertyDescriptor* p = properties; p && p->name; ++p) ++count;
  auto* table = new PyGetSetDef[count + 1]();  // with the class type: never freed
  for (size_t i = 0; i < count; ++i) {
    const Qu::PropertyDescriptor& d = properties[i];
    table[i].name = const_cast<char*>(d.name);
    table[i].get = GetProperty;
    // The setter is installed for read-only properties too, so that the refusal carries
    // SetProperty's own text.
    table[i].set = SetProperty;
    table[i].doc = const_cast<char*>(d.documentation);
    table[i].closure = const_cast<Qu::PropertyDescriptor*>(&d);
  }
  return table;
}
