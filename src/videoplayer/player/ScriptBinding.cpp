/*
 * Turns results from the player into script values or raised exceptions, and refuses wrong
 * argument counts and interface types with TypeError. A result that carries an error is tested for
 * it first; only then is a dict or list built from it. ScriptRef owns each new reference on the
 * way, so an early return frees a half-built container. SetItem picks the script type by the C++
 * type of the value, so changing a field's type changes what script sees.
 */
#include "player/ScriptBinding.h"

#include <cstdio>
#include <cstring>

PyObject* VideoPlayerErrorType() {
  static PyObject* type = nullptr;  // kept for the process
  if (!type) {
    // The part before the last dot becomes the exception's module. Python 2 declares this
    // parameter as a plain char*, which is why the literal is cast.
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
    // kValueError has no case of its own and arrives here too.
    default: return QuillGetExceptionQuillStdValueError();
  }
}

// Stores `value` under `key` in `dict`; the dict keeps the only references.
bool SetItem(PyObject* dict, const char* key, int32_t value) {
  ScriptRef name(PyString_FromStringAndSize(key, static_cast<Py_ssize_t>(std::strlen(key))));
  ScriptRef number(PyInt_FromLong(value));
  // PyDict_SetItem takes references of its own instead of stealing these, so both ScriptRefs may
  // drop theirs on return.
  return name && number && PyDict_SetItem(dict, name.get(), number.get()) == 0;
}

bool SetItem(PyObject* dict, const char* key, int64_t value) {
  // Py_ssize_t keeps all 64 bits on a 64-bit build even where long has 32, as on Windows; a
  // nanosecond value outgrows 32 signed bits after about 2.1 seconds.
  ScriptRef number(PyInt_FromSsize_t(static_cast<Py_ssize_t>(value)));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

bool SetItem(PyObject* dict, const char* key, double value) {
  ScriptRef number(PyFloat_FromDouble(value));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

// Without this overload a bool would be promoted to int32_t, and script would see 0 or 1 instead
// of False or True.
bool SetItem(PyObject* dict, const char* key, bool value) {
  ScriptRef truth(PyBool_FromLong(value ? 1 : 0));
  return truth && PyDict_SetItemString(dict, key, truth.get()) == 0;
}

// Text from the file: UTF-8 as Matroska writes it, a unicode object; bytes
// that are no UTF-8 are replaced rather than refused.
bool SetItem(PyObject* dict, const char* key, const char* text, size_t length) {
  ScriptRef value(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace"));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Makes a byte string, not unicode, from terminated text that must not be null. Without this
// overload the pointer would convert to bool and be stored as True.
bool SetItem(PyObject* dict, const char* key, const char* text) {
  ScriptRef value(PyString_FromString(text));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

const char* KindName(TrackKind kind) {
  switch (kind) {
    case TrackKind::Video: return "video";
    case TrackKind::Audio: return "audio";
    case TrackKind::Text: return "text";
    case TrackKind::Other: break;
  }
  return "other";
}

// One track's dict; `playing` as the player tells it.
PyObject* TrackDict(const TrackRecord& track, bool playing) {
  ScriptRef dict(PyDict_New());
  if (!dict) return nullptr;
  // The chain stops at the first failed store, leaving that store's exception pending. The index
  // counts within the track's own kind.
  const bool ok = SetItem(dict.get(), "kind", KindName(track.kind)) &&
                  SetItem(dict.get(), "index", static_cast<int64_t>(track.index)) &&
                  SetItem(dict.get(), "number", static_cast<int64_t>(track.number)) &&
                  SetItem(dict.get(), "codec", track.codec.data(), track.codec.size()) &&
                  SetItem(dict.get(), "language", track.language.data(), track.language.size()) &&
                  SetItem(dict.get(), "name", track.name.data(), track.name.size()) &&
                  SetItem(dict.get(), "playing", playing);
  if (!ok) return nullptr;
  // The keys channels and rate exist for audio tracks alone, so script must look at kind before it
  // reads them.
  if (track.kind == TrackKind::Audio && (!SetItem(dict.get(), "channels", static_cast<int64_t>(track.channels)) ||
                                         !SetItem(dict.get(), "rate", static_cast<int64_t>(track.sampleRate))))
    return nullptr;
  return dict.release();
}

}  // namespace

bool CheckArgumentCount(PyObject* args, int declared, int optional) {
  if (!args && declared == 0) return true;
  char text[96];
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // With declared 3 and optional 1, two or three arguments pass, one is refused here and four are
  // refused below.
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
  // A name too long for the buffer is cut. The raised exception holds a copy of the text, so the
  // local buffer may go.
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
  // If the type cannot be made, the error from making it stays set, so nullptr still comes with an
  // exception.
  if (PyObject* type = VideoPlayerErrorType()) PyErr_SetString(type, report.Text());
  return nullptr;
}

PyObject* ToScript(const VideoInfoResult& result) {
  if (result.error.IsError()) return ToScript(result.error);
  ScriptRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Key order: the entries sorted by name.
  const VideoInfo& info = result.info;
  // A frameDuration of 40000000 ns comes with a frameRate of 25. All keys are present even without
  // an audio track; GetVideoInfo then leaves audioCodec, audioChannels and audioRate at their
  // initial values.
  if (!SetItem(dict.get(), "audioChannels", info.audioChannels) || !SetItem(dict.get(), "audioCodec", info.audioCodec) ||
      !SetItem(dict.get(), "audioRate", info.audioRate) || !SetItem(dict.get(), "audioTrack", info.audioTrack) ||
      !SetItem(dict.get(), "frameDuration", info.frameDurationNs) || !SetItem(dict.get(), "frameRate", info.frameRate) ||
      !SetItem(dict.get(), "hasAlpha", info.hasAlpha) || !SetItem(dict.get(), "height", info.height) ||
      !SetItem(dict.get(), "videoCodec", info.videoCodec) || !SetItem(dict.get(), "width", info.width))
    return nullptr;
  return dict.release();
}

PyObject* ToScript(const TracksResult& result) {
  if (result.error.IsError()) return ToScript(result.error);
  ScriptRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const TrackRecord& track : *result.tracks) {
    // Indices restart in each kind, so the kind is tested first: a playingAudio of 1 marks audio
    // track 1 and not text track 1. GetTracks gives -1 when no audio plays, which matches no real
    // index. Of the video tracks only the first can be playing.
    const bool playing = track.kind == TrackKind::Audio   ? static_cast<int32_t>(track.index) == result.playingAudio
                         : track.kind == TrackKind::Video ? result.playingVideo && track.index == 0
                         : track.kind == TrackKind::Text  ? static_cast<int32_t>(track.index) == result.playingText
                                                          : false;
    ScriptRef dict(TrackDict(track, playing));
    if (!dict || PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* ToScript(const TrackChoiceResult& result) {
  if (result.error.IsError()) return ToScript(result.error);
  return ToScript(result.status);
}

PyObject* ToScript(const PlayerStatistics& statistics) {
  ScriptRef dict(PyDict_New());
  if (!dict) return nullptr;
  const PlaybackCounts& playback = statistics.playback;
  auto count = [](uint64_t value) { return static_cast<int64_t>(value); };
  // An offset is the picture's time minus that of the sound heard: 2000000000 - 1980000000 =
  // 20000000 ns, a picture 20 ms ahead. The worst is the largest by size and keeps its sign.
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
