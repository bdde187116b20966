/*
 * Checks which device OpenWaveDevice gives for a choice and what it logs about it. The choice
 * stays set from one open to the next, so each test sets its own and then clears the log before
 * opening, which leaves only the lines of its own opens to check.
 */
#include "platform/audio/WaveDevice.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/audio/AlsaWaveDevice.h"
#include "quill/HostTestFace.h"

namespace {

std::vector<std::string> AudioLog() {
  std::vector<std::string> lines;
  for (const quill::LogLine& line : quill::host::LogLines())
    if (line.facility == "platform" && line.channel == "Audio") lines.push_back(line.text);
  return lines;
}

// The device is closed again as the return statement ends, so the probe does not hold it while the
// cases open theirs.
bool DefaultAlsaDeviceOpens() {
  wave::AlsaOpenFailure failure;
  std::string reason;
  return wave::OpenAlsaWaveDevice({2, 48000}, nullptr, "default", &failure, &reason) != nullptr;
}

}  // namespace

TEST(WaveDeviceChoice, TheChoiceIsLoggedOnceWithTheReasonOfAFallback) {
  const bool alsa = DefaultAlsaDeviceOpens();
  struct Case {
    WaveDeviceChoice choice;
    const char* device;  // null: none opens
    const char* line;    // the start of the one line logged
  };
  // The ALSA rows follow the probe: where the default device does not open, Auto falls back to
  // software but Alsa gives no device.
  const Case cases[] = {
      {WaveDeviceChoice::Software, "software", "audio output: software device (chosen)"},
      alsa ? Case{WaveDeviceChoice::Auto, "alsa", "audio output: ALSA default device"}
           : Case{WaveDeviceChoice::Auto, "software",
                  "audio output: software device, as the ALSA default device does not open (open: "},
      alsa ? Case{WaveDeviceChoice::Alsa, "alsa", "audio output: ALSA default device"}
           : Case{WaveDeviceChoice::Alsa, nullptr, "audio output: no device, as the ALSA default device does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SetWaveDeviceChoice(c.choice);
    EXPECT_EQ(GetWaveDeviceChoice(), c.choice);
    quill::host::ClearLog();
    // Three opens under one choice must add up to one line, even when each of them fails.
    for (int i = 0; i < 3; ++i) {
      KivPtr<IWaveDevice> device = OpenWaveDevice({2, 48000}, nullptr);
      ASSERT_EQ(device != nullptr, c.device != nullptr);
      if (device) { EXPECT_STREQ(device->GetName(), c.device); }
    }
    const std::vector<std::string> lines = AudioLog();
    ASSERT_EQ(lines.size(), 1u);
    // Compares only the start of the line, since the reason after "(open: " depends on the
    // machine.
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

TEST(WaveDeviceChoice, AFormatNoDevicePlaysOpensNone) {
  SetWaveDeviceChoice(WaveDeviceChoice::Auto);
  quill::host::ClearLog();
  EXPECT_FALSE(OpenWaveDevice({9, 48000}, nullptr));
  const std::vector<std::string> lines = AudioLog();
  ASSERT_FALSE(lines.empty());
  // Looks at the last line only, so lines logged earlier in the attempt do not matter. The
  // software device takes at most 8 channels, so it cannot step in for 9.
  EXPECT_EQ(lines.back(), "audio output: no device plays 9 channels at 48000 Hz");
}
