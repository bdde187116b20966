// libFuzzer target: the whole WebM parser with its reader thread on
// arbitrary bytes, as the controller drives it: wait for the metadata, drain
// both queues on threads of their own (as the two decoders do), seek once
// when the data ended cleanly, drain again, destroy.
//
// The drains are bounded in frames, so a reader that never ends its queues
// (or a parser that never finishes its metadata phase) shows up as a
// libFuzzer timeout rather than a run that fills memory.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "FuzzSupport.h"
#include "container/IVideoContainerParser.h"
#include "KivHost.h"
#include "container/TestMemoryStream.h"

namespace {

constexpr int kMaxFramesPerQueue = 2000;

// True when the queue ended (finished and drained) within the bound.
template <class Queue>
bool Drain(Queue* queue) {
  if (!queue) return true;
  for (int n = 0; n < kMaxFramesPerQueue; ++n) {
    KivPtr<IEncodedFrame> frame = queue->Pop();
    if (!frame) return true;
    const unsigned char* data;
    uint32_t size;
    for (int32_t i = 0; i < frame->GetFrameCount(); ++i)
      if (frame->GetFrame(i, &data, &size)) fuzz::Touch(data, size);
    if (frame->GetAdditionalData(&data, &size)) fuzz::Touch(data, size);
  }
  return false;
}

// Drains both queues on threads of their own. With a deadline, the queues
// are finished (Stop) when the drains have not ended by then.
bool DrainBoth(IVideoContainerParser& parser, std::chrono::milliseconds deadline = std::chrono::hours(1)) {
  std::atomic<int> running{2};
  bool audioEnded = false;
  bool videoEnded = false;
  std::thread audio([&] {
    audioEnded = Drain(parser.GetAudioQueue());
    --running;
  });
  std::thread video([&] {
    videoEnded = Drain(parser.GetVideoQueue());
    --running;
  });
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (running.load() > 0 && std::chrono::steady_clock::now() < end) KivThreadSleep(1);
  if (running.load() > 0) parser.Stop();
  audio.join();
  video.join();
  return audioEnded && videoEnded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::KeepMemoryLimits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestMemoryStream stream(data, data + size);
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 3, 0, false));
  if (!parser) return 0;
  while (!parser->IsMetadataParsed() && parser->GetError() == 0) KivThreadSleep(1);
  if (parser->IsMetadataParsed()) {
    // Seek once the reader has come to the end of its data, cleanly or at a
    // read error: served or not, the seek ends with the queues finished
    // again. The deadline keeps a regression from hanging the run.
    if (DrainBoth(*parser)) {
      parser->Seek(parser->GetDuration() / 2);
      DrainBoth(*parser, std::chrono::milliseconds(200));
    }
  }
  const int32_t error = parser->GetError();
  if (error < 0 || error > 2) std::abort();
  parser->Stop();
  return 0;
}
