// The host's script module `quill`: streams, the host loop (one frame), and
// what the host lets script see of itself (statistics, log, tracked blocks,
// live instances, registered mutexes, the clock), plus the host's standard
// exception types and its generic wrapper type.
#include <Python.h>

#include <string>

#include "QuillFrameReceiver.h"
#include "QuillScriptHelpers.h"
#include "KivLog.h"
#include "KivHost.h"
#include "QuillStreamScript.h"
#include "quill/HostTestFace.h"
#include "quill/IQuillStream.h"
#include "quill/QuScript.h"

namespace {

using quillpy::ArgumentCount;

// The path text is borrowed from the args tuple, which the interpreter keeps alive until this
// function returns, so nothing is copied or freed here.
PyObject* OpenStream(PyObject*, PyObject* args) {
  const char* path = nullptr;
  // The order matters here and in the functions below: || stops at the first refusal, so an
  // argument is extracted only after the count has been accepted. A nullptr result tells the
  // interpreter to raise the script error that is set at that point.
  if (!ArgumentCount(args, "open_stream", 1, 1) || !QuillExtractArgumentImpl(args, 0, path)) return nullptr;
  return quillpy::WrapNew(quill::OpenFileStream(path), "a file stream", path);
}

PyObject* MemoryStream(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "memory_stream", 1, 1)) return nullptr;
  PyObject* data = PyTuple_GET_ITEM(args, 0);
  // PyString_AS_STRING and PyString_GET_SIZE below are macros that do not check the type, so a
  // value that is not a str must be turned away first. A unicode object is refused as well, since
  // it is a separate type in Python 2.7.
  if (!PyString_Check(data)) {
    // The wording follows the TypeError of QuillExtractArgumentImpl, and %.200s caps the type name
    // at 200 bytes.
    PyErr_Format(PyExc_TypeError, "argument 0 must be str, not %.200s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  // The data goes in with its explicit length, so zero bytes inside it survive: a str of 'a', a
  // zero byte and 'b' gives a stream of 3 bytes. A const char* extraction would lose that length.
  return quillpy::WrapNew(quill::CreateMemoryStream(PyString_AS_STRING(data), PyString_GET_SIZE(data)),
                          "a memory stream", "no memory");
}

PyObject* ThrottledStream(PyObject*, PyObject* args) {
  const char* path = nullptr;
  double rate = 0;
  if (!ArgumentCount(args, "throttled_stream", 2, 2) || !QuillExtractArgumentImpl(args, 0, path) ||
      !QuillExtractArgumentImpl(args, 1, rate))
    return nullptr;
  // Written as a negated >= because every comparison with NaN is false: rate < 0 would let NaN
  // through, while this form refuses it along with -1. A rate of 0 passes.
  if (!(rate >= 0)) {
    PyErr_SetString(PyExc_ValueError, "bytes_per_second must not be negative");
    return nullptr;
  }
  return quillpy::WrapNew(quill::OpenThrottledStream(path, rate), "a throttled stream", path);
}

// Runs the receivers inside this script call, so their callbacks execute with the interpreter lock
// already held. An exception raised by a FrameReceiver callback does not arrive here, because
// QuillScriptCallback::Call clears it.
PyObject* Tick(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "tick", 0, 0)) return nullptr;
  quill::host::Tick();
  // The interpreter takes a non-null result as success, so an error still pending beside None
  // would surface later at some unrelated statement.
  if (PyErr_Occurred()) return nullptr;  // a receiver must not leave one, but if it does, show it
  Py_RETURN_NONE;
}

// For ("quill", "FrameReceiver") the result is a receiver with an empty callback: its constructor
// has already added it to the per-frame events, so its frames property counts up on each tick
// while nothing is called. The callback property can still be set afterwards.
PyObject* CreateWithoutInit(PyObject*, PyObject* args) {
  const char* module = nullptr;
  const char* name = nullptr;
  if (!ArgumentCount(args, "create_without_init", 2, 2) || !QuillExtractArgumentImpl(args, 0, module) ||
      !QuillExtractArgumentImpl(args, 1, name))
    return nullptr;
  return QuillCreateObjectWithoutInit(Qu::Clsid(module, name));
}

PyObject* FailAllocations(PyObject*, PyObject* args) {
  const char* tag = nullptr;
  if (!ArgumentCount(args, "fail_allocations", 1, 1) || !QuillExtractArgumentImpl(args, 0, tag)) return nullptr;
  quill::host::FailAllocationsTagged(tag);
  Py_RETURN_NONE;
}

PyObject* ClearAllocationFailure(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "clear_allocation_failure", 0, 0)) return nullptr;
  quill::host::ClearAllocationFailure();
  Py_RETURN_NONE;
}

PyObject* ReceiverCount(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "receiver_count", 0, 0)) return nullptr;
  return PyInt_FromSize_t(quill::host::EventReceiverCount());
}

// Sets dict[key] = value, taking over the new reference `value`.
bool SetItem(PyObject* dict, const std::string& key, PyObject* value) {
  // A null value means that the call which made it failed and set the script error, so callers can
  // pass a fresh result straight in without testing it.
  if (!value) return false;
  const bool stored = PyDict_SetItemString(dict, key.c_str(), value) == 0;
  // PyDict_SetItemString adds a reference of its own instead of taking the caller's. The count of
  // a new value therefore goes 1, 2, 1 when it is stored, and 1, 0 when storing fails; without
  // this release each stored value would leak.
  Py_DECREF(value);
  return stored;
}

// Appends `value`, taking over the new reference.
bool Append(PyObject* list, PyObject* value) {
  if (!value) return false;
  const bool stored = PyList_Append(list, value) == 0;
  // PyList_Append also adds its own reference, unlike PyList_SetItem, so the caller's one is
  // dropped whether or not the append worked.
  Py_DECREF(value);
  return stored;
}

// A new list of make(item) (each a new reference) for every item of `items`,
// or nullptr with the script error of the first that failed.
template <class Items, class Make>
PyObject* ListOf(const Items& items, Make make) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // The items are bound by const reference, so a temporary passed by the caller lives until ListOf
  // has returned. The list grows by appending, which means Items needs no size, only a begin and
  // an end.
  for (const auto& item : items)
    if (!Append(list, make(item))) {
      // Releasing the list also releases the values already appended, so a failure at the third
      // item leaves none of the first two behind.
      Py_DECREF(list);
      return nullptr;
    }
  return list;
}

// A new dict of name -> make(value) for every (name, value) of `entries`, or
// nullptr with the script error of the first that failed.
template <class Entries, class Make>
PyObject* DictOf(const Entries& entries, Make make) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // Each key is handed over as a C string, so it must not contain a zero byte. Should two entries
  // share a name, the later one replaces the earlier.
  for (const auto& entry : entries)
    if (!SetItem(dict, entry.first, make(entry.second))) {
      Py_DECREF(dict);
      return nullptr;
    }
  return dict;
}

PyObject* Statistics(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "statistics", 0, 0)) return nullptr;
  // Totals are returned as Python long even when small, which keeps the full signed 64-bit range
  // on platforms where int is narrower.
  return DictOf(quill::host::Statistics(),
                [](const quill::StatisticRecord& r) { return PyLong_FromLongLong(r.total); });
}

PyObject* StatisticRecords(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "statistic_records", 0, 0)) return nullptr;
  return DictOf(quill::host::Statistics(), [](const quill::StatisticRecord& r) {
    // Py_BuildValue is variadic, so the compiler does not convert its arguments to what the format
    // expects: L needs a long long and K an unsigned long long, hence the casts. The O code adds a
    // reference, which makes it correct to pass the borrowed Py_True and Py_False.
    return Py_BuildValue("{s:s,s:i,s:O,s:L,s:K}", "description", r.description.c_str(), "type", r.type, "flag",
                         r.flag ? Py_True : Py_False, "total", static_cast<long long>(r.total), "samples",
                         static_cast<unsigned long long>(r.samples));
  });
}

PyObject* ResetStatistics(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "reset_statistics", 0, 0)) return nullptr;
  quill::host::ResetStatisticsTotals();
  Py_RETURN_NONE;
}

PyObject* LogLines(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "log_lines", 0, 0)) return nullptr;
  // The text is copied by length, so a line that contains zero bytes comes back whole.
  return ListOf(quill::host::LogLines(), [](const quill::LogLine& line) {
    return PyString_FromStringAndSize(line.text.data(), line.text.size());
  });
}

PyObject* LogRecords(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "log_records", 0, 0)) return nullptr;
  return ListOf(quill::host::LogLines(), [](const quill::LogLine& line) {
    return Py_BuildValue("(ssis)", line.facility.c_str(), line.channel.c_str(), line.type, line.text.c_str());
  });
}

// Script's own log lines, on the host's channel "quill"/"Script".
PyObject* Log(PyObject*, PyObject* args) {
  const char* text = nullptr;
  int32_t type = 0;
  // The second argument is extracted only when it was given; otherwise type keeps its 0, since
  // asking for a missing argument would set an IndexError.
  if (!ArgumentCount(args, "log", 1, 2) || !QuillExtractArgumentImpl(args, 0, text) ||
      (PyTuple_GET_SIZE(args) == 2 && !QuillExtractArgumentImpl(args, 1, type)))
    return nullptr;
  // Static, so the channel's address stays valid after this call and every script line goes
  // through the same channel object.
  static KivLogChannel_t channel{1, "quill", "Script", 0, 0};
  // The script's text is passed as the argument of "%s" and not as the format itself, so a line
  // such as "50%d done" is logged as written instead of reading an argument that is not there.
  KIV::LogFuncChannel(&channel, static_cast<KIV::LogType>(type), 0, "%s", text);
  Py_RETURN_NONE;
}

PyObject* ClearLog(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "clear_log", 0, 0)) return nullptr;
  quill::host::ClearLog();
  Py_RETURN_NONE;
}

PyObject* SetLogEcho(PyObject*, PyObject* args) {
  bool echo = false;
  if (!ArgumentCount(args, "set_log_echo", 1, 1) || !QuillExtractArgumentImpl(args, 0, echo)) return nullptr;
  quill::host::SetLogEcho(echo);
  Py_RETURN_NONE;
}

PyObject* TrackedBlocks(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "tracked_blocks", 0, 0)) return nullptr;
  return DictOf(quill::host::TrackedBlocks(), [](const quill::TrackedUsage& usage) {
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(usage.count),
                         static_cast<unsigned long long>(usage.bytes));
  });
}

PyObject* TrackedTotal(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "tracked_total", 0, 0)) return nullptr;
  // Both numbers come from one call, so the count and the bytes describe the same moment.
  const quill::TrackedUsage total = quill::host::TrackedTotal();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(total.count),
                       static_cast<unsigned long long>(total.bytes));
}

PyObject* TrackedPeak(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "tracked_peak", 0, 0)) return nullptr;
  return PyLong_FromUnsignedLongLong(quill::host::TrackedPeakBytes());
}

PyObject* ResetTrackedPeak(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "reset_tracked_peak", 0, 0)) return nullptr;
  quill::host::ResetTrackedPeak();
  Py_RETURN_NONE;
}

// The counts come from RootRefLock, which adds 1 in its constructor body and takes 1 off in its
// destructor. That body runs after the constructor of the wrapped class, so an object whose own
// constructor throws is never counted.
PyObject* LiveInstances(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "live_instances", 0, 0)) return nullptr;
  return DictOf(QuClasses::LiveInstanceCounts(), [](auto count) { return PyLong_FromLongLong(count); });
}

PyObject* RegisteredMutexes(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "registered_mutexes", 0, 0)) return nullptr;
  return ListOf(quill::host::RegisteredMutexes(), [](const std::pair<std::string, std::string>& entry) {
    return Py_BuildValue("(ss)", entry.first.c_str(), entry.second.c_str());
  });
}

// Together with the two functions below, this lets script walk through the allocations of an
// operation: arm n = 1, run it, then n = 2 and so on, until failed_allocation_tag() stays ''
// because the operation asked for fewer than n.
PyObject* FailNthAllocation(PyObject*, PyObject* args) {
  uint64_t n = 0;
  if (!ArgumentCount(args, "fail_nth_allocation", 1, 1) || !QuillExtractArgumentImpl(args, 0, n)) return nullptr;
  quill::host::FailNthAllocation(n);
  Py_RETURN_NONE;
}

PyObject* AllocationsSinceArmed(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "allocations_since_armed", 0, 0)) return nullptr;
  return PyLong_FromUnsignedLongLong(quill::host::AllocationsSinceArmed());
}

PyObject* FailedAllocationTag(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "failed_allocation_tag", 0, 0)) return nullptr;
  // Kept in a local so that data() stays valid while the script string is built from it.
  const std::string tag = quill::host::FailedAllocationTag();
  return PyString_FromStringAndSize(tag.data(), static_cast<Py_ssize_t>(tag.size()));
}

PyObject* SetManualClock(PyObject*, PyObject* args) {
  uint64_t start = 0;
  if (!ArgumentCount(args, "set_manual_clock", 0, 1) ||
      (PyTuple_GET_SIZE(args) == 1 && !QuillExtractArgumentImpl(args, 0, start)))
    return nullptr;
  quill::host::UseManualClock(start);
  Py_RETURN_NONE;
}

// Ticks are unsigned, so a negative step is refused with an OverflowError during extraction. As a
// tick is a nanosecond, advance_clock(1000000) moves the clock by one millisecond.
PyObject* AdvanceClock(PyObject*, PyObject* args) {
  uint64_t ticks = 0;
  if (!ArgumentCount(args, "advance_clock", 1, 1) || !QuillExtractArgumentImpl(args, 0, ticks)) return nullptr;
  quill::host::AdvanceManualClock(ticks);
  Py_RETURN_NONE;
}

PyObject* UseRealClock(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "use_real_clock", 0, 0)) return nullptr;
  quill::host::UseRealClock();
  Py_RETURN_NONE;
}

PyObject* Timestamp(PyObject*, PyObject* args) {
  if (!ArgumentCount(args, "timestamp", 0, 0)) return nullptr;
  return PyLong_FromUnsignedLongLong(KivGetTimestamp());
}

// The interpreter keeps pointers into this table for as long as the functions exist, so it must
// have static storage. Every entry uses METH_VARARGS: the functions then receive a real tuple,
// which the unchecked PyTuple macros rely on, and keyword arguments are refused before they are
// called. The all-zero record ends the table.
PyMethodDef g_functions[] = {
    {"open_stream", OpenStream, METH_VARARGS, "open_stream(path) -> stream over the whole file (IOError if unreadable)"},
    {"memory_stream", MemoryStream, METH_VARARGS, "memory_stream(data) -> stream over a copy of the str data"},
    {"throttled_stream", ThrottledStream, METH_VARARGS,
     "throttled_stream(path, bytes_per_second) -> stream whose reads wait for bytes to arrive at that rate"},
    {"tick", Tick, METH_VARARGS, "tick(): one host frame, every per-frame receiver once"},
    {"receiver_count", ReceiverCount, METH_VARARGS, "receiver_count() -> per-frame receivers"},
    {"create_without_init", CreateWithoutInit, METH_VARARGS,
     "create_without_init(module, class) -> an object of a registered class whose __init__ was never called, "
     "as engine code makes one"},
    {"fail_allocations", FailAllocations, METH_VARARGS,
     "fail_allocations(tag): tracked allocations with this tag fail until clear_allocation_failure()"},
    {"clear_allocation_failure", ClearAllocationFailure, METH_VARARGS,
     "clear_allocation_failure(): every tracked allocation is served again (ends fail_allocations and fail_nth_allocation)"},
    {"statistics", Statistics, METH_VARARGS, "statistics() -> {name: total}"},
    {"statistic_records", StatisticRecords, METH_VARARGS,
     "statistic_records() -> {name: {description, type, flag, total, samples}}"},
    {"reset_statistics", ResetStatistics, METH_VARARGS, "reset_statistics(): totals and samples back to 0"},
    {"log_lines", LogLines, METH_VARARGS, "log_lines() -> [text] of every captured log line"},
    {"log_records", LogRecords, METH_VARARGS, "log_records() -> [(facility, channel, type, text)]"},
    {"log", Log, METH_VARARGS, "log(text, type=0): a log line on channel quill/Script"},
    {"clear_log", ClearLog, METH_VARARGS, "clear_log(): forget the captured log lines"},
    {"set_log_echo", SetLogEcho, METH_VARARGS, "set_log_echo(on): also print log lines to stderr"},
    {"tracked_blocks", TrackedBlocks, METH_VARARGS, "tracked_blocks() -> {tag: (count, bytes)} of live tracked blocks"},
    {"tracked_total", TrackedTotal, METH_VARARGS, "tracked_total() -> (count, bytes) of all live tracked blocks"},
    {"tracked_peak", TrackedPeak, METH_VARARGS,
     "tracked_peak() -> the most tracked bytes live at once since the start or the last reset_tracked_peak()"},
    {"reset_tracked_peak", ResetTrackedPeak, METH_VARARGS, "reset_tracked_peak(): the peak starts again from now"},
    {"live_instances", LiveInstances, METH_VARARGS, "live_instances() -> {class name: live objects}"},
    {"registered_mutexes", RegisteredMutexes, METH_VARARGS, "registered_mutexes() -> [(owner, member)]"},
    {"fail_nth_allocation", FailNthAllocation, METH_VARARGS,
     "fail_nth_allocation(n): the nth tracked allocation from now on fails, once (1: the next one)"},
    {"allocations_since_armed", AllocationsSinceArmed, METH_VARARGS,
     "allocations_since_armed() -> tracked allocations asked for since fail_nth_allocation"},
    {"failed_allocation_tag", FailedAllocationTag, METH_VARARGS,
     "failed_allocation_tag() -> tag of the allocation fail_nth_allocation failed ('' while none)"},
    {"set_manual_clock", SetManualClock, METH_VARARGS, "set_manual_clock(start=0): host time stands still"},
    {"advance_clock", AdvanceClock, METH_VARARGS, "advance_clock(ticks): step the manual clock (nanoseconds)"},
    {"use_real_clock", UseRealClock, METH_VARARGS, "use_real_clock(): host time runs again"},
    {"timestamp", Timestamp, METH_VARARGS, "timestamp() -> host time in ticks (nanoseconds)"},
    {nullptr, nullptr, 0, nullptr},
};

// Holds the accessor and not the exception type, because the types are created on the first call;
// the table itself can then be set up before the interpreter runs.
struct StdException {
  const char* name;
  PyObject* (*type)();
};

// Each name becomes an attribute of the module, so script catches quill.StdIOError, for example.
const StdException kStdExceptions[] = {
    {"StdIndexError", QuillGetExceptionQuillStdIndexError},
    {"StdKeyError", QuillGetExceptionQuillStdKeyError},
    {"StdAssertionError", QuillGetExceptionQuillStdAssertionError},
    {"StdAttributeError", QuillGetExceptionQuillStdAttributeError},
    {"StdEofError", QuillGetExceptionQuillStdEofError},
    {"StdIOError", QuillGetExceptionQuillStdIOError},
    {"StdMemoryError", QuillGetExceptionQuillStdMemoryError},
    {"StdOSError", QuillGetExceptionQuillStdOSError},
    {"StdOverflowError", QuillGetExceptionQuillStdOverflowError},
    {"StdRuntimeError", QuillGetExceptionQuillStdRuntimeError},
    {"StdTypeError", QuillGetExceptionQuillStdTypeError},
    {"StdValueError", QuillGetExceptionQuillStdValueError},
};

}  // namespace

// Python 2.7 finds this function by its name, "init" followed by the module name, so the two must
// change together. It returns nothing: failure is reported only by leaving a script error set.
PyMODINIT_FUNC initquill() {
  // The method table is null here because g_functions is added by QuillRegisterToModule below. The
  // returned module is borrowed, which is why the early returns do not release it.
  PyObject* module = Py_InitModule4("quill", nullptr, "The host engine's core services.", nullptr, PYTHON_API_VERSION);
  if (!module) return;
  Qu::ExceptionMap exceptions("quill/exceptions");
  for (const StdException& e : kStdExceptions) exceptions[e.name] = e.type;
  const Qu::EnumMap noEnums("quill/enums");
  const Qu::SignatureMap noSignatures("quill/signatures");
  Qu::ClassList classes = quillpy::StreamClasses();
  // Must stay the last entry added: classes.back() below picks it as the one class that script can
  // create.
  classes.push_back(quillpy::FrameReceiverClass());
  // Only FrameReceiver has a factory; streams are made by the functions.
  static Qu::ClassList* creatable = new Qu::ClassList(1, classes.back(), TrackableContainer<Qu::ClassListEntry>("quill/classes"));
  // The list is allocated once and never deleted, so it stays valid for the whole process, unlike
  // the local classes, which ends with this function.
  QuClasses::RegisterClassList(*creatable);
  if (!QuillRegisterToModule(module, classes, g_functions, noEnums, nullptr, quillpy::StreamFunctions(),
                             noSignatures) ||
      !QuillRegisterExceptionsToModule(module, exceptions))
    return;  // the error set makes the import fail
  PyObject* wrapperType = reinterpret_cast<PyObject*>(QuPyTypePtr());
  // PyModule_AddObject takes over a reference when it succeeds, but QuPyTypePtr only lends one, so
  // one is added first. On failure nothing is taken over and the added reference is dropped again;
  // the error that was set still fails the import.
  Py_INCREF(wrapperType);
  if (PyModule_AddObject(module, "QuillWrapper", wrapperType) < 0) Py_DECREF(wrapperType);
}
