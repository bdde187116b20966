// The channel order the audio decoders hand on, seen on real files: each
// fixture carries a tone of its own on every channel, and each channel of
// the decoded frames must carry the tone of the speaker the frames' order
// (WAVE's) puts there. The expectation is written out by speaker name, from
// what each file was made with, not from the decoders' table: a wrong row
// there cannot make its own reference.
//
// The files' codec order is Vorbis's (Vorbis I, section 4.3.9), which Opus
// mapping family 1 shares; ffmpeg's encoders wrote them from its own layouts,
// and ffmpeg's libvorbis decode of vorbis-7.1.webm, which passes libvorbis's
// channels on as they are, has the tones in that order (FL C FR SL SR RL RR
// LFE: 300 700 500 1700 1900 1100 1300 90 Hz).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DecodedAudio.h"
#include "TestUtil.h"

namespace {

using namespace vptest;

// The tone each speaker had when the fixtures were made (make-fixtures).
struct Speaker {
  const char* name;
  double hz;
};
constexpr Speaker FL{"FL", 300}, FR{"FR", 500}, FC{"FC", 700}, LFE{"LFE", 90}, BL{"BL", 1100}, BR{"BR", 1300},
    SL{"SL", 1700}, SR{"SR", 1900};

struct OrderCase {
  const char* file;
  std::vector<Speaker> waveOrder;  // the decoded frames' channels, in turn
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.file; }

// Goertzel power of `hz` in channel `channel` of interleaved 48 kHz samples.
double Power(const std::vector<int16_t>& samples, uint32_t channels, uint32_t channel, double hz) {
  const double w = 2 * M_PI * hz / 48000;
  double s1 = 0, s2 = 0;
  for (size_t i = channel; i < samples.size(); i += channels) {
    const double s0 = samples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

class ChannelOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ChannelOrder, EachChannelCarriesItsSpeakersTone) {
  const OrderCase& c = GetParam();
  const DecodedAudio decoded = DecodeAudioFile(FixturePath(c.file));
  ASSERT_EQ(decoded.decoderError, 0);
  ASSERT_TRUE(decoded.ended);
  const uint32_t channels = static_cast<uint32_t>(c.waveOrder.size());
  ASSERT_EQ(decoded.channels, channels);
  ASSERT_EQ(decoded.sampleRate, 48000u);
  ASSERT_GT(decoded.samples.size(), size_t(channels) * 12000);
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const Speaker& expected = c.waveOrder[ch];
    SCOPED_TRACE(testing::Message() << "channel " << ch << " (" << expected.name << ", " << expected.hz << " Hz)");
    const double own = Power(decoded.samples, channels, ch, expected.hz);
    for (const Speaker& other : c.waveOrder) {
      if (other.hz == expected.hz) continue;
      // The other tones leak only through the codec's noise, far below.
      EXPECT_GT(own, 100 * Power(decoded.samples, channels, ch, other.hz)) << "the tone of " << other.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ChannelOrder,
                         testing::Values(OrderCase{"vorbis-5.1.webm", {FL, FR, FC, LFE, BL, BR}},
                                         OrderCase{"vorbis-7.1.webm", {FL, FR, FC, LFE, BL, BR, SL, SR}},
                                         OrderCase{"opus-7.1.webm", {FL, FR, FC, LFE, BL, BR, SL, SR}}),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.rfind('.'));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
