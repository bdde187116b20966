// The script class VideoPlayer: its bindings, method, property and
// interface tables, signatures, type object and registration.
#include <cstdio>

#include "player/ModuleClasses.h"
#include "player/ScriptBinding.h"
#include "player/VideoPlayer.h"

namespace {

using script::InterfaceOrNone;
using script::Optional;
using script::Scalar;
using script::ScalarOrNone;

// ------------------------------------------------------------------ bindings

PyObject* Init(PyObject* self, PyObject* args) {
  // Template arguments follow the script's argument order, and each Optional carries the value
  // used when its argument is left out. A call with just a stream therefore runs Init with a null
  // sink, audio track 0 and looped false. The stream has no default but may be None. The three
  // Optional entries must agree with the 4 and 3 given for "__init__" in Signatures().
  return script::Method<&VideoPlayer::Init, InterfaceOrNone<IQuillStream>,
                        Optional<InterfaceOrNone<IAudioSinkExposed>, nullptr>, Optional<Scalar<uint32_t>, 0u>,
                        Optional<Scalar<bool>, false>>(self, args);
}

// Each row binds a script name to a member function through script::Method, whose further template
// arguments name the converters for the script arguments. Every name here also has an entry in
// Signatures(), so add, rename or retype a method in both places. METH_VARARGS hands the arguments
// over as one tuple. The row with the null name ends the table, and rows placed after it would not
// be seen.
PyMethodDef g_methods[] = {
    {"__init__", &Init, METH_VARARGS,
     "Initializes video player.\n\n:param stream: opened input stream to the video (needs to be a quill stream)\n"
     ":param audio_sink: audio sink object (no audio output if omitted)\n"
     ":param audio_stream: audio track index (0 if omitted)\n"
     ":param looped: if the playback is looped (False by default)\n"},
    {"pause", &script::Method<&VideoPlayer::Pause>, METH_VARARGS, "Pauses playback"},
    {"resume", &script::Method<&VideoPlayer::Resume>, METH_VARARGS, "Resumes playback after pausing"},
    {"seek", &script::Method<&VideoPlayer::Seek, Scalar<uint64_t>>, METH_VARARGS,
     "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds"},
    {"get_video_info", &script::Method<&VideoPlayer::GetVideoInfo>, METH_VARARGS, ""},
    {"validate", &script::Method<&VideoPlayer::Validate>, METH_VARARGS,
     "Raises exception if any errors have occured during playback"},
    {"clear_textures", &script::Method<&VideoPlayer::ClearTextures>, METH_VARARGS, "Clears channel textures to black"},
    {"get_tracks", &script::Method<&VideoPlayer::GetTracks>, METH_VARARGS,
     "Returns the file's tracks once the metadata is parsed, in file order, as a list of dicts:\n"
     "kind ('video', 'audio', 'text' or 'other'), index (among the tracks of its kind), number (the file's\n"
     "track number), codec (its codec ID), language (LanguageBCP47, else Language), name, playing,\n"
     "and for audio channels and rate"},
    {"select_audio_track", &script::Method<&VideoPlayer::SelectAudioTrack, Scalar<uint32_t>>, METH_VARARGS,
     "Switches the sound to another audio track while playing, without a seek\n"
     ":param index: audio track index, as get_tracks() counts them and __init__'s audio_stream"},
    {"get_statistics", &script::Method<&VideoPlayer::GetStatistics>, METH_VARARGS,
     "Returns playback counters since initialization as a dict:\n"
     "pictures_decoded, pictures_shown (written into the texture), pictures_dropped_late (by the decoder),\n"
     "pictures_dropped_overtaken (a newer picture was due), decode_failures, alpha_decode_failures,\n"
     "buffering_episodes, buffering_time (ns), audio_frames_played, audio_ran_dry,\n"
     "frame_interval (ns, the measured host frame interval; 0 until known),\n"
     "av_offset, av_offset_mean, av_offset_worst (ns, picture timestamp minus the media time of the sound heard\n"
     "when it was written; pictures written while no sound is heard are not counted, 0 if none was)"},
    {"replay", &script::Method<&VideoPlayer::Replay>, METH_VARARGS,
     "Plays the video again from its start, also once it is DONE, without a new __init__;\n"
     "a looped video starts again at its first pass (loop_count 0)"},
    {"select_text_track", &script::Method<&VideoPlayer::SelectTextTrack, ScalarOrNone<uint32_t>>, METH_VARARGS,
     "Chooses the text track whose cues caption and on_caption give\n"
     ":param track: index among the file's text tracks (0 for the first), or None for no captions"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- properties

const Qu::PropertyDescriptor* Properties() {
  using Qu::PropertyDescriptor;
  constexpr int32_t kReadOnly = Qu::PropertyAccess_ReadOnly;
  constexpr int32_t kReadWrite = Qu::PropertyAccess_ReadWrite;
  // Describes a property that is backed directly by a field of the player: it gives the field's
  // position and size and leaves both function pointers null. No code of the player runs through
  // this descriptor when a script reads or assigns the property, so the declared type has to fit
  // the field itself.
  auto member = [](const char* name, int32_t type, VideoPlayerMember field, const Qu::IID* iid, const char* doc,
                   int32_t access) {
    return PropertyDescriptor{name,   type, VideoPlayer::MemberPosition(field), VideoPlayer::MemberSize(field), iid,
                              doc,    access, 0, nullptr, nullptr};
  };
  // Describes a property that is served by functions: position and size are 0 because there is no
  // field to point at. A read-only property passes a null setter, and its access value has to say
  // the same. Of the accessors below only bgra_texture has a setter, so that assigning a texture
  // goes through SetOutputTexture.
  auto accessor = [](const char* name, int32_t type, const Qu::IID* iid, const char* doc, int32_t access,
                     Qu::PropertyGetter getter, Qu::PropertySetter setter) {
    return PropertyDescriptor{name, type, 0, 0, iid, doc, access, 0, getter, setter};
  };
  // Built on the first call and kept for the module's life, because the registration holds a
  // pointer into it. The interface properties, bgra_texture and audio_sink, also name the
  // interface they carry; the others pass null there. The callbacks are plain read-write fields,
  // while audio_sink is a read-only one, so a script sets the sink through "__init__". The empty
  // descriptor at the end marks where the table stops.
  static const PropertyDescriptor properties[] = {
      accessor("state", Qu::PropertyType_Int32, nullptr,
               "Current state of the player (read only). Member of State enum", kReadOnly,
               &script::Getter<&VideoPlayer::GetState>, nullptr),
      accessor("is_paused", Qu::PropertyType_Bool, nullptr, "Is the playback paused (read only)", kReadOnly,
               &script::Getter<&VideoPlayer::IsPaused>, nullptr),
      accessor("bgra_texture", Qu::PropertyType_Interface, &IPrismTextureRes::kIID,
               "BGRA8 output texture. Needs to be a valid prism.PrismTextureRes texture\nwith the size matching "
               "video size",
               kReadWrite, &script::Getter<&VideoPlayer::GetOutputTexture>,
               &script::InterfaceSetter<&VideoPlayer::SetOutputTexture, IPrismTextureRes, 2>),
      accessor("media_time", Qu::PropertyType_UInt64, nullptr, "Media playback time in nanoseconds", kReadOnly,
               &script::Getter<&VideoPlayer::GetMediaTime>, nullptr),
      accessor("duration", Qu::PropertyType_UInt64, nullptr, "Total media duration in nanoseconds", kReadOnly,
               &script::Getter<&VideoPlayer::GetDuration>, nullptr),
      accessor("downloaded_media_time", Qu::PropertyType_UInt64, nullptr,
               "Media time downloaded from input stream in nanoseconds", kReadOnly,
               &script::Getter<&VideoPlayer::GetDownloadedMediaTime>, nullptr),
      member("audio_sink", Qu::PropertyType_Interface, VideoPlayerMember::AudioSink, &IAudioSinkExposed::kIID,
             "Audio sink object", kReadOnly),
      member("on_state_change", Qu::PropertyType_Callback, VideoPlayerMember::OnStateChange, nullptr,
             "Callback function that is called whenever video player state changes.\nThe function is called with "
             "single parameter which is the player instance",
             kReadWrite),
      member("on_error", Qu::PropertyType_Callback, VideoPlayerMember::OnError, nullptr,
             "Callback function that is called whenever error occurs during asyncronous playback.\nThe function is "
             "called with single parameter which is the player instance",
             kReadWrite),
      member("on_create_textures", Qu::PropertyType_Callback, VideoPlayerMember::OnCreateTextures, nullptr,
             "Callback function that is called when video player needs to change output texture sizes.\nThe "
             "function is called with arguments player_instance, (y_width, y_height), (uv_width, uv_height)",
             kReadWrite),
      accessor("loop_count", Qu::PropertyType_UInt64, nullptr,
               "Passes of a looped video played to their end (read only); 0 in the first pass.\n"
               "media_time of a looped video is the time within the pass being played",
               kReadOnly, &script::Getter<&VideoPlayer::GetLoopCount>, nullptr),
      member("on_loop", Qu::PropertyType_Callback, VideoPlayerMember::OnLoop, nullptr,
             "Callback function that is called once each time a looped video starts a new pass.\nThe function is "
             "called with single parameter which is the player instance",
             kReadWrite),
      accessor("caption", Qu::PropertyType_String, nullptr,
               "Text of the current cues of the chosen text track as the file has it, empty between cues (read "
               "only)",
               kReadOnly, &script::Getter<&VideoPlayer::GetCaption>, nullptr),
      accessor("text_track", Qu::PropertyType_Int32, nullptr,
               "Index of the chosen text track, or None for no captions (read only)", kReadOnly,
               &script::Getter<&VideoPlayer::GetTextTrack>, nullptr),
      member("on_caption", Qu::PropertyType_Callback, VideoPlayerMember::OnCaption, nullptr,
             "Callback function that is called when a cue of the chosen text track falls due.\nThe function is "
             "called with arguments player_instance, text, start, end (ns, times in the file)",
             kReadWrite),
      PropertyDescriptor{},
  };
  return properties;
}

// ---------------------------------------------------------------- signatures

// "<interface>| None": an object offering the interface, or None.
const char* InterfaceOrNoneName(const Qu::IID& iid, char (&storage)[64]) {
  // The parameter is a reference to an array, so sizeof gives 64 and not the size of a pointer.
  // The suffix takes 6 characters and the terminator 1, which leaves 57 for the interface name; a
  // longer name is cut short but the text stays terminated. The returned pointer is the caller's
  // storage, valid only as long as that is.
  std::snprintf(storage, sizeof storage, "%s| None", iid.GetName());
  return storage;
}

const Qu::SignatureMap& Signatures() {
  // The lambda runs once, on the first call, and later calls return the same map. The registration
  // keeps the map's address, so it has to be a static and not a temporary.
  static const Qu::SignatureMap signatures = [] {
    // Each interface name has a buffer of its own, since with a shared one the second call would
    // overwrite the first text before the entry is built. They are static so that the texts
    // outlive the lambda.
    static char streamName[64];
    static char sinkName[64];
    Qu::SignatureMap map("VideoPlayer::signatures");
    // The 4 counts the arguments and the 3 says how many of them, from the end, may be left out:
    // sink, track index and looped flag. Only the stream must be given.
    map["__init__"] = {"None",
                       {InterfaceOrNoneName(IQuillStream::kIID, streamName),
                        InterfaceOrNoneName(IAudioSinkExposed::kIID, sinkName), "int", "bool"},
                       4,
                       3};
    map["pause"] = {"None", {}, 0, 0};
    map["resume"] = {"None", {}, 0, 0};
    // Type names follow the converters in g_methods: the 64-bit seek time is a "long" here, while
    // the 32-bit track indexes further down are "int".
    map["seek"] = {"None", {"long"}, 1, 0};
    map["get_video_info"] = {"dict[basestring, int]", {}, 0, 0};
    map["validate"] = {"None", {}, 0, 0};
    map["clear_textures"] = {"None", {}, 0, 0};
    map["get_statistics"] = {"dict[basestring, int]", {}, 0, 0};
    map["replay"] = {"None", {}, 0, 0};
    map["get_tracks"] = {"list[dict]", {}, 0, 0};
    map["select_audio_track"] = {"None", {"int"}, 1, 0};
    // The argument is required even though it may be None: the 0 says nothing can be left out, so
    // a script turns captions off by passing None explicitly.
    map["select_text_track"] = {"None", {"int| None"}, 1, 0};
    return map;
  }();
  return signatures;
}

// ---------------------------------------------------------------- interfaces

const Qu::InterfaceEntry* Interfaces() {
  // The class's first base is its IRoot path, so every face sits at offset
  // 0. The declared interfaces follow the two leading entries.
  static const Qu::InterfaceEntry interfaces[] = {
      {&Qu::kRootIID, 0}, {&VideoPlayer::kIID, 0}, {&Qu::kRootIID, 0}, {&VideoPlayer::kIID, 0}, {nullptr, 0},
  };
  // The table carries no length; the entry with the null interface ends it. Its offsets of 0 hold
  // only while the first base stays the IRoot path, so a change to the order of VideoPlayer's
  // bases has to be matched here.
  return interfaces;
}

}  // namespace

// Passing the function itself as the template argument selects a separate instantiation, and with
// it a separate static type object, for this class. The tables are read into the registration on
// the first call only; later calls pass the same pointers and they are ignored.
const Qu::ClassRegistration& VideoPlayerRegistration() {
  return ModuleClassRegistration<&VideoPlayerRegistration>("VideoPlayer", Interfaces(), Properties(), g_methods,
                                                            Signatures());
}

// A std::exception thrown while the player is being constructed ends in CreateModuleObject, which
// sets *out to null and returns false, so the host sees a failed creation and no exception crosses
// into the interpreter.
bool CreateVideoPlayer(const Qu::IID& iid, void** out) {
  return CreateModuleObject<VideoPlayer, &VideoPlayerRegistration>(iid, out);
}
