// The "volume" and "mute" properties both sink classes register: one text
// and one range rule (SinkVolume) for the two, so a value one sink refuses
// the other refuses too.
#pragma once

#include "player/ModuleClasses.h"
#include "player/ScriptBinding.h"

template <class Sink>
Qu::PropertyDescriptor SinkVolumeProperty() {
  return Qu::PropertyDescriptor{"volume", Qu::PropertyType_Float, 0, 0, nullptr,
                                "Audio volume (from 0 to 1; anything else raises ValueError)",
                                Qu::PropertyAccess_ReadWrite, 0, &script::Getter<&Sink::GetVolume>,
                                &script::VolumeSetter<&Sink::SetVolume>};
}

template <class Sink>
Qu::PropertyDescriptor SinkMuteProperty() {
  return Qu::PropertyDescriptor{"mute", Qu::PropertyType_Bool, 0, 0, nullptr,
                                "True silences the sink; the volume is kept for when it is set back to False",
                                Qu::PropertyAccess_ReadWrite, 0, &script::Getter<&Sink::IsMuted>,
                                &script::BoolSetter<&Sink::SetMuted>};
}
