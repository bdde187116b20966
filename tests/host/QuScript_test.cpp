// The script bridge with an embedded interpreter: registration of a class
// (methods, member and accessor properties of every type code, access flags,
// signatures, interface-bound functions), an enum and exceptions; creation,
// wrapping and unwrapping; argument extraction and its texts; callbacks.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "quill/QuClasses.h"
#include "quill/QuObject.h"
#include "quill/QuScript.h"
#include "quill/QuillScriptCallback.h"

// The interpreter keeps its own allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython2.7\n"; }

namespace {

// Carries no functions of its own. The script functions below unwrap to this face and cast down to
// Widget, which holds because Widget is the one class here that implements it.
class IWidget : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IWidget"};

 protected:
  ~IWidget() = default;
};

// Its members are reached from script by offset through the property table, so a change of a
// member's type needs the matching type code and size there.
class Widget : public IWidget {
 public:
  // Returns the reference that the `other` property took when it was assigned.
  ~Widget() {
    if (m_other) m_other->Release();
  }
  // The constructor arguments arrive later through __init__, which overwrites this value.
  int32_t m_int = -1;
  float m_float = 1.0f;
  bool m_bool = false;
  uint64_t m_u64 = 0;
  IWidget* m_other = nullptr;  // holds a reference
  QuillScriptCallback m_callback;
  int32_t m_readOnly = 5;
};

class Plain : public IRoot {};  // registered with no methods at all

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The rows for members give type code, offset and size, and the bridge reads or writes the memory
// directly. `doubled` has no storage and brings a getter instead. The row with the null name ends
// the table. Widget is not a standard-layout class, hence the silenced offsetof warning.
const Qu::PropertyDescriptor kWidgetProperties[] = {
    {"i", Qu::PropertyType_Int32, offsetof(Widget, m_int), 4, nullptr, "int", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"f", Qu::PropertyType_Float, offsetof(Widget, m_float), 4, nullptr, "float", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"b", Qu::PropertyType_Bool, offsetof(Widget, m_bool), 1, nullptr, "bool", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"u", Qu::PropertyType_UInt64, offsetof(Widget, m_u64), 8, nullptr, "u64", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"other", Qu::PropertyType_Interface, offsetof(Widget, m_other), 8, &IWidget::kIID, "other", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"callback", Qu::PropertyType_Callback, offsetof(Widget, m_callback), sizeof(QuillScriptCallback), nullptr, "cb", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
    {"ro", Qu::PropertyType_Int32, offsetof(Widget, m_readOnly), 4, nullptr, "read only", Qu::PropertyAccess_ReadOnly, 0, nullptr, nullptr},
    {"doubled", Qu::PropertyType_Int32, 0, 0, nullptr, "accessor",  Qu::PropertyAccess_ReadOnly, 0,
     [](PyObject* self, void*) -> PyObject* {
       // The getter returns a new reference, as Python expects. With m_int at 3 the script reads
       // 6.
       auto* w = static_cast<Widget*>(QuillUnwrapAs<IWidget>(self));
       return PyInt_FromLong(w->m_int * 2);
     }, nullptr},
    {nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr},
};
#pragma GCC diagnostic pop

// __init__(i, u=0): stores i into m_int and u into m_u64.
PyObject* WidgetInit(PyObject* self, PyObject* args) {
  auto* w = static_cast<Widget*>(QuillUnwrapAs<IWidget>(self));
  int32_t i = 0;
  uint64_t u = 0;
  // The second argument is extracted only if the tuple has one, so u keeps its default of 0. A
  // failed extraction has already set the Python exception, and returning null passes it on.
  if (!QuillExtractArgumentImpl(args, 0, i) || (PyTuple_GET_SIZE(args) > 1 && !QuillExtractArgumentImpl(args, 1, u)))
    return nullptr;
  // Stored only after both extractions succeeded, so a refused argument leaves the widget as it
  // was.
  w->m_int = i;
  w->m_u64 = u;
  Py_RETURN_NONE;
}

PyObject* WidgetSelf(PyObject* self, PyObject*) {  // the object rewrapped: the same script object
  // Gives back a new reference to the wrapper that already exists, which the test confirms with
  // `w.self() is w`.
  return QuillWrapObjectForPython(QuillUnwrapObjectFromPython(self));
}

PyObject* WidgetFire(PyObject* self, PyObject*) {
  auto* w = static_cast<Widget*>(QuillUnwrapAs<IWidget>(self));
  // A tuple of one that holds its own reference to the wrapper. Call() does not take the tuple
  // over, so it is released below; the release tolerates null in case the tuple could not be
  // built.
  PyObject* args = Py_BuildValue("(O)", self);
  const QuillScriptCallbackStatus status = w->m_callback.Call(args);
  Py_XDECREF(args);
  return PyInt_FromLong(status);
}

// __init__ is an ordinary row here. Plain has no table and therefore refuses constructor
// arguments.
PyMethodDef kWidgetMethods[] = {
    {"__init__", WidgetInit, METH_VARARGS, "Makes a widget"},
    {"self", WidgetSelf, METH_VARARGS, ""},
    {"fire", WidgetFire, METH_VARARGS, "Calls the callback"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* Bound(PyObject*, PyObject*) { return PyString_FromString("bound"); }
PyMethodDef kBoundMethods[] = {{"bound", Bound, METH_VARARGS, ""}, {nullptr, nullptr, 0, nullptr}};
// Functions tied to an interface instead of a class: a registered class whose table lists IWidget
// gets bound(), so Widget has it and Plain does not.
const Qu::InterfaceFunctionEntry kInterfaceFunctions[] = {{&IWidget::kIID, kBoundMethods}, {nullptr, nullptr}};

const Qu::InterfaceEntry kWidgetInterfaces[] = {{&Qu::kRootIID, 0}, {&IWidget::kIID, 0}, {nullptr, 0}};
const Qu::InterfaceEntry kPlainInterfaces[] = {{&Qu::kRootIID, 0}, {nullptr, 0}};

// Only the object header is set here. QuillInitializePyType fills in the rest before the module
// registration uses the types.
PyTypeObject g_widgetType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};
PyTypeObject g_plainType = {PyVarObject_HEAD_INIT(&PyType_Type, 0)};

// Builds the map on first use and keeps it for the life of the process. The script sees each entry
// as return type, argument types and the last number, so __init__ shows 1 and the 2 before it is
// not shown.
const Qu::SignatureMap& WidgetSignatures() {
  static Qu::SignatureMap* map = [] {
    auto* m = new Qu::SignatureMap("hosttest/signatures");
    (*m)["__init__"] = {"None", {"int", "long"}, 2, 1};
    (*m)["self"] = {"IWidget| None", {}, 0, 0};
    return m;
  }();
  return *map;
}

Qu::ClassRegistration g_widget{Qu::Clsid("hosttest", "Widget"), Qu::IID("Widget"), "", kWidgetInterfaces,
                               kWidgetProperties, kWidgetMethods, {}, &g_widgetType, {}, &WidgetSignatures()};
Qu::ClassRegistration g_plain{Qu::Clsid("hosttest", "Plain"), Qu::IID("Plain"), "", kPlainInterfaces,
                              nullptr, nullptr, {}, &g_plainType, {}, nullptr};

// BIG is 2 to the power of 40, which does not fit in 32 bits and so proves that enum values keep
// their full width.
const Qu::VarChooserList& Colours() {
  static Qu::VarChooserList* list = new Qu::VarChooserList(
      {{"RED", 0, "The colour red"}, {"BIG", 1ll << 40, "A large value"}}, TrackableContainer<Qu::VarChooser>("hosttest/enum"));
  return *list;
}

// The type is made once and kept, so the module attribute and later calls name the same class. Its
// base comes from the bridge and is itself a kind of RuntimeError.
PyObject* HostTestError() {
  static PyObject* type =
      PyErr_NewException(const_cast<char*>("hosttest.HostTestError"), QuillGetExceptionQuillStdRuntimeError(), nullptr);
  return type;
}

// The tests share one interpreter and one module. Each script gets its own namespace, but live
// widgets and module attributes carry over, so a test has to leave none behind that a later one
// would count.
class QuScript : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The set-up may run more than once in a process, for instance when tests are repeated, while
    // the interpreter and the registrations stay.
    if (s_module) return;
    Py_Initialize();
    // Never freed, since the classes stay registered until the process ends.
    static Qu::ClassList* classes = new Qu::ClassList(TrackableContainer<Qu::ClassListEntry>("hosttest/classes"));
    classes->push_back({&g_widget, [](const Qu::IID& iid, void** out) { return QuillClassFactory<Widget>(&g_widget, iid, out); }, 0});
    classes->push_back({&g_plain, [](const Qu::IID& iid, void** out) { return QuillClassFactory<Plain>(&g_plain, iid, out); }, 0});
    // The type's creation function hands on the class id and the Python arguments. It captures
    // nothing, because Widget's registration is a global.
    QuillInitializePyType(&g_widgetType, g_widget.clsid, "A widget", kWidgetInterfaces,
                          [](PyTypeObject*, PyObject* a, PyObject* k) { return QuillCreateInstanceFromPython(g_widget.clsid, a, k); });
    QuillInitializePyType(&g_plainType, g_plain.clsid, "", kPlainInterfaces,
                          [](PyTypeObject*, PyObject* a, PyObject* k) { return QuillCreateInstanceFromPython(g_plain.clsid, a, k); });
    QuClasses::RegisterClassList(*classes);
    // Python 2 returns a borrowed reference here; the interpreter's module table keeps the module
    // alive, so it is not released.
    s_module = Py_InitModule4("hosttest", nullptr, nullptr, nullptr, PYTHON_API_VERSION);
    ASSERT_NE(s_module, nullptr);
    // Maps a script name to the kind of enum and to a function that supplies its values.
    Qu::EnumMap enums("hosttest/enums");
    enums["Colour"] = {Qu::EnumKind_Integer, Colours};
    Qu::ExceptionMap exceptions("hosttest/exceptions");
    exceptions["HostTestError"] = HostTestError;
    Qu::SignatureMap moduleSignatures("hosttest/moduleSignatures");
    // Needs the types initialized above. The interface functions are attached here as well, and
    // the signature map may be empty.
    ASSERT_TRUE(QuillRegisterToModule(s_module, *classes, nullptr, enums, nullptr, kInterfaceFunctions, moduleSignatures));
    ASSERT_TRUE(QuillRegisterExceptionsToModule(s_module, exceptions));
    ASSERT_TRUE(QuillRegisterObjectsToModule(s_module, Qu::ObjectMap("hosttest/objects")));
  }

  // Runs `code` in a fresh namespace that has imported hosttest; answers
  // repr(result), or "<ExceptionType>: <text>" when the code raised.
  static std::string Run(const std::string& code) {
    // One dictionary serves as globals and locals, so functions defined by the code can see the
    // names it assigned at top level.
    PyObject* globals = PyDict_New();
    // Without this entry the code would not find len, isinstance or the exception names.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals, "hosttest", s_module);
    std::string answer;
    // Runs the code as statements, which yield no value of their own. That is why a script leaves
    // its answer in a variable called `result`.
    PyObject* done = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (!done) {
      PyObject *type, *value, *traceback;
      // Fetching takes ownership of the three objects and clears the error, so the next script
      // starts without one. Normalizing then makes the value a real exception instance whose str()
      // is the message.
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      PyObject* text = value ? PyObject_Str(value) : nullptr;
      // In Python 2 the type name of a built-in exception includes its module, as in
      // exceptions.TypeError, while a class made at run time has the bare name, as in
      // HostTestError. The expected texts follow that.
      answer = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + (text ? PyString_AsString(text) : "");
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    } else {
      Py_DECREF(done);
      // Borrowed from the dictionary, so only the repr made from it is released.
      PyObject* result = PyDict_GetItemString(globals, "result");
      PyObject* text = result ? PyObject_Repr(result) : nullptr;
      answer = text ? PyString_AsString(text) : "<no result>";
      Py_XDECREF(text);
    }
    // A function defined by the code refers to this dictionary and the dictionary to the function.
    // Clearing it breaks that cycle, so wrappers held by the namespace are dropped here and not at
    // some later collection.
    PyDict_Clear(globals);
    Py_DECREF(globals);
    return answer;
  }

  // Null until the set-up has run; a borrowed reference.
  static PyObject* s_module;
};
PyObject* QuScript::s_module = nullptr;

// Covers reading the defaults, writing and reading back, and refusals. The refused numbers lie
// just outside the range: -1 for the unsigned 64-bit member and 2**31 for the 32-bit one. A bool
// takes any integer, so 2 reads back as True, and the unsigned 64-bit member reads as a Python
// long, hence the L.
TEST_F(QuScript, MemberPropertiesByTypeCode) {
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"w = hosttest.Widget(3); result = (w.i, w.f, w.b, w.u, w.other, w.callback, w.ro, w.doubled)",
       "(3, 1.0, False, 0L, None, None, 5, 6)"},
      {"w = hosttest.Widget(0); w.i = -7; w.f = 0.5; w.b = 2; w.u = 2**64 - 1; result = (w.i, w.f, w.b, w.u)",
       "(-7, 0.5, True, 18446744073709551615L)"},
      {"w = hosttest.Widget(0); w.u = -1", "exceptions.OverflowError: attribute 'u' is out of range for unsigned long (0 to 18446744073709551615): -1"},
      {"w = hosttest.Widget(0); w.i = 2**31", "exceptions.OverflowError: attribute 'i' is out of range for int (-2147483648 to 2147483647): 2147483648"},
      {"w = hosttest.Widget(0); w.f = 'x'", "exceptions.TypeError: attribute 'f' must be float, not str"},
      {"w = hosttest.Widget(0); w.f = 1e39", "exceptions.OverflowError: attribute 'f' is out of range for float (-3.40282e+38 to 3.40282e+38): 1e+39"},
      {"w = hosttest.Widget(0); w.ro = 1", "exceptions.AttributeError: attribute 'ro' of 'hosttest.Widget' objects is read-only"},
      {"w = hosttest.Widget(0); w.doubled = 1", "exceptions.AttributeError: attribute 'doubled' of 'hosttest.Widget' objects is read-only"},
      {"w = hosttest.Widget(0); del w.i", "exceptions.AttributeError: attribute 'i' of 'hosttest.Widget' objects cannot be deleted"},
      {"a = hosttest.Widget(1); b = hosttest.Widget(2); a.other = b; result = (a.other is b, a.other.i)", "(True, 2)"},
      {"a = hosttest.Widget(1); a.other = hosttest.Plain()", "exceptions.TypeError: attribute 'other' must be IWidget or None, not hosttest.Plain"},
      {"a = hosttest.Widget(1); a.other = hosttest.Widget(2); a.other = None; result = a.other", "None"},
      {"w = hosttest.Widget(0); w.callback = len; result = w.callback is len", "True"},
      {"w = hosttest.Widget(0); w.callback = 3", "exceptions.TypeError: callback must be callable, not int"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.expected) << c.code;
  // An exact zero, not a difference: it also catches a reference that `other` failed to give back
  // when it was reassigned or its widget destroyed.
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 0);  // every object above went with its wrapper
}

// The script cases cover constructor arguments, inheritance, interface-bound functions, signatures
// and doc strings. Widget() without arguments fails inside WidgetInit, whose extraction of
// argument 0 finds nothing.
TEST_F(QuScript, CreationWrappingAndUnwrapping) {
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"w = hosttest.Widget(4, 2**40); result = (w.i, w.u, w.self() is w, type(w).__name__)", "(4, 1099511627776L, True, 'Widget')"},
      {"hosttest.Widget()", "exceptions.IndexError: argument 0 is missing"},
      {"hosttest.Widget(1, u=2)", "exceptions.TypeError: hosttest.Widget() takes no keyword arguments"},
      {"hosttest.Plain(1)", "exceptions.TypeError: hosttest.Plain() takes no arguments (1 given)"},
      {"result = (isinstance(hosttest.Plain(), hosttest.QuillWrapper) if hasattr(hosttest, 'QuillWrapper') else "
       "issubclass(hosttest.Plain, type(hosttest.Widget(0)).__base__))", "True"},
      {"result = (hosttest.Widget(0).bound(), hasattr(hosttest.Plain, 'bound'))", "('bound', False)"},
      {"result = hosttest.Widget.__signatures__",
       "{'self': ('IWidget| None', (), 0), '__init__': ('None', ('int', 'long'), 1)}"},
      {"result = (hosttest.Widget.__doc__, hosttest.Widget.fire.__doc__, hosttest.Widget.i.__doc__)",
       "('A widget', 'Calls the callback', 'int')"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.expected) << c.code;

  // Wrapping the same object through any face gives one script object.
  auto* widget = QuillCreateObject<Widget>(&g_widget);
  // The two calls start from different addresses within one object, so matching results show that
  // the wrapper is found by the object's identity and not by the pointer passed in.
  PyObject* first = QuillWrapObjectForPython(static_cast<Widget*>(widget));
  PyObject* second = QuillWrapObjectForPython(static_cast<IWeakObject*>(widget));
  EXPECT_EQ(first, second);
  EXPECT_EQ(Py_TYPE(first), &g_widgetType);
  // The cast goes through Widget because the created object has a second IRoot in its IWeakObject
  // face, and a direct cast would be ambiguous.
  EXPECT_EQ(QuillUnwrapObjectFromPython(first), static_cast<IRoot*>(static_cast<Widget*>(widget)));
  EXPECT_EQ(QuillUnwrapObjectFromPython(Py_None), nullptr);
  // An object that is no wrapper gives null just as None does, so null alone does not tell the two
  // apart.
  EXPECT_EQ(QuillUnwrapObjectFromPython(s_module), nullptr);
  EXPECT_EQ(QuillUnwrapAs<IWidget>(first), static_cast<IWidget*>(widget));
  widget->Release();  // the wrapper's reference keeps it
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 1);
  // Both wrap calls returned a reference to the same wrapper, so it takes two releases to destroy
  // it and, with it, the widget.
  Py_DECREF(second);
  Py_DECREF(first);
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 0);
  // A null object becomes None, returned as a reference that the caller must release like any
  // other.
  PyObject* none = QuillWrapObjectForPython(nullptr);
  EXPECT_EQ(none, Py_None);
  Py_DECREF(none);
}

TEST_F(QuScript, EnumAndExceptions) {
  // The enum values are ints that also carry their own doc string, so they compare equal to plain
  // numbers.
  EXPECT_EQ(Run("C = hosttest.Colour; result = (C.RED == 0, C.BIG == 2**40, C.RED.__doc__, C.BIG.__doc__, isinstance(C.RED, int))"),
            "(True, True, 'The colour red', 'A large value', True)");
  EXPECT_EQ(Run("import exceptions\nresult = (hosttest.HostTestError is hosttest.HostTestError, "
                "issubclass(hosttest.HostTestError, RuntimeError))"),
            "(True, True)");
  EXPECT_EQ(Run("raise hosttest.HostTestError('boom')"), "HostTestError: boom");
  // An empty signature map still gives the module the attribute, as an empty dictionary.
  EXPECT_EQ(Run("result = hosttest.__signatures__"), "{}");
  // Two calls must give the same type object, or an except clause using one would miss an error
  // raised with the other.
  EXPECT_EQ(QuillGetExceptionQuillStdValueError(), QuillGetExceptionQuillStdValueError());
  EXPECT_TRUE(PyObject_IsSubclass(QuillGetExceptionQuillStdEofError(), PyExc_EOFError));
}

// Evaluates the text of a tuple, extracts one element and answers "ok" or the exception's type and
// message. The tuple is gone on return, so an output that borrows from it must not be used
// afterwards.
template <class T>
std::string Extract(const char* tuple, int index, T& out) {
  PyObject* args = PyRun_String(tuple, Py_eval_input, PyEval_GetBuiltins(), PyEval_GetBuiltins());
  EXPECT_NE(args, nullptr) << tuple;
  std::string answer = "ok";
  if (!QuillExtractArgumentImpl(args, index, out)) {
    PyObject *type, *value, *traceback;
    // Takes the error out of the interpreter, so that a refused case does not disturb the next
    // one.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* text = PyObject_Str(value);
    answer = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + PyString_AsString(text);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  Py_XDECREF(args);
  return answer;
}

// Tries both ends of each integer range and the first value beyond. A test with the bad value in
// second place checks that the message names the right position.
TEST_F(QuScript, ArgumentExtractionRangesAndTexts) {
  int32_t i = 0;
  uint32_t u = 0;
  int64_t l = 0;
  uint64_t ul = 0;
  bool b = false;
  float f = 0;
  double d = 0;
  const char* s = nullptr;
  EXPECT_EQ(Extract("(-2**31, 2**31-1)", 0, i), "ok");
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(Extract("(1, 2**31)", 1, i),
            "exceptions.OverflowError: argument 1 is out of range for int (-2147483648 to 2147483647): 2147483648");
  EXPECT_EQ(Extract("(4294967295L,)", 0, u), "ok");
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(Extract("(0, -1)", 1, u),
            "exceptions.OverflowError: argument 1 is out of range for unsigned int (0 to 4294967295): -1");
  EXPECT_EQ(Extract("(-2**63,)", 0, l), "ok");
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_EQ(Extract("(2**63,)", 0, l),
            "exceptions.OverflowError: argument 0 is out of range for long (-9223372036854775808 to 9223372036854775807): 9223372036854775808");
  EXPECT_EQ(Extract("(2**64-1,)", 0, ul), "ok");
  EXPECT_EQ(ul, UINT64_MAX);
  EXPECT_EQ(Extract("(2**64,)", 0, ul),
            "exceptions.OverflowError: argument 0 is out of range for unsigned long (0 to 18446744073709551615): 18446744073709551616");
  // A float is refused for an integer output instead of being cut to 1.
  EXPECT_EQ(Extract("(1.5,)", 0, ul), "exceptions.TypeError: argument 0 must be unsigned long, not float");
  // Any integer counts as a bool: position 1 holds 2 and gives true, position 2 holds 0L and gives
  // false. None is refused rather than read as false.
  EXPECT_EQ(Extract("(True, 2, 0L)", 1, b), "ok");
  EXPECT_TRUE(b);
  EXPECT_EQ(Extract("(True, 2, 0L)", 2, b), "ok");
  EXPECT_FALSE(b);
  EXPECT_EQ(Extract("(None,)", 0, b), "exceptions.TypeError: argument 0 must be bool, not NoneType");
  // The reverse direction is allowed: an integer is accepted where a float is wanted.
  EXPECT_EQ(Extract("(3,)", 0, f), "ok");
  EXPECT_EQ(f, 3.0f);
  // The value's text is cut at 200 characters.
  EXPECT_EQ(Extract("(10**400,)", 0, d),
            "exceptions.OverflowError: argument 0 is out of range for double (-1.79769e+308 to 1.79769e+308): 1" +
                std::string(199, '0'));
  {
    // This case builds its own tuple because the extracted pointer refers to the string's memory,
    // which must still exist when it is compared.
    PyObject* text = PyString_FromString("text");
    PyObject* args = PyTuple_Pack(1, text);
    ASSERT_TRUE(QuillExtractArgumentImpl(args, 0, s));
    EXPECT_EQ(s, PyString_AS_STRING(text));  // borrowed from the tuple's value
    Py_DECREF(args);
    Py_DECREF(text);
  }
  EXPECT_EQ(Extract("(u'text',)", 0, s), "exceptions.TypeError: argument 0 must be str, not unicode");
  // An index past the end is reported as a missing argument, so callers can ask without checking
  // the tuple's length first.
  EXPECT_EQ(Extract("()", 2, i), "exceptions.IndexError: argument 2 is missing");
  i = 42;
  EXPECT_NE(Extract("('x',)", 0, i), "ok");
  EXPECT_EQ(i, 42);  // a refused value leaves the output untouched
}

// fire() returns the status as a number, which the expected texts build from the enum. An
// exception inside the callback is printed to sys.stderr and not passed on, so the script after
// fire() goes on running.
TEST_F(QuScript, CallbackStatuses) {
  EXPECT_EQ(Run("w = hosttest.Widget(0); result = w.fire()"), std::to_string(QuillScriptCallbackStatus_NotSet));
  // The list receives the callback's argument, which shows that it gets the very wrapper the
  // script holds.
  EXPECT_EQ(Run("seen = []\nw = hosttest.Widget(0); w.callback = seen.append; s = w.fire(); result = (s, seen[0] is w)"),
            "(" + std::to_string(QuillScriptCallbackStatus_Called) + ", True)");
  EXPECT_EQ(Run("import sys, StringIO\nsys.stderr = StringIO.StringIO()\n"
                "def boom(w): raise ValueError('x')\n"
                "w = hosttest.Widget(0); w.callback = boom; s = w.fire()\n"
                "shown = 'ValueError: x' in sys.stderr.getvalue(); sys.stderr = sys.__stderr__\nresult = (s, shown)"),
            "(" + std::to_string(QuillScriptCallbackStatus_Raised) + ", True)");
  // A callback that clears its own holder while it runs.
  EXPECT_EQ(Run("def once(w): w.callback = None\nw = hosttest.Widget(0); w.callback = once; s = w.fire(); "
                "result = (s, w.callback)"),
            "(" + std::to_string(QuillScriptCallbackStatus_Called) + ", None)");
  QuillScriptCallback holder;
  // With no callback set the arguments are not looked at, so null is no error here.
  EXPECT_EQ(holder.Call(nullptr), QuillScriptCallbackStatus_NotSet);
  ASSERT_TRUE(holder.Set(PyEval_GetBuiltins()) == false);  // a dict is not callable
  // The refusal leaves a Python error pending, which would otherwise disturb the calls that
  // follow.
  PyErr_Clear();
  PyObject* len = PyDict_GetItemString(PyEval_GetBuiltins(), "len");
  ASSERT_TRUE(holder.Set(len));
  // Imitates a caller whose tuple could not be built: null arguments with an error pending. Call()
  // must answer BadArgs and also clear that error.
  PyErr_SetString(PyExc_RuntimeError, "building the arguments failed");
  EXPECT_EQ(holder.Call(nullptr), QuillScriptCallbackStatus_BadArgs);
  EXPECT_FALSE(PyErr_Occurred());
}

// A script object holding a widget whose callback is one of its own bound
// methods: the collector sees the cycle through the widget's callback member
// and collects it, while a widget the host still holds keeps its callback.
TEST_F(QuScript, CycleThroughACallbackMember) {
  // The owner holds the widget's wrapper, and the widget's callback is a bound method that holds
  // the owner. Reference counts alone can never free this ring.
  const std::string owner =
      "import gc\n"
      "class Owner(object):\n"
      "  def __init__(self, w): self.w = w; w.callback = self.fire\n"
      "  def fire(self, w): pass\n";
  // `del o` removes the last outside name, so only the collector can free the pair.
  EXPECT_EQ(Run(owner + "o = Owner(hosttest.Widget(1)); del o; gc.collect(); result = 0"), "0");
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 0);

  auto* widget = QuillCreateObject<Widget>(&g_widget);  // the host's reference
  PyObject* wrapper = QuillWrapObjectForPython(static_cast<Widget*>(widget));
  // The module attribute takes its own reference to the wrapper, which lets the local one go on
  // the next line.
  ASSERT_EQ(PyObject_SetAttrString(s_module, "held", wrapper), 0);
  Py_DECREF(wrapper);
  // Once both names are deleted, the host's count on the widget is the only hold from outside the
  // ring. The collector must notice it and leave the callback in place.
  EXPECT_EQ(Run(owner + "o = Owner(hosttest.held); del hosttest.held; del o; gc.collect(); result = 0"), "0");
  EXPECT_TRUE(widget->m_callback.IsValid());
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 1);
  widget->Release();  // now only the wrapper in the cycle holds it
  // The same ring without the host's reference is garbage, and this second collection must free
  // it.
  EXPECT_EQ(Run("import gc; gc.collect(); result = 0"), "0");
  EXPECT_EQ(QuClasses::LiveInstances("Widget"), 0);
}

}  // namespace
