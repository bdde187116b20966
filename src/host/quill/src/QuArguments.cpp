// Conversion of script values to C++ values for arguments and member
// properties, with the host's error texts:
//   IndexError    "argument 2 is missing"
//   TypeError     "argument 0 must be int, not str"
//   OverflowError "argument 1 is out of range for unsigned int (0 to 4294967295): -1"
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "QuScriptInternal.h"
#include "quill/QuScript.h"

namespace quscript {
namespace {

// Subclasses pass too, so a script bool converts as 0 or 1 and an enum member made by RegisterEnum
// is accepted as its number; a float does not pass.
bool IsInteger(PyObject* value) { return PyInt_Check(value) || PyLong_Check(value); }

void SetTypeError(PyObject* value, const char* subject, const char* expected) {
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", subject, expected, Py_TYPE(value)->tp_name);
}

// The value's own text ends the message, cut at 200 characters, so a huge long cannot flood it.
void SetRangeError(PyObject* value, const char* subject, const char* expected, const char* range) {
  PyObject* text = PyObject_Str(value);
  PyErr_Clear();  // a value without a text is still out of range
  PyErr_Format(PyExc_OverflowError, "%s is out of range for %s (%s): %.200s", subject, expected, range,
               text ? PyString_AsString(text) : "?");
  // The text must live until here, because the message is formatted from characters that belong to
  // this string object; it may be null if taking the text failed.
  Py_XDECREF(text);
}

// The value of a script int or long, if it lies within 64-bit signed or
// unsigned range (wide enough for every target type).
bool ToWide(PyObject* value, __int128& out) {
  // A script int holds a C long, so this read cannot fail and a -1 needs no error check.
  if (PyInt_Check(value)) {
    out = PyInt_AsLong(value);
    return true;
  }
  // The flag reports a value outside signed 64-bit range without raising an error. A returned -1
  // is ambiguous, so only a pending error marks it as a failure.
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (!overflow) {
    if (s == -1 && PyErr_Occurred()) return false;
    out = s;
    return true;
  }
  // Below the signed minimum no target type fits. Above the signed maximum an unsigned one still
  // may: 9223372036854775808 (2^63) sets the flag to 1 and is then read as unsigned, while 2^64
  // fails that read too. The error is cleared because the caller words its own.
  if (overflow < 0) return false;
  unsigned long long u = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<__int128>(u);
  return true;
}

// Both limits are compared in 128 bits, so signed and unsigned targets share one test without
// wraparound. For uint32_t, 4294967295 is stored, while 4294967296 and -1 are refused with the
// range "0 to 4294967295". `out` is written only after the test has passed.
template <class T>
bool ConvertInteger(PyObject* value, const char* subject, const char* expected, T& out) {
  if (!IsInteger(value)) {
    SetTypeError(value, subject, expected);
    return false;
  }
  __int128 wide = 0;
  if (!ToWide(value, wide) || wide < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      wide > static_cast<__int128>(std::numeric_limits<T>::max())) {
    PyErr_Clear();
    // The longest range text, that of int64_t, takes 43 characters and fits.
    char range[64];
    if (std::numeric_limits<T>::is_signed)
      std::snprintf(range, sizeof range, "%lld to %lld", static_cast<long long>(std::numeric_limits<T>::min()),
                    static_cast<long long>(std::numeric_limits<T>::max()));
    else
      std::snprintf(range, sizeof range, "0 to %llu",
                    static_cast<unsigned long long>(std::numeric_limits<T>::max()));
    SetRangeError(value, subject, expected, range);
    return false;
  }
  out = static_cast<T>(wide);
  return true;
}

// Ints and longs are accepted as well as floats. Infinities and NaN skip the limit test and are
// passed on as they are; only finite values are measured. With FLT_MAX as limit, 1e39 is refused,
// while with DBL_MAX no finite double can exceed it, so only a failed read is refused.
bool ConvertReal(PyObject* value, const char* subject, const char* expected, double limit, double& out) {
  if (!IsInteger(value) && !PyFloat_Check(value)) {
    SetTypeError(value, subject, expected);
    return false;
  }
  double real = PyFloat_AsDouble(value);  // a long beyond double range fails here
  // -1.0 is also an ordinary value, so the pending error decides whether the read failed.
  if ((real == -1.0 && PyErr_Occurred()) || (std::isfinite(real) && std::fabs(real) > limit)) {
    PyErr_Clear();
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", -limit, limit);
    SetRangeError(value, subject, expected, range);
    return false;
  }
  out = real;
  return true;
}

}  // namespace

bool ConvertValue(PyObject* value, const char* subject, int32_t& out) {
  return ConvertInteger(value, subject, "int", out);
}
bool ConvertValue(PyObject* value, const char* subject, uint32_t& out) {
  return ConvertInteger(value, subject, "unsigned int", out);
}
bool ConvertValue(PyObject* value, const char* subject, int64_t& out) {
  return ConvertInteger(value, subject, "long", out);
}
bool ConvertValue(PyObject* value, const char* subject, uint64_t& out) {
  return ConvertInteger(value, subject, "unsigned long", out);
}

// Zero gives false and any other int or long gives true, so 2 is true; None, floats and strings
// are refused rather than tested for truth.
bool ConvertValue(PyObject* value, const char* subject, bool& out) {
  if (!IsInteger(value)) {
    SetTypeError(value, subject, "bool");
    return false;
  }
  out = PyObject_IsTrue(value) == 1;  // ints and longs cannot fail the test
  return true;
}

bool ConvertValue(PyObject* value, const char* subject, float& out) {
  double real = 0;
  if (!ConvertReal(value, subject, "float", FLT_MAX, real)) return false;
  // ConvertReal has kept finite values within FLT_MAX, so the cast only rounds to float precision.
  out = static_cast<float>(real);
  return true;
}

bool ConvertValue(PyObject* value, const char* subject, double& out) {
  return ConvertReal(value, subject, "double", DBL_MAX, out);
}

// The pointer leads into the script string and is not a copy, so it is valid only while that
// string lives; for an argument, the tuple holds it during the call. Unicode objects are refused,
// as they are not `str`.
bool ConvertValue(PyObject* value, const char* subject, const char*& out) {
  if (!PyString_Check(value)) {
    SetTypeError(value, subject, "str");
    return false;
  }
  out = PyString_AS_STRING(value);
  return true;
}

}  // namespace quscript

namespace {

// The argument at `index`, borrowed, or nullptr with IndexError set.
PyObject* ArgumentAt(PyObject* args, int index, char (&subject)[32]) {
  // The subject is written before the checks because both the missing-argument error and a later
  // conversion error use it.
  std::snprintf(subject, sizeof subject, "argument %d", index);
  if (!args || !PyTuple_Check(args) || index < 0 || index >= PyTuple_GET_SIZE(args)) {
    PyErr_Format(PyExc_IndexError, "%s is missing", subject);
    return nullptr;
  }
  return PyTuple_GET_ITEM(args, index);
}

// The type of `out` picks the ConvertValue overload. A missing argument stops before conversion,
// and in either failure a script error is set and `out` keeps its value.
template <class T>
bool Extract(PyObject* args, int index, T& out) {
  char subject[32];
  PyObject* value = ArgumentAt(args, index, subject);
  return value && quscript::ConvertValue(value, subject, out);
}

}  // namespace

bool QuillExtractArgumentImpl(PyObject* args, int index, int32_t& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, uint32_t& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, int64_t& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, uint64_t& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, bool& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, float& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, double& out) { return Extract(args, index, out); }
bool QuillExtractArgumentImpl(PyObject* args, int index, const char*& out) { return Extract(args, index, out); }
