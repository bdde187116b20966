// The engine's mixer. Driven by the host's frames, as an engine that mixes
// on its main loop: at each frame it tops the device up so that about
// 100 ms is written ahead of what is being heard, in blocks of 10 ms. So
// under the host's manual clock everything it does happens on the thread
// that ticks, and what has been heard depends on the clock alone.
//
// A channel's position counts what the device has played of it: each block
// remembers how many frames it took from each channel (from its start), and
// the device's position tells how far into the blocks in flight it has got.
// Emptying a channel counts what of it is in flight as heard at once.
//
// The device (48 kHz stereo 16-bit, the layer's choice) is opened at the
// first frame at which a channel holds values, and closed at the first frame
// at which no channel holds any and the device has played all it was given,
// or at once after a channel was emptied; the mixer is a per-frame receiver
// only in between.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "KivHost.h"
#include "platform/audio/WaveDevice.h"
#include "quill/QuOS.h"
#include "sonar/SonarEngine.h"
#include "sonar/SonarTestFace.h"

namespace sonar {
namespace {

constexpr uint32_t kBlockFrames = kFrameRate / 100;
constexpr uint32_t kBlockCount = 16;
constexpr uint64_t kLeadFrames = kFrameRate / 10;

struct Channel {
  std::vector<float> ring;  // kChannelRoom values once the channel is first used
  uint32_t read = 0;        // index of the oldest value held
  uint32_t size = 0;        // values held
  uint64_t heard = 0;       // values of the blocks retired (or cut by a close)
};

struct Block {
  WaveBuffer buffer;
  int16_t samples[kBlockFrames * 2];
  uint64_t start = 0;                  // device frame of its first sample
  uint32_t taken[kChannelCount] = {};  // frames taken from each channel
};

class Mixer final : public IQuillEvents {
 public:
  uint32_t Submit(const float* values, uint32_t count, int32_t channel);
  uint32_t Position(int32_t channel);
  void OnQuillEvent(int, void*) override;

  bool DeviceOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device != nullptr;
  }
  uint32_t Queued(int32_t channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return channel >= 0 && channel < kChannelCount ? m_channels[channel].size : 0;
  }

 private:
  // All with m_mutex held.
  bool AnyQueued() const;
  Block& InFlight(uint32_t i) { return m_blocks[(m_first + i) % kBlockCount]; }
  uint64_t HeardOf(const Block& block, int32_t channel, uint64_t position) const;
  void SkipInFlight(int32_t channel);
  void Retire();
  void Close();
  void StopReceiving();
  void Mix(Block& block);

  std::mutex m_mutex;  // guards everything below; taken before the device's lock
  Channel m_channels[kChannelCount];
  Block m_blocks[kBlockCount];
  uint32_t m_first = 0;     // oldest block in flight
  uint32_t m_inFlight = 0;  // blocks written and not yet retired
  KivPtr<IWaveDevice> m_device;
  uint64_t m_written = 0;   // device frames written since it opened
  uint64_t m_lastFailedOpen = 0;  // host time of the last open that failed; 0: none
  bool m_emptied = false;   // a channel was emptied since the last frame
  bool m_receiving = false;
};

Mixer& TheMixer() {
  static Mixer* mixer = new Mixer();  // never destroyed: engines outlive their users
  return *mixer;
}

bool Mixer::AnyQueued() const {
  return std::any_of(std::begin(m_channels), std::end(m_channels), [](const Channel& c) { return c.size > 0; });
}

uint64_t Mixer::HeardOf(const Block& block, int32_t channel, uint64_t position) const {
  const uint64_t into = position > block.start ? position - block.start : 0;
  return 2 * std::min<uint64_t>(block.taken[channel], into);
}

uint32_t Mixer::Submit(const float* values, uint32_t count, int32_t channel) {
  if (channel < 0 || channel >= kChannelCount) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  Channel& c = m_channels[channel];
  if (count == kEmptyChannel) {
    c.read = 0;
    c.size = 0;
    m_emptied = true;
    SkipInFlight(channel);
    return kChannelRoom;
  }
  const uint32_t room = kChannelRoom - c.size;
  if (count == 0) return room;
  if (!values) return 0;
  if (c.ring.empty()) {
    try {
      c.ring.resize(kChannelRoom);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  const uint32_t n = std::min(count & ~1u, room);
  uint32_t at = (c.read + c.size) % kChannelRoom;
  const uint32_t first = std::min(n, kChannelRoom - at);
  std::memcpy(c.ring.data() + at, values, first * sizeof(float));
  std::memcpy(c.ring.data(), values + first, (n - first) * sizeof(float));
  c.size += n;
  if (n && !m_receiving) {
    m_receiving = true;
    QuOS::AddEventReceiver(this, 0);
  }
  return n;
}

uint32_t Mixer::Position(int32_t channel) {
  if (channel < 0 || channel >= kChannelCount) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t heard = m_channels[channel].heard;
  if (m_device) {
    const uint64_t position = m_device->GetPosition();
    for (uint32_t i = 0; i < m_inFlight; ++i) heard += HeardOf(InFlight(i), channel, position);
  }
  return static_cast<uint32_t>(heard);
}

void Mixer::SkipInFlight(int32_t channel) {
  // What of the channel is already mixed into blocks in flight is still
  // heard, but counts as heard now: a feeder that starts its clock from the
  // position after emptying (a seek) must not see it advance over audio
  // from before.
  if (!m_device) return;
  const uint64_t position = m_device->GetPosition();
  Channel& c = m_channels[channel];
  for (uint32_t i = 0; i < m_inFlight; ++i) {
    Block& block = InFlight(i);
    const uint32_t heard = static_cast<uint32_t>(HeardOf(block, channel, position) / 2);
    c.heard += 2 * uint64_t(block.taken[channel] - heard);
    block.taken[channel] = heard;
  }
}

void Mixer::Retire() {
  // Asking the position brings the device's done flags up to the clock, so
  // what is retired does not hang on when its thread last woke.
  m_device->GetPosition();
  while (m_inFlight && (InFlight(0).buffer.flags.load() & kWaveBufferDone)) {
    Block& block = InFlight(0);
    for (int32_t c = 0; c < kChannelCount; ++c) m_channels[c].heard += 2 * uint64_t(block.taken[c]);
    m_device->Unprepare(&block.buffer);
    m_first = (m_first + 1) % kBlockCount;
    --m_inFlight;
  }
}

void Mixer::Close() {
  const uint64_t position = m_device->GetPosition();
  for (uint32_t i = 0; i < m_inFlight; ++i)
    for (int32_t c = 0; c < kChannelCount; ++c) m_channels[c].heard += HeardOf(InFlight(i), c, position);
  m_device->Reset();
  for (uint32_t i = 0; i < m_inFlight; ++i) m_device->Unprepare(&InFlight(i).buffer);
  m_inFlight = 0;
  m_device.reset();
  m_written = 0;
}

void Mixer::StopReceiving() {
  if (!m_receiving) return;
  m_receiving = false;
  QuOS::RemoveEventReceiver(this, 0);
}

void Mixer::Mix(Block& block) {
  float mix[kBlockFrames * 2] = {};
  for (int32_t i = 0; i < kChannelCount; ++i) {
    Channel& c = m_channels[i];
    const uint32_t frames = std::min(kBlockFrames, c.size / 2);
    for (uint32_t v = 0; v < frames * 2; ++v) mix[v] += c.ring[(c.read + v) % kChannelRoom];
    c.read = (c.read + frames * 2) % kChannelRoom;
    c.size -= frames * 2;
    block.taken[i] = frames;
  }
  // 1/32768 steps, as 16-bit samples turned float by x / 32768 come back
  // exactly; louder than full scale is clipped.
  for (uint32_t v = 0; v < kBlockFrames * 2; ++v) {
    const long s = std::lrint(static_cast<double>(mix[v]) * 32768.0);
    block.samples[v] = static_cast<int16_t>(std::clamp<long>(s, -32768, 32767));
  }
}

void Mixer::OnQuillEvent(int, void*) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_device) Retire();
  const bool emptied = std::exchange(m_emptied, false);
  if (!AnyQueued()) {
    if (m_device && (emptied || m_inFlight == 0)) Close();
    if (!m_device) StopReceiving();
    return;
  }
  if (!m_device) {
    // Without a device (the layer's choice is ALSA and it has none) the
    // channels fill up and hold their feeders back; opening is tried again
    // a second later, not at every frame.
    const uint64_t now = KivGetTimestamp();
    if (m_lastFailedOpen && now - m_lastFailedOpen < KivGetTimestampFrequency()) return;
    m_device = OpenWaveDevice(WaveFormat{2, kFrameRate}, nullptr);
    m_lastFailedOpen = m_device ? 0 : std::max<uint64_t>(now, 1);
    if (!m_device) return;
  }
  const uint64_t position = m_device->GetPosition();
  while (AnyQueued() && m_written - position < kLeadFrames && m_inFlight < kBlockCount) {
    Block& block = InFlight(m_inFlight);
    Mix(block);
    block.buffer.samples = block.samples;
    block.buffer.frames = kBlockFrames;
    block.buffer.flags.store(0);
    block.start = m_written;
    if (m_device->Prepare(&block.buffer) != WaveResult::Ok || m_device->Write(&block.buffer) != WaveResult::Ok) {
      // The taken values are lost to the device but counted as heard, so
      // the channel's position still reaches what was submitted.
      m_device->Unprepare(&block.buffer);
      for (int32_t c = 0; c < kChannelCount; ++c) m_channels[c].heard += 2 * uint64_t(block.taken[c]);
      break;
    }
    m_written += kBlockFrames;
    ++m_inFlight;
  }
}

}  // namespace

namespace host {

bool DeviceOpen() { return TheMixer().DeviceOpen(); }
uint32_t Queued(int32_t channel) { return TheMixer().Queued(channel); }

}  // namespace host
}  // namespace sonar

uint32_t SonarSubmit(const float* values, uint32_t count, int32_t channel) {
  return sonar::TheMixer().Submit(values, count, channel);
}

uint32_t SonarStreamPosition(int32_t channel) { return sonar::TheMixer().Position(channel); }
