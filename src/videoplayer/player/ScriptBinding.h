// The binding pattern between script and the module's classes.
//
// Every registered method and accessor is one instantiation of the templates
// below: find the object behind the script value, check the number of
// positional arguments, convert them left to right (the first failure ends
// the call), call the member, and turn its result into a script value or a
// raised exception. Every failure leaves a script exception set and returns
// nullptr; no member is called after a failed check or conversion.
//
// Script thread only, with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "player/CallStatus.h"
#include "player/ErrorReport.h"
#include "player/VideoPlayer.h"
#include "quill/QuScript.h"

enum class SonarSinkSetup;  // audio/SonarSink.h

// One owned script reference; the reference is dropped on every path.
class ScriptRef {
 public:
  ScriptRef() = default;
  // Takes over a new reference (nullptr allowed).
  explicit ScriptRef(PyObject* owned) : m_object(owned) {}
  ~ScriptRef() { Py_XDECREF(m_object); }
  ScriptRef(const ScriptRef&) = delete;
  ScriptRef& operator=(const ScriptRef&) = delete;
  ScriptRef(ScriptRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

  PyObject* get() const { return m_object; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(m_object, nullptr); }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  PyObject* m_object = nullptr;
};

// The module's exception type "_videoplayer.VideoPlayerError", derived from
// the host's standard runtime error. Made at the first call and kept for the
// process; borrowed. nullptr with a script error set when it cannot be made
// (the next call tries again).
PyObject* VideoPlayerErrorType();

namespace script {

// The positional argument count check of a signature with `declared`
// arguments of which the last `optional` may be left out. `args` may be
// nullptr (a call without arguments). Raises TypeError on refusal.
bool CheckArgumentCount(PyObject* args, int declared, int optional);

// Raises TypeError "Could not match argument <index> to expected type:
// struct <interface>." and returns false.
bool RaiseInterfaceMismatch(int index, const Qu::IID& iid);

// ------------------------------------------------------------------ converters
// A converter turns positional argument `index` of the tuple into Value, or
// refuses with a script error set.

// Numbers and truth values, by the host's extraction rules and texts.
template <class T>
struct Scalar {
  using Value = T;
  static constexpr bool kOptional = false;
  static bool Convert(PyObject* args, int index, T& out) { return QuillExtractArgumentImpl(args, index, out); }
};

// A number as Scalar takes it, or None (no value).
template <class T>
struct ScalarOrNone {
  using Value = std::optional<T>;
  static constexpr bool kOptional = false;
  static bool Convert(PyObject* args, int index, std::optional<T>& out) {
    if (PyTuple_GET_ITEM(args, index) == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!QuillExtractArgumentImpl(args, index, value)) return false;
    out = value;
    return true;
  }
};

// An object offering X, or None (an empty pointer). The pointer is borrowed
// from the script value, which the caller's arguments keep alive.
template <class X>
struct InterfaceOrNone {
  using Value = X*;
  static constexpr bool kOptional = false;
  static bool ConvertValue(PyObject* value, int index, X*& out) {
    if (!value || value == Py_None) {
      out = nullptr;
      return true;
    }
    X* face = QuillUnwrapAs<X>(value);
    if (!face) return RaiseInterfaceMismatch(index, X::kIID);
    out = face;
    return true;
  }
  static bool Convert(PyObject* args, int index, X*& out) {
    return ConvertValue(PyTuple_GET_ITEM(args, index), index, out);
  }
};

// A trailing optional argument: `Default` when the call leaves it out.
template <class Converter, auto Default>
struct Optional : Converter {
  static constexpr bool kOptional = true;
  static typename Converter::Value DefaultValue() { return Default; }
};

// ------------------------------------------------------------- result converters

inline PyObject* ToScript(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* ToScript(int32_t value) { return PyInt_FromLong(value); }
inline PyObject* ToScript(float value) { return PyFloat_FromDouble(value); }
inline PyObject* ToScript(State value) { return PyInt_FromLong(static_cast<long>(value)); }
inline PyObject* ToScript(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
// An interface pointer: its script object, None when empty.
inline PyObject* ToScript(IRoot* object) {
  if (!object) Py_RETURN_NONE;
  return QuillWrapObjectForPython(object);
}
// A unicode string: UTF-8 decoded, a byte that is not UTF-8 replaced.
inline PyObject* ToScript(CaptionText text) {
  return PyUnicode_DecodeUTF8(text.size ? text.data : "", static_cast<Py_ssize_t>(text.size), "replace");
}
// The index, or None.
inline PyObject* ToScript(TextTrackChoice choice) {
  if (!choice.track) Py_RETURN_NONE;
  return PyInt_FromLong(static_cast<long>(*choice.track));
}
// None on success, else the host exception chosen by the kind.
PyObject* ToScript(const CallStatus& status);
// None when the engine sink took its arguments, else ValueError (or
// RuntimeError for a sink a player holds) saying which was refused.
PyObject* ToScript(SonarSinkSetup setup);
// None unless the report counts as an error: then VideoPlayerError.
PyObject* ToScript(const ErrorReport& report);
// The dict {"hasAlpha", "height", "width", ...} unless the report is an
// error.
PyObject* ToScript(const VideoInfoResult& result);
// The list of get_tracks, one dict per track, unless the report is an error.
PyObject* ToScript(const TracksResult& result);
// None, or VideoPlayerError, or the host exception of the status.
PyObject* ToScript(const TrackChoiceResult& result);
// The dict of get_statistics.
PyObject* ToScript(const PlayerStatistics& statistics);

// ---------------------------------------------------------------- the pattern

template <class Member>
struct MemberOf;
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...)> {
  using Class = C;
};
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...) const> {
  using Class = C;
};

// The object of class C behind `self` (borrowed; the script object keeps it
// alive), or nullptr with TypeError set.
template <class C>
C* SelfAs(PyObject* self) {
  IRoot* object = QuillUnwrapObjectFromPython(self);
  void* face = object ? object->QueryInterface(C::kIID) : nullptr;
  if (!face) {
    PyErr_Format(PyExc_TypeError, "expected a %s object", C::kIID.GetName());
    return nullptr;
  }
  C* instance = static_cast<C*>(face);
  instance->Release();  // the query's reference; the script object holds one
  return instance;
}

template <class Converter>
bool ConvertArgument(PyObject* args, Py_ssize_t given, int index, typename Converter::Value& out) {
  if constexpr (Converter::kOptional) {
    if (index >= given) {
      out = Converter::DefaultValue();
      return true;
    }
  }
  return Converter::Convert(args, index, out);
}

template <class... Converters, class Values, size_t... I>
bool ConvertArguments(PyObject* args, Values& values, std::index_sequence<I...>) {
  [[maybe_unused]] const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // The fold runs left to right and stops at the first refusal.
  return (ConvertArgument<Converters>(args, given, static_cast<int>(I), std::get<I>(values)) && ...);
}

// The script method calling `Member` with the arguments of `Converters`.
template <auto Member, class... Converters>
PyObject* Method(PyObject* self, PyObject* args) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  Class* object = SelfAs<Class>(self);
  if (!object) return nullptr;
  constexpr int declared = static_cast<int>(sizeof...(Converters));
  constexpr int optional = (0 + ... + (Converters::kOptional ? 1 : 0));
  if (!CheckArgumentCount(args, declared, optional)) return nullptr;
  std::tuple<typename Converters::Value...> values;
  if (!ConvertArguments<Converters...>(args, values, std::index_sequence_for<Converters...>())) return nullptr;
  auto call = [object](auto... arguments) { return (object->*Member)(arguments...); };
  if constexpr (std::is_void_v<decltype(std::apply(call, values))>) {
    std::apply(call, values);
    Py_RETURN_NONE;
  } else {
    return ToScript(std::apply(call, values));
  }
}

// The getter of an accessor property reading `Member`.
template <auto Member>
PyObject* Getter(PyObject* self, void* /*closure*/) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  Class* object = SelfAs<Class>(self);
  if (!object) return nullptr;
  return ToScript((object->*Member)());
}

// The setter of an interface property: None (or a deletion) empties it. The
// value is reported as argument `Index` when it does not offer X.
template <auto Member, class X, int Index>
PyObject* InterfaceSetter(PyObject* self, PyObject* value, void* /*closure*/) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  Class* object = SelfAs<Class>(self);
  if (!object) return nullptr;
  X* target = nullptr;
  if (!InterfaceOrNone<X>::ConvertValue(value, Index, target)) return nullptr;
  (object->*Member)(target);
  Py_RETURN_NONE;
}

// The object a value property's setter sets, or nullptr with a script
// error: not a C behind `self`, or a deletion (`value` null), which a value
// property does not take.
template <class C>
C* SetterTarget(PyObject* self, PyObject* value) {
  C* object = SelfAs<C>(self);
  if (object && !value) {
    ToScript(CallStatus::Error(CallStatus::kTypeError, "the attribute cannot be deleted"));
    return nullptr;
  }
  return object;
}

// The setter of a volume property: any number script gives is taken as a
// double first, so that 2 or NaN is refused rather than rounded into range.
// `Member` answers false for a volume it refuses.
template <auto Member>
PyObject* VolumeSetter(PyObject* self, PyObject* value, void* /*closure*/) {
  auto* object = SetterTarget<typename MemberOf<decltype(Member)>::Class>(self, value);
  if (!object) return nullptr;
  const double volume = PyFloat_AsDouble(value);
  if (volume == -1.0 && PyErr_Occurred()) return nullptr;
  if (!(object->*Member)(volume))
    return ToScript(CallStatus::Error(CallStatus::kValueError, "volume must be a number from 0 to 1"));
  Py_RETURN_NONE;
}

// The setter of a truth-value property, by script's own truth test.
template <auto Member>
PyObject* BoolSetter(PyObject* self, PyObject* value, void* /*closure*/) {
  auto* object = SetterTarget<typename MemberOf<decltype(Member)>::Class>(self, value);
  if (!object) return nullptr;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return nullptr;
  (object->*Member)(truth != 0);
  Py_RETURN_NONE;
}

}  // namespace script
