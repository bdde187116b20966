// Class identities, the registration records a script module hands to the
// host, object memory, and the class registry (interface lookup by
// registration, live-instance counts).
//
// Threads: registration and object creation happen on the script thread;
// the registry itself is locked, so counts may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TrackableContainer.h"
#include "quill/IRoot.h"

// Script interpreter types, declared so that this header needs no Python.h.
struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace Qu {

// A class identity: module name and class name. Both strings must outlive the
// identity (literals or static storage).
class Clsid {
 public:
  constexpr Clsid(const char* moduleName, const char* className)
      : m_module(moduleName), m_name(className) {}
  const char* GetName() const { return m_name; }
  const char* GetModuleName() const { return m_module; }
  bool IsEqual(const Clsid& other) const {
    return std::strcmp(m_name, other.m_name) == 0 && std::strcmp(m_module, other.m_module) == 0;
  }

 private:
  const char* m_module;
  const char* m_name;
};

// One interface a class offers. The face for `iid` is the object's start
// address plus `offset`; a class whose interfaces all sit at offset 0 must
// have its IRoot path as its first base. A table ends with iid == nullptr.
struct InterfaceEntry {
  const IID* iid;
  int32_t offset;
};

// Property type codes.
enum PropertyType : int32_t {
  PropertyType_Int32 = 1,      // signed 32-bit integer (enum values too)
  PropertyType_Float = 2,      // 32-bit float
  PropertyType_Bool = 4,       // bool
  PropertyType_Interface = 6,  // IRoot-derived pointer, with `iid`
  PropertyType_UInt64 = 9,     // unsigned 64-bit integer
  PropertyType_String = 10,    // text; accessor properties only
  PropertyType_Callback = 33,  // QuillScriptCallback
};

// Property access flags.
enum PropertyAccess : int32_t {
  PropertyAccess_ReadOnly = 1,
  PropertyAccess_ReadWrite = 3,
};

// Accessor functions. `closure` is the property's descriptor. The getter
// returns a new reference, or nullptr with a script error set. The setter
// returns a new reference (normally None), or nullptr with an error set.
typedef PyObject* (*PropertyGetter)(PyObject* self, void* closure);
typedef PyObject* (*PropertySetter)(PyObject* self, PyObject* value, void* closure);

// One script property. An accessor property has a getter (and, when
// read-write, a setter); a member property has neither and names a field by
// its byte position from the object's start and its size, which the host
// reads and writes according to `type`:
//   Int32 int32_t, Float float, Bool bool, UInt64 uint64_t,
//   Interface an IRoot-derived pointer that holds a reference (on write the
//     new value is queried for `iid`, the old one released; None empties),
//   Callback a QuillScriptCallback (None empties; a non-callable is refused).
// Writing a read-only property raises the interpreter's attribute error.
// A table ends with an all-zero descriptor (name == nullptr).
struct PropertyDescriptor {
  const char* name;
  int32_t type;
  uint32_t memberPosition;
  uint32_t memberSize;
  const IID* iid;
  const char* documentation;
  int32_t access;
  uintptr_t reserved;
  PropertyGetter getter;
  PropertySetter setter;
};

// Signature of a script-exposed function: type names of the result and the
// arguments ("None", "long", "int", "bool", an interface name, an interface
// name followed by "| None", "dict[basestring, int]", ...), the argument
// count and how many trailing arguments are optional. Strings must outlive
// the record. The host shows signatures to script as the class attribute
// "__signatures__": {name: (result, (arguments...), optional count)}.
struct QuillExposureFunctionSignature {
  const char* returnType;
  const char* argumentTypes[16];
  int32_t argumentCount;
  int32_t optionalCount;
};

struct NameLess {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// A map keyed by names that outlive it, in tracked memory under `tag`.
template <class V>
class NameMap
    : public std::map<const char*, V, NameLess, TrackableContainer<std::pair<const char* const, V>>> {
  using Base = std::map<const char*, V, NameLess, TrackableContainer<std::pair<const char* const, V>>>;

 public:
  explicit NameMap(const char* tag)
      : Base(NameLess(), TrackableContainer<std::pair<const char* const, V>>(tag)) {}
};

using SignatureMap = NameMap<QuillExposureFunctionSignature>;

// One member of a script enum.
struct VarChooser {
  const char* name;
  int64_t value;
  const char* documentation;
};
using VarChooserList = std::vector<VarChooser, TrackableContainer<VarChooser>>;

enum EnumKind : int32_t {
  EnumKind_Integer = 2,  // members are integers; the only kind the host knows
};

// An enum: its kind and an accessor for its members. The host makes it a
// script class of that name whose members are integers (an int subclass)
// that carry their documentation as __doc__.
struct EnumEntry {
  int32_t kind;
  const VarChooserList& (*members)();
};
using EnumMap = NameMap<EnumEntry>;

// Accessors for named script values (exception types, objects). Each returns
// a borrowed reference that stays valid while the module is loaded.
typedef PyObject* (*ScriptValueAccessor)();
using ExceptionMap = NameMap<ScriptValueAccessor>;
using ObjectMap = NameMap<ScriptValueAccessor>;

// Functions bound to an interface: added as methods to every registered class
// whose interface table holds `iid`. A list ends with iid == nullptr.
struct InterfaceFunctionEntry {
  const IID* iid;
  PyMethodDef* methods;  // ends with an all-zero record
};

// A script class as the module describes it. Built once and kept for the
// module's lifetime; the host keeps pointers to it.
struct ClassRegistration {
  Clsid clsid;
  IID iid;                              // the class's own interface
  const char* documentation;            // type documentation
  const InterfaceEntry* interfaces;     // ends with iid == nullptr
  const PropertyDescriptor* properties; // ends with name == nullptr; may be null
  PyMethodDef* methods;                 // flags METH_VARARGS; ends all-zero; may be null.
                                        // A method "__init__" is called by
                                        // QuillCreateInstanceFromPython.
  uintptr_t reserved[3];
  PyTypeObject* pyType;                 // static type object of the class
  std::atomic<int32_t> flags[2];        // module bookkeeping; start at 0
  const SignatureMap* signatures;       // may be null
};

// Makes a new object answering `iid` into *out with one reference for the
// caller; false (and *out untouched or nullptr) on failure.
typedef bool (*ClassFactory)(const IID& iid, void** out);

struct ClassListEntry {
  const ClassRegistration* registration;
  ClassFactory factory;
  uintptr_t reserved;
};
using ClassList = std::vector<ClassListEntry, TrackableContainer<ClassListEntry>>;

}  // namespace Qu

// Raw memory for a script-creatable object of `className` (a tracked block
// tagged with the class name), or nullptr. Not zero-filled.
void* QuillInternalCreate(size_t size, const char* className);
// Returns memory from QuillInternalCreate; nullptr is ignored.
void QuillInternalFreeObject(void* memory);

class QuClasses {
 public:
  // Adds a module's classes. Registering a class id again replaces its entry.
  static void RegisterClassList(const Qu::ClassList& classes);
  // Removes the classes of `classes` (module unload).
  static void UnregisterClassList(const Qu::ClassList& classes);
  // The registered class of `clsid`, or nullptr.
  static const Qu::ClassListEntry* FindClass(const Qu::Clsid& clsid);

  // The face of `objectStart` for `iid` by the interface table of
  // `registration`, or nullptr. Adds no reference.
  static void* FindInterface(void* objectStart, const Qu::ClassRegistration* registration,
                             const Qu::IID& iid);

  // Construction (+1) and destruction (-1) of an object; the wrapper
  // templates call it. While alive the object's registration is known.
  static void CountInstance(const Qu::ClassRegistration* registration, void* objectStart, int delta);
  // The registration of a live object given its start address, or nullptr.
  static const Qu::ClassRegistration* RegistrationOf(const void* objectStart);
  // Live objects of the class named `className` (any module).
  static int64_t LiveInstances(const char* className);
  // Class name -> live objects, for every class that ever had one.
  static std::map<std::string, int64_t> LiveInstanceCounts();
};
