// The script class SonarSink: "__init__" with the engine's two functions and
// a channel, the "volume" and "mute" properties, and the IAudioSinkExposed face that a
// player takes.
#include "player/ModuleClasses.h"

#include "audio/SonarSink.h"
#include "player/ModuleSinkVolume.h"
#include "player/ScriptBinding.h"

namespace {

using script::Scalar;

// Script arguments are converted in this order: two unsigned 64-bit function values, then a signed
// 32-bit channel. The "__init__" entry in Signatures() lists the same three, so a change here
// needs one there.
PyObject* Init(PyObject* self, PyObject* args) {
  return script::Method<&SonarSink::Init, Scalar<uint64_t>, Scalar<uint64_t>, Scalar<int32_t>>(self, args);
}

PyMethodDef g_methods[] = {
    {"__init__", &Init, METH_VARARGS,
     "Creates an audio sink for sonar.\n:param audio_function: The magic thing you get from sonar.GetDirectSoundPtr()\n"
     ":param audio_position_function: The magic thing you get from sonar.GetStreamPositionPtr()\n"
     ":param channel: Audio channel index (0 to 3)"},
    {nullptr, nullptr, 0, nullptr},
};

const Qu::PropertyDescriptor* Properties() {
  // Built once and kept for the module's life, since the registration stores only a pointer to it.
  // The empty descriptor marks the end, so new properties go before it.
  static const Qu::PropertyDescriptor properties[] = {
      SinkVolumeProperty<SonarSink>(),
      SinkMuteProperty<SonarSink>(),
      Qu::PropertyDescriptor{},
  };
  return properties;
}

const Qu::SignatureMap& Signatures() {
  static const Qu::SignatureMap signatures = [] {
    Qu::SignatureMap map("SonarSink::signatures");
    // Return type, argument types, then the argument count and how many of those may be left out:
    // 3 and 0, so all three are required.
    map["__init__"] = {"None", {"long", "long", "int"}, 3, 0};
    return map;
  }();
  return signatures;
}

const Qu::InterfaceEntry* Interfaces() {
  // IAudioSinkExposed is the first base: every face sits at offset 0.
  static const Qu::InterfaceEntry interfaces[] = {
      {&Qu::kRootIID, 0},          {&SonarSink::kIID, 0}, {&Qu::kRootIID, 0},
      {&IAudioSinkExposed::kIID, 0}, {&SonarSink::kIID, 0}, {nullptr, 0},
  };
  return interfaces;
}

}  // namespace

namespace script {

// Only Accepted yields None. Each refusal becomes a CallStatus and goes through the CallStatus
// overload of ToScript, so this function does not call itself.
PyObject* ToScript(SonarSinkSetup setup) {
  switch (setup) {
    case SonarSinkSetup::Accepted: Py_RETURN_NONE;
    case SonarSinkSetup::ChannelOutOfRange:
      return ToScript(CallStatus::Error(CallStatus::kValueError, "channel must be one of the engine's channels, 0 to 3"));
    case SonarSinkSetup::NullFunction:
      return ToScript(CallStatus::Error(CallStatus::kValueError,
                                        "audio_function and audio_position_function must be sonar's functions, "
                                        "not 0"));
    case SonarSinkSetup::SameFunction:
      return ToScript(CallStatus::Error(CallStatus::kValueError,
                                        "audio_function and audio_position_function are the same function: pass "
                                        "sonar.GetDirectSoundPtr() then sonar.GetStreamPositionPtr()"));
    // A RuntimeError where the other refusals are ValueErrors: the arguments may be fine, but the
    // sink's present use forbids the change.
    case SonarSinkSetup::Held:
      return ToScript(CallStatus::Error(CallStatus::kRuntimeError,
                                        "the SonarSink is in use by a player: destroy the player, or init it "
                                        "again without this sink, before moving the sink"));
  }
  // Reached only by a value that no case handles. With no default label, a compiler can still warn
  // when a new enumerator lacks a case.
  return ToScript(CallStatus::Error(CallStatus::kValueError, "the SonarSink's arguments were refused"));
}

}  // namespace script

// The function passes itself as the template argument, which gives this class its own static type
// object and registration inside ModuleClassRegistration. Later calls return that same object.
const Qu::ClassRegistration& SonarSinkRegistration() {
  return ModuleClassRegistration<&SonarSinkRegistration>("SonarSink", Interfaces(), Properties(), g_methods,
                                                          Signatures());
}

bool CreateSonarSink(const Qu::IID& iid, void** out) {
  return CreateModuleObject<SonarSink, &SonarSinkRegistration>(iid, out);
}
