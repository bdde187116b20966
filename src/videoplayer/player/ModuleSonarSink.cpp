// The script class SonarSink: "__init__" with the engine's two functions and
// a channel, the "volume" property, and the IAudioSinkExposed face that a
// player takes.
#include "player/ModuleClasses.h"

#include "audio/SonarSink.h"
#include "player/ScriptBinding.h"

namespace {

using script::Scalar;

PyObject* Init(PyObject* self, PyObject* args) {
  // The two audio functions arrive as plain 64-bit integers and the channel as a signed 32-bit
  // one. None of the converters is Optional, so a call with two or four arguments ends in a
  // TypeError before the sink's Init runs.
  return script::Method<&SonarSink::Init, Scalar<uint64_t>, Scalar<uint64_t>, Scalar<int32_t>>(self, args);
}

PyMethodDef g_methods[] = {
    {"__init__", &Init, METH_VARARGS,
     "Creates an audio sink for sonar.\n:param audio_function: The magic thing you get from sonar.GetDirectSoundPtr()\n"
     ":param audio_position_function: The magic thing you get from sonar.GetStreamPositionPtr()\n"
     ":param channel: Audio channel index"},
    {nullptr, nullptr, 0, nullptr},
};

const Qu::PropertyDescriptor* Properties() {
  // Volume has no getter or setter; the host reaches the float in place through its offset and
  // size. The empty descriptor ends the list.
  static const Qu::PropertyDescriptor properties[] = {
      Qu::PropertyDescriptor{"volume", Qu::PropertyType_Float, SonarSink::VolumePosition(), sizeof(float), nullptr,
                             "Audio volume (from 0 to 1)", Qu::PropertyAccess_ReadWrite, 0, nullptr, nullptr},
      Qu::PropertyDescriptor{},
  };
  return properties;
}

const Qu::SignatureMap& Signatures() {
  static const Qu::SignatureMap signatures = [] {
    Qu::SignatureMap map("SonarSink::signatures");
    // Three declared arguments and none optional, in step with the three converters of Init above;
    // a change to one needs the other.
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

const Qu::ClassRegistration& SonarSinkRegistration() {
  // The template argument is this function's own address, which sets this class's instantiation
  // apart from those of the module's other classes.
  return ModuleClassRegistration<&SonarSinkRegistration>("SonarSink", Interfaces(), Properties(), g_methods,
                                                          Signatures());
}

bool CreateSonarSink(const Qu::IID& iid, void** out) {
  return CreateModuleObject<SonarSink, &SonarSinkRegistration>(iid, out);
}
