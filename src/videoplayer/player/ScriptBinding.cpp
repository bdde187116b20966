/*
 * Checks argument counts before a bound call and turns results into script values or raised
 * exceptions after it. The header's templates call CheckArgumentCount first, then the converters,
 * which report a wrong interface through RaiseInterfaceMismatch, and last the ToScript overload
 * for the member's return type. A helper that fails leaves a script error set and returns false or
 * nullptr, so its caller just passes the failure on. The exception type is the one thing shared
 * between calls.
 */
#include "player/ScriptBinding.h"

#include <cstdio>
#include <cstring>

PyObject* VideoPlayerErrorType() {
  static PyObject* type = nullptr;  // kept for the process
  if (!type) {
    // Deriving from the host's runtime error lets script that catches that error catch this one
    // too. The static owns the new reference, so callers must not release it.
    type = PyErr_NewException(const_cast<char*>("_videoplayer.VideoPlayerError"),
                              QuillGetExceptionQuillStdRuntimeError(), nullptr);
  }
  return type;
}

namespace script {

namespace {

bool RaiseTypeError(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return false;
}

// The host exception of a CallStatus kind; kinds beyond the table are
// value errors.
PyObject* ExceptionOfKind(int32_t kind) {
  switch (kind) {
    case CallStatus::kIndexError: return QuillGetExceptionQuillStdIndexError();
    case CallStatus::kKeyError: return QuillGetExceptionQuillStdKeyError();
    case CallStatus::kAssertionError: return QuillGetExceptionQuillStdAssertionError();
    case CallStatus::kAttributeError: return QuillGetExceptionQuillStdAttributeError();
    case CallStatus::kEofError: return QuillGetExceptionQuillStdEofError();
    case CallStatus::kIOError: return QuillGetExceptionQuillStdIOError();
    case CallStatus::kMemoryError: return QuillGetExceptionQuillStdMemoryError();
    case CallStatus::kOSError: return QuillGetExceptionQuillStdOSError();
    case CallStatus::kOverflowError: return QuillGetExceptionQuillStdOverflowError();
    case CallStatus::kRuntimeError: return QuillGetExceptionQuillStdRuntimeError();
    case CallStatus::kTypeError: return QuillGetExceptionQuillStdTypeError();
    // kValueError has no case of its own and lands here, as for a player's Init without a stream.
    default: return QuillGetExceptionQuillStdValueError();
  }
}

// Stores `value` under `key` in `dict`; the dict keeps the only references.
bool SetItem(PyObject* dict, const char* key, int32_t value) {
  ScriptRef name(PyString_FromStringAndSize(key, static_cast<Py_ssize_t>(std::strlen(key))));
  ScriptRef number(PyInt_FromLong(value));
  return name && number && PyDict_SetItem(dict, name.get(), number.get()) == 0;
}

bool SetItem(PyObject* dict, const char* key, int64_t value) {
  // A long has 32 bits on Windows, too few for large nanosecond values, so the number is made from
  // a Py_ssize_t.
  ScriptRef number(PyInt_FromSsize_t(static_cast<Py_ssize_t>(value)));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace

bool CheckArgumentCount(PyObject* args, int declared, int optional) {
  if (!args && declared == 0) return true;
  char text[96];
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // With 4 declared and 3 optional, as for VideoPlayer's Init, one to four arguments pass. An
  // empty tuple yields "Function expects 4 arguments.", five arguments yield "Function expects 1
  // arguments (3 optional).".
  if (!args || given < declared - optional) {
    if (declared == 1) return RaiseTypeError("Function expects 1 argument.");
    std::snprintf(text, sizeof text, "Function expects %i arguments.", declared);
    return RaiseTypeError(text);
  }
  if (given > declared) {
    if (declared == 1)
      std::snprintf(text, sizeof text, "Function expects 1 argument (%d optional).", optional);
    else
      std::snprintf(text, sizeof text, "Function expects %i arguments (%d optional).", declared - optional, optional);
    return RaiseTypeError(text);
  }
  return true;
}

bool RaiseInterfaceMismatch(int index, const Qu::IID& iid) {
  char text[160];
  // The index counts from 0 for method arguments, so a wrong audio_sink in VideoPlayer's
  // "__init__" is argument 1.
  std::snprintf(text, sizeof text, "Could not match argument %i to expected type: struct %s.", index, iid.GetName());
  return RaiseTypeError(text);
}

PyObject* ToScript(const CallStatus& status) {
  if (!status.IsError()) Py_RETURN_NONE;
  PyErr_SetString(ExceptionOfKind(status.kind), status.message);
  return nullptr;
}

PyObject* ToScript(const ErrorReport& report) {
  if (!report.IsError()) Py_RETURN_NONE;
  // When the type cannot be made, the error from making it stays set, so returning nullptr still
  // holds.
  if (PyObject* type = VideoPlayerErrorType()) PyErr_SetString(type, report.Text());
  return nullptr;
}

PyObject* ToScript(const VideoInfoResult& result) {
  if (result.error.IsError()) return ToScript(result.error);
  ScriptRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Key order: the entries sorted by name.
  if (!SetItem(dict.get(), "hasAlpha", result.info.hasAlpha) || !SetItem(dict.get(), "height", result.info.height) ||
      !SetItem(dict.get(), "width", result.info.width))
    return nullptr;
  // Giving up ownership keeps the dict alive past this scope; on the early returns ScriptRef drops
  // the partly filled one.
  return dict.release();
}

PyObject* ToScript(const PlayerStatistics& statistics) {
  ScriptRef dict(PyDict_New());
  if (!dict) return nullptr;
  const PlaybackCounts& playback = statistics.playback;
  // Brings the unsigned counters to the signed type they share with the offsets, which are
  // negative when a picture is written after its due time: timestamp 40 ms at clock 45 ms gives -5
  // ms.
  auto count = [](uint64_t value) { return static_cast<int64_t>(value); };
  const std::pair<const char*, int64_t> items[] = {
      {"pictures_decoded", count(playback.video.decoded)},
      {"pictures_shown", count(statistics.picturesShown)},
      {"pictures_dropped_late", count(playback.video.droppedLate)},
      {"pictures_dropped_overtaken", count(playback.overtaken)},
      {"decode_failures", count(playback.video.failed)},
      {"alpha_decode_failures", count(playback.video.failedAlpha)},
      {"buffering_episodes", count(playback.bufferingEpisodes)},
      {"buffering_time", count(playback.bufferingNs)},
      {"audio_frames_played", count(playback.audio.framesPlayed)},
      {"audio_ran_dry", count(playback.audio.ranDry)},
      {"frame_interval", count(playback.frameIntervalNs)},
      {"av_offset", statistics.avOffsetNs},
      {"av_offset_mean", statistics.avOffsetMeanNs},
      {"av_offset_worst", statistics.avOffsetWorstNs},
  };
  for (const auto& [key, value] : items) {
    if (!SetItem(dict.get(), key, value)) return nullptr;
  }
  return dict.release();
}

}  // namespace script
