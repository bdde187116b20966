// A file stream whose bytes "arrive" at a set rate, for buffering and
// downloaded-media-time behaviour: Read blocks until the bytes it asks for
// have arrived.
//
// Arrival is counted in real time (steady clock), never on the host's manual
// clock, so that a test stepping the host clock cannot starve a reader.
// `m_mutex` guards the arrival account (m_arrivedBase, m_rate, m_since);
// SetRate and ArriveAll may come from any thread and wake blocked reads.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "QuillByteStream.h"
#include "quill/QuillHostClasses.h"

namespace quill {
namespace {

using Clock = std::chrono::steady_clock;

class ThrottledStream : public QuillByteStream<IQuillThrottledStream> {
 public:
  ThrottledStream(std::vector<uint8_t> data, double bytesPerSecond)
      : QuillByteStream<IQuillThrottledStream>(std::move(data)), m_rate(Sanitised(bytesPerSecond)) {}

  int32_t Read(void* buffer, int32_t size) override {
    if (size > 0) {
      const int64_t needed = std::min<int64_t>(static_cast<int64_t>(m_position.load()) + size, m_data.size());
      std::unique_lock<std::mutex> lock(m_mutex);
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (ArrivedLocked(now) >= needed) break;
        if (m_rate <= 0) {
          m_wake.wait(lock);
          continue;
        }
        const double missing = static_cast<double>(needed - ArrivedLocked(now));
        const auto wait = std::chrono::duration<double>(missing / m_rate);
        m_wake.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(wait) + std::chrono::microseconds(50));
      }
    }
    return ReadAt(buffer, size);
  }

  void SetRate(double bytesPerSecond) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const Clock::time_point now = Clock::now();
      m_arrivedBase = ArrivedLocked(now);
      m_since = now;
      m_rate = Sanitised(bytesPerSecond);
    }
    m_wake.notify_all();
  }

  void ArriveAll() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_arrivedBase = static_cast<int64_t>(m_data.size());
      m_since = Clock::now();
    }
    m_wake.notify_all();
  }

  int64_t ArrivedBytes() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ArrivedLocked(Clock::now());
  }

 private:
  static double Sanitised(double rate) { return std::isfinite(rate) && rate > 0 ? rate : 0; }

  int64_t ArrivedLocked(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - m_since).count();
    const double arrived = static_cast<double>(m_arrivedBase) + seconds * m_rate;
    const double total = static_cast<double>(m_data.size());
    return static_cast<int64_t>(arrived < total ? arrived : total);
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  int64_t m_arrivedBase = 0;          // guarded by m_mutex
  double m_rate;                      // guarded by m_mutex; bytes per second, 0 stalls
  Clock::time_point m_since = Clock::now();  // guarded by m_mutex; start of the current rate
};

const Qu::InterfaceEntry kThrottledInterfaces[] = {
    {&Qu::kRootIID, 0},
    {&IQuillStream::kIID, 0},
    {&IQuillThrottledStream::kIID, 0},
    {nullptr, 0},
};

}  // namespace

Qu::ClassRegistration& ThrottledStreamRegistration() {
  static Qu::ClassRegistration registration{
      Qu::Clsid("quill", "ThrottledStream"), Qu::IID("ThrottledStream"),
      "A host stream over a file whose bytes arrive at a set rate; reads wait for them.",
      kThrottledInterfaces, nullptr, nullptr, {}, nullptr, {}, nullptr};
  return registration;
}

IQuillThrottledStream* OpenThrottledStream(const char* path, double bytesPerSecond) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return nullptr;
  try {
    return QuillCreateObject<ThrottledStream>(&ThrottledStreamRegistration(), std::move(data), bytesPerSecond);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace quill
