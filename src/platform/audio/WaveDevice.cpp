// Which device plays: the layer's setting, the environment, and the log of
// the choice.
#include "platform/audio/WaveDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/audio/AlsaWaveDevice.h"
#include "platform/audio/SoftwareWaveDevice.h"
#include "platform/audio/WaveCapture.h"
#include "platform/audio/WaveLog.h"

namespace wave {
namespace {

struct Setting {
  std::mutex mutex;
  // Guarded by mutex:
  bool hostSet = false;
  bool environmentRead = false;
  WaveDeviceChoice choice = WaveDeviceChoice::Auto;
  // Auto tries to open ALSA's default device until it fails to open once: a
  // machine without one does not pay for the attempt at every seek. Empty,
  // or why it did not open.
  std::string alsaMissing;
  std::set<std::string> logged;
  // Why the last OpenWaveDevice opened none; empty once one opened.
  std::string lastFailure;
};

Setting& TheSetting() {
  static Setting* setting = new Setting();  // never destroyed: devices open during exit
  return *setting;
}

// Reads VP_AUDIO_DEVICE once. Setting's mutex held.
void ReadEnvironment(Setting& setting, std::string* complaint) {
  if (setting.hostSet || setting.environmentRead) return;
  setting.environmentRead = true;
  const char* value = std::getenv("VP_AUDIO_DEVICE");
  if (!value || !*value || !std::strcmp(value, "auto")) return;
  if (!std::strcmp(value, "alsa"))
    setting.choice = WaveDeviceChoice::Alsa;
  else if (!std::strcmp(value, "software"))
    setting.choice = WaveDeviceChoice::Software;
  else
    *complaint = std::string("audio output: VP_AUDIO_DEVICE=") + value + " is not auto, alsa or software; auto it is";
}

// Notes the outcome of an open for LastWaveDeviceFailure; empty: it opened.
void NoteOpen(const std::string& failure) {
  Setting& setting = TheSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.lastFailure = failure;
}

}  // namespace

KivLogChannel_t* AudioLogChannel() {
  static KivLogChannel_t channel{1, "platform", "Audio", 0, 0};
  return &channel;
}

void LogOnce(const std::string& line) {
  Setting& setting = TheSetting();
  {
    std::lock_guard<std::mutex> lock(setting.mutex);
    if (!setting.logged.insert(line).second) return;
  }
  KIV::LogFuncChannel(AudioLogChannel(), KIV::LogType_Info, 0, "%s", line.c_str());
}

void ForgetLoggedLines() {
  Setting& setting = TheSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.logged.clear();
}

}  // namespace wave

std::string LastWaveDeviceFailure() {
  wave::Setting& setting = wave::TheSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  return setting.lastFailure;
}

void SetWaveDeviceChoice(WaveDeviceChoice choice) {
  wave::Setting& setting = wave::TheSetting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.hostSet = true;
  setting.choice = choice;
  // A new setting is worth hearing about again, and may find a device that
  // was missing before.
  setting.alsaMissing.clear();
  setting.logged.clear();
  setting.lastFailure.clear();
}

WaveDeviceChoice GetWaveDeviceChoice() {
  wave::Setting& setting = wave::TheSetting();
  std::string complaint;
  WaveDeviceChoice choice;
  {
    std::lock_guard<std::mutex> lock(setting.mutex);
    wave::ReadEnvironment(setting, &complaint);
    choice = setting.choice;
  }
  if (!complaint.empty()) wave::LogOnce(complaint);
  return choice;
}

KivPtr<IWaveDevice> OpenWaveDevice(const WaveFormat& format, std::function<void()> onBufferDone) {
  wave::StartCaptureFromEnvironment();
  const WaveDeviceChoice choice = GetWaveDeviceChoice();
  wave::Setting& setting = wave::TheSetting();
  char what[96];
  std::snprintf(what, sizeof what, "%u channels at %u Hz", format.channels, format.sampleRate);

  std::string why;  // why ALSA does not play
  if (choice != WaveDeviceChoice::Software) {
    {
      std::lock_guard<std::mutex> lock(setting.mutex);
      if (choice == WaveDeviceChoice::Auto) why = setting.alsaMissing;
    }
    if (why.empty()) {
      wave::AlsaOpenFailure failure = wave::AlsaOpenFailure::None;
      std::string reason;
      KivPtr<IWaveDevice> device = wave::OpenAlsaWaveDevice(format, onBufferDone, "default", &failure, &reason);
      if (device) {
        wave::LogOnce("audio output: ALSA default device");
        wave::NoteOpen("");
        return device;
      }
      if (failure == wave::AlsaOpenFailure::NoDevice) {
        why = "the ALSA default device does not open (" + reason + ")";
        std::lock_guard<std::mutex> lock(setting.mutex);
        setting.alsaMissing = why;
      } else {
        why = "the ALSA default device does not play " + std::string(what) + " (" + reason + ")";
      }
    }
    if (choice == WaveDeviceChoice::Alsa) {
      wave::LogOnce("audio output: no device, as " + why);
      wave::NoteOpen("no device, as " + why);
      return nullptr;
    }
  }

  KivPtr<IWaveDevice> device = wave::OpenSoftwareWaveDevice(format, std::move(onBufferDone));
  if (!device) {
    wave::LogOnce("audio output: no device plays " + std::string(what));
    wave::NoteOpen("no device plays " + std::string(what));
    return nullptr;
  }
  wave::NoteOpen("");
  if (choice == WaveDeviceChoice::Software)
    wave::LogOnce("audio output: software device (chosen)");
  else
    wave::LogOnce("audio output: software device, as " + why);
  return device;
}
