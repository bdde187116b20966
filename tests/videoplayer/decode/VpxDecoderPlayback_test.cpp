// A video-only file played by the controller with the real parser and
// VpxDecoder, on the playback stopwatch stepped by the host's manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostScopes.h"
#include "container/TestMemoryStream.h"
#include "TestUtil.h"
#include "playback/VideoController.h"

namespace {

using namespace vptest;

constexpr uint64_t kTickNs = 10000000;  // one host frame of 10 ms

struct Playback {
  Playback() : bytes(ReadFile(FixturePath("video-only.webm"))), stream(bytes.data(), bytes.data() + bytes.size()),
               controller(nullptr, &stream, 0, false) {}

  // One host frame: the controller's tick, then the clock moves on.
  void Tick() {
    controller.Update();
    if (VideoFrame* frame = controller.GetCurrentVideoFrame())
      if (shown.empty() || shown.back() != frame->timestamp) shown.push_back(frame->timestamp);
    if (states.empty() || states.back() != controller.GetState()) states.push_back(controller.GetState());
    clock.Advance(kTickNs);
  }
  // Ticks until `done`, within the bounded wait (the workers run for real).
  template <class Condition>
  bool TickUntil(Condition done) {
    return WaitUntil([&] {
      Tick();
      return done();
    });
  }

  ScopedManualClock clock;
  std::vector<unsigned char> bytes;
  TestMemoryStream stream;
  VideoController controller;
  std::vector<int64_t> shown;  // timestamps of the pictures shown, in order
  std::vector<State> states;
};

// The file's 15 pictures are 66-67 ms apart, so 10 ms frames miss none,
// the last one included.
void ExpectEveryPictureInOrder(const std::vector<int64_t>& shown) {
  const std::vector<int64_t> file = {0,         67000000,  133000000, 200000000, 267000000,
                                     333000000, 400000000, 467000000, 533000000, 600000000,
                                     667000000, 733000000, 800000000, 867000000, 933000000};
  EXPECT_EQ(shown, file);
}

TEST(VpxDecoderPlayback, VideoOnlyFilePlaysToDoneOnTheStopwatch) {
  Playback p;
  ASSERT_TRUE(p.TickUntil([&] { return p.controller.GetState() == State::DONE; }));
  const PlaybackErrors errors = p.controller.GetErrors();
  EXPECT_EQ(errors.video, 0);
  EXPECT_EQ(errors.parser, 0);
  // Buffering may be over within the first frame (the decoder's threads can
  // fill its queues before the host thread looks at them), so it need not
  // be seen; playing must, and done last.
  ASSERT_FALSE(p.states.empty());
  EXPECT_EQ(p.states.back(), State::DONE);
  EXPECT_NE(std::find(p.states.begin(), p.states.end(), State::PLAYING), p.states.end());
  ExpectEveryPictureInOrder(p.shown);
}

// The decoder's threads have passed the end on; a seek then plays the file
// again, to a second end.
TEST(VpxDecoderPlayback, SeekAfterTheDecoderReachedTheEndPlaysAgain) {
  Playback p;
  // The reader has finished the input and the decoder has taken all of it;
  // ten pictures still wait to be shown.
  ASSERT_TRUE(p.TickUntil([&] {
    EncodedVideoQueue* input = p.controller.GetParser()->GetVideoQueue();
    return p.controller.GetState() == State::PLAYING && input->IsFinished() && input->Size() == 0;
  }));
  ASSERT_NE(p.controller.GetState(), State::DONE);
  p.controller.Seek(0);
  p.shown.clear();
  ASSERT_TRUE(p.TickUntil([&] { return p.controller.GetState() == State::DONE; }));
  ExpectEveryPictureInOrder(p.shown);
}

}  // namespace
