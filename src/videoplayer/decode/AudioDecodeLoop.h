// The body of an audio decoder's thread, one for every codec: blocks from
// the parser's queue until `stop`, a flush marker to `restartCodec` (the
// output restarts its run, the codec its state), any other block to
// `onBlock`. The first block of a looped pass restarts the codec too, so the
// pass decodes as the file's start does, and the output re-anchors the run
// on it; every block's pass end bounds the run's sound.
// At the end of the input the output is finished, so the sink sees the end,
// and the thread sleeps until a seek reopens the input (a Flush of the
// encoded queue) or the decoder stops, so a seek after the end plays again.
// With AudioInput::FromFlushMarker every block before the first flush
// marker is dropped and an input that ends before it is not the end.
// StopAudioDecodeThread is the decoder's destructor's half: it sets `stop`
// first, so that the thread, woken by finishing the output (it may wait in a
// Push) or by the encoded queue's Wake (in a Pop or the wait for a seek),
// finds it set, then joins the thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "KivThread.h"
#include "decode/IAudioDecoder.h"
#include "decode/PcmOutput.h"
#include "media/IEncodedFrame.h"
#include "queue/FrameQueue.h"

template <class RestartCodec, class OnBlock>
void RunAudioDecodeLoop(EncodedAudioQueue& encoded, PcmOutput& output, const std::atomic<bool>& stop,
                        AudioInput input, RestartCodec restartCodec, OnBlock onBlock) {
  bool beforeMarker = input == AudioInput::FromFlushMarker;
  while (!stop.load()) {
    // Read before the Pop: a seek that reopens the input after the Pop has
    // found it finished and drained then ends the wait below at once.
    const uint64_t seenFlushes = encoded.FlushCount();
    KivPtr<IEncodedFrame> block = encoded.Pop();
    if (!block) {
      if (!beforeMarker) output.EndOfInput();
      encoded.WaitForFlush(seenFlushes, stop);
      continue;
    }
    if (block->IsFlushMarker()) {
      beforeMarker = false;
      output.Restart(block->GetSeekGeneration());
      restartCodec();
      continue;
    }
    if (beforeMarker) continue;
    if (block->StartsLoopPass()) {
      output.BeginPass();
      restartCodec();
    }
    output.SetPassEnd(block->GetLoopPassEnd());
    onBlock(*block);
  }
}

inline void StopAudioDecodeThread(std::atomic<bool>& stop, PcmOutput& output, EncodedAudioQueue* encoded,
                                  KivThread& thread) {
  stop.store(true);
  output.Finish();
  if (encoded) encoded->Wake();
  thread.Join();
}
