// The script class WaveOutAudioSink: no methods and no signatures, the
// "volume" and "mute" properties; script creates it without arguments and
// hands it to a player, which sees only its IAudioSinkExposed face.
#include "player/ModuleClasses.h"

#include "audio/WaveOutAudioSink.h"
#include "player/ModuleSinkVolume.h"

namespace {

PyMethodDef g_noMethods[] = {{nullptr, nullptr, 0, nullptr}};

const Qu::PropertyDescriptor* Properties() {
  static const Qu::PropertyDescriptor properties[] = {
      SinkVolumeProperty<WaveOutAudioSink>(),
      SinkMuteProperty<WaveOutAudioSink>(),
      Qu::PropertyDescriptor{},
  };
  return properties;
}

const Qu::SignatureMap& Signatures() {
  static const Qu::SignatureMap signatures("WaveOutAudioSink::signatures");
  return signatures;
}

const Qu::InterfaceEntry* Interfaces() {
  // IAudioSinkExposed is the first base: every face sits at offset 0.
  static const Qu::InterfaceEntry interfaces[] = {
      {&Qu::kRootIID, 0},          {&WaveOutAudioSink::kIID, 0}, {&Qu::kRootIID, 0},
      {&IAudioSinkExposed::kIID, 0}, {&WaveOutAudioSink::kIID, 0}, {nullptr, 0},
  };
  return interfaces;
}

}  // namespace

const Qu::ClassRegistration& WaveOutAudioSinkRegistration() {
  return ModuleClassRegistration<&WaveOutAudioSinkRegistration>("WaveOutAudioSink", Interfaces(), Properties(),
                                                                 g_noMethods, Signatures());
}

bool CreateWaveOutAudioSink(const Qu::IID& iid, void** out) {
  return CreateModuleObject<WaveOutAudioSink, &WaveOutAudioSinkRegistration>(iid, out);
}
