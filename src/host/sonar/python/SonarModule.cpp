// The host's script module `sonar`: the engine's audio module.
//
//   sonar.GetDirectSoundPtr()     -> address of submit(values, count, channel)
//   sonar.GetStreamPositionPtr()  -> address of position(channel)
//
// and, for the host's own scripts and tests:
//
//   sonar.submit(channel, data) -> values taken; data: str of float32 values
//   sonar.room(channel)  sonar.empty(channel)  sonar.position(channel)
//   sonar.queued(channel)  sonar.device_open()
//   sonar.set_audio_device("auto" | "alsa" | "software")
//   sonar.start_wav_capture(path) -> bool   sonar.stop_wav_capture()
//   sonar.CHANNELS, sonar.FRAME_RATE, sonar.CHANNEL_ROOM
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/WaveDevice.h"
#include "quill/QuScript.h"
#include "sonar/SonarEngine.h"
#include "sonar/SonarTestFace.h"

namespace {

// Returns true when the tuple holds exactly the expected number of items; otherwise it sets a
// TypeError and the caller must return nullptr at once. A null tuple counts as no arguments.
// PyTuple_GET_SIZE does not check its operand, so anything else passed here must be a real tuple.
// For submit given one argument the text reads "submit() takes 2 arguments (1 given)".
bool Count(PyObject* args, const char* name, Py_ssize_t expected) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  if (given == expected) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd argument%s (%zd given)", name, expected, expected == 1 ? "" : "s",
               given);
  return false;
}

// The count is checked first, so item 0 exists when it is extracted; pass an expected count of at
// least 1. The channel's range is not checked here: SonarSubmit and SonarStreamPosition answer 0
// for a channel outside 0 to 3, so script gets 0 rather than an exception.
bool Channel(PyObject* args, const char* name, Py_ssize_t expected, int32_t& channel) {
  return Count(args, name, expected) && QuillExtractArgumentImpl(args, 0, channel);
}

// The engine's functions as integers: whole addresses, which on a 64-bit
// host do not fit in 32 bits.
PyObject* GetDirectSoundPtr(PyObject*, PyObject* args) {
  if (!Count(args, "GetDirectSoundPtr", 0)) return nullptr;
  // Going through the typedef makes the compiler reject a SonarSubmit whose signature no longer
  // matches what callers of the address expect.
  SonarSubmitFunction function = &SonarSubmit;
  // The unsigned conversion keeps an address with its top bit set from turning into a negative
  // number.
  return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(function));
}

PyObject* GetStreamPositionPtr(PyObject*, PyObject* args) {
  if (!Count(args, "GetStreamPositionPtr", 0)) return nullptr;
  SonarPositionFunction function = &SonarStreamPosition;
  return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(function));
}

PyObject* Submit(PyObject*, PyObject* args) {
  int32_t channel = 0;
  if (!Channel(args, "submit", 2, channel)) return nullptr;
  // A borrowed reference, valid while the argument tuple lives; Channel has already proved that
  // item 1 exists.
  PyObject* data = PyTuple_GET_ITEM(args, 1);
  if (!PyString_Check(data)) {
    PyErr_Format(PyExc_TypeError, "argument 1 must be str, not %.200s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  // A copy, so the values are aligned floats whatever the string's storage.
  std::vector<float> values(static_cast<size_t>(PyString_GET_SIZE(data)) / sizeof(float));
  // The division above drops an incomplete last value: 10 bytes give 2 values, and only 8 bytes
  // are copied.
  if (!values.empty()) std::memcpy(values.data(), PyString_AS_STRING(data), values.size() * sizeof(float));
  // Script passes the channel first, the engine takes it last. The answer can be less than what
  // was given: with room for 100 values and 150 supplied it is 100, and the caller has to submit
  // the remaining 50 again later.
  return PyLong_FromUnsignedLong(SonarSubmit(values.data(), static_cast<uint32_t>(values.size()), channel));
}

PyObject* Room(PyObject*, PyObject* args) {
  int32_t channel = 0;
  if (!Channel(args, "room", 1, channel)) return nullptr;
  // A count of 0 only asks for the room, so null values are fine. An answer of 0 means either a
  // full channel or one out of range.
  return PyLong_FromUnsignedLong(SonarSubmit(nullptr, 0, channel));
}

PyObject* Empty(PyObject*, PyObject* args) {
  int32_t channel = 0;
  if (!Channel(args, "empty", 1, channel)) return nullptr;
  return PyLong_FromUnsignedLong(SonarSubmit(nullptr, sonar::kEmptyChannel, channel));
}

PyObject* Position(PyObject*, PyObject* args) {
  int32_t channel = 0;
  if (!Channel(args, "position", 1, channel)) return nullptr;
  // The count wraps, so script should take differences modulo 2^32: from 4294967290 to 10 is 16
  // values, not a step back.
  return PyLong_FromUnsignedLong(SonarStreamPosition(channel));
}

PyObject* Queued(PyObject*, PyObject* args) {
  int32_t channel = 0;
  if (!Channel(args, "queued", 1, channel)) return nullptr;
  // Values already mixed but not yet heard are not included, so 0 here does not mean that the
  // channel has finished sounding.
  return PyLong_FromUnsignedLong(sonar::host::Queued(channel));
}

PyObject* DeviceOpen(PyObject*, PyObject* args) {
  if (!Count(args, "device_open", 0)) return nullptr;
  return PyBool_FromLong(sonar::host::DeviceOpen());
}

PyObject* SetAudioDevice(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!Count(args, "set_audio_device", 1) || !QuillExtractArgumentImpl(args, 0, name)) return nullptr;
  const std::string choice = name;
  // The match is exact and case-sensitive; any other name raises ValueError and leaves the current
  // choice as it was.
  if (choice == "auto")
    SetWaveDeviceChoice(WaveDeviceChoice::Auto);
  else if (choice == "alsa")
    SetWaveDeviceChoice(WaveDeviceChoice::Alsa);
  else if (choice == "software")
    SetWaveDeviceChoice(WaveDeviceChoice::Software);
  else {
    PyErr_Format(PyExc_ValueError, "audio device %s is not auto, alsa or software", name);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* DeviceFailure(PyObject*, PyObject* args) {
  if (!Count(args, "audio_device_failure", 0)) return nullptr;
  const std::string failure = LastWaveDeviceFailure();
  if (failure.empty()) Py_RETURN_NONE;
  return PyString_FromString(failure.c_str());
}

PyObject* StartCapture(PyObject*, PyObject* args) {
  const char* path = nullptr;
  if (!Count(args, "start_wav_capture", 1) || !QuillExtractArgumentImpl(args, 0, path)) return nullptr;
  // A capture that cannot start is reported as False, not as an exception, so script has to look
  // at the result.
  return PyBool_FromLong(StartWaveCapture(path));
}

PyObject* StopCapture(PyObject*, PyObject* args) {
  if (!Count(args, "stop_wav_capture", 0)) return nullptr;
  StopWaveCapture();
  Py_RETURN_NONE;
}

// The interpreter keeps pointers into this table, so it must outlive the module, and the null
// entry ends it. METH_VARARGS makes the interpreter pass a tuple, which Count relies on, and
// refuse keyword arguments.
PyMethodDef g_functions[] = {
    {"GetDirectSoundPtr", GetDirectSoundPtr, METH_VARARGS,
     "GetDirectSoundPtr() -> address of the engine's submit(values, count, channel) -> uint32"},
    {"GetStreamPositionPtr", GetStreamPositionPtr, METH_VARARGS,
     "GetStreamPositionPtr() -> address of the engine's position(channel) -> uint32"},
    {"submit", Submit, METH_VARARGS, "submit(channel, data) -> values taken from data, a str of float32 values"},
    {"room", Room, METH_VARARGS, "room(channel) -> free room in values"},
    {"empty", Empty, METH_VARARGS, "empty(channel): drop what the channel holds"},
    {"position", Position, METH_VARARGS, "position(channel) -> values heard, modulo 2**32"},
    {"queued", Queued, METH_VARARGS, "queued(channel) -> values the channel holds, not yet mixed"},
    {"device_open", DeviceOpen, METH_VARARGS, "device_open() -> whether the mixer holds its output device open"},
    {"set_audio_device", SetAudioDevice, METH_VARARGS,
     "set_audio_device(name): auto, alsa or software, for every audio device opened from now on"},
    {"audio_device_failure", DeviceFailure, METH_VARARGS,
     "audio_device_failure() -> why the last audio device opened was none (str), or None when it opened"},
    {"start_wav_capture", StartCapture, METH_VARARGS,
     "start_wav_capture(path) -> bool: what every audio device plays, as heard, into a WAV file"},
    {"stop_wav_capture", StopCapture, METH_VARARGS, "stop_wav_capture(): complete and close the WAV file"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python 2 finds this function by name, "init" plus the module's name, so the two must change
// together.
PyMODINIT_FUNC initsonar() {
  PyObject* module = Py_InitModule4("sonar", g_functions, "The host engine's audio module.", nullptr, PYTHON_API_VERSION);
  // The script error is already set and import reports it. On success the module reference is
  // borrowed, so it is not released here.
  if (!module) return;
  PyModule_AddIntConstant(module, "CHANNELS", sonar::kChannelCount);
  PyModule_AddIntConstant(module, "FRAME_RATE", sonar::kFrameRate);
  PyModule_AddIntConstant(module, "CHANNEL_ROOM", sonar::kChannelRoom);
}
