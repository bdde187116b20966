#include "playback/CaptionSchedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KIVMemory.h"
#include "queue/FrameQueue.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kNone = INT64_MAX;

// The schedule with a text queue of its own, fed as the reader feeds it.
struct Captions {
  Captions() { schedule.SelectTrack(0u); }

  // A cue of `track` read in the pass starting at `passMs` (times in ms of
  // the file; kNone: no duration).
  void Cue(uint32_t track, int64_t startMs, int64_t endMs, const std::string& text, int64_t passMs = 0) {
    KivPtr<TextCue> cue(KivNew(TextCue, "test cue"));
    cue->track = track;
    cue->passStartNs = passMs * kMs;
    cue->startNs = (startMs + passMs) * kMs;
    cue->endNs = endMs == kNone ? kNone : (endMs + passMs) * kMs;
    ASSERT_TRUE(cue->SetText(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    ASSERT_TRUE(queue.PushUnlessFull(std::move(cue)));
  }

  // One tick at `ms`: the texts that fell due, each as "text@start-end" (ms
  // in the file; "none" for no end yet).
  std::vector<std::string> At(int64_t ms) {
    schedule.Take(&queue);
    schedule.Advance(ms * kMs);
    std::vector<std::string> fired;
    for (const CaptionSchedule::Event& event : schedule.TakeEvents()) {
      fired.push_back(std::string(event.text.begin(), event.text.end()) + "@" + std::to_string(event.startNs / kMs) +
                      "-" + (event.endNs == kNone ? std::string("none") : std::to_string(event.endNs / kMs)));
    }
    return fired;
  }

  std::string Current() const {
    const auto& text = schedule.CurrentText();
    return std::string(text.begin(), text.end());
  }

  TextCueQueue queue{CountLimit{64}};
  CaptionSchedule schedule;
};

using Fired = std::vector<std::string>;

TEST(CaptionSchedulePlaying, CuesFallDueInOrderAndTheCaptionIsEmptyBetweenThem) {
  Captions c;
  c.Cue(0, 500, 1500, "one");
  c.Cue(0, 1600, 1610, "short");  // begins and ends between two ticks
  c.Cue(0, 2000, 3000, "two");
  EXPECT_EQ(c.At(0), Fired{});
  EXPECT_EQ(c.Current(), "");
  EXPECT_EQ(c.At(500), Fired{"one@500-1500"});
  EXPECT_EQ(c.Current(), "one");
  EXPECT_EQ(c.At(1000), Fired{});
  EXPECT_EQ(c.At(1500), Fired{});
  EXPECT_EQ(c.Current(), "");
  EXPECT_EQ(c.At(2100), (Fired{"short@1600-1610", "two@2000-3000"}));
  EXPECT_EQ(c.Current(), "two");
  // A clock that stands (a pause, a buffering) tells nothing again.
  EXPECT_EQ(c.At(2100), Fired{});
  EXPECT_EQ(c.Current(), "two");
}

TEST(CaptionSchedulePlaying, OverlappingCuesShowTogetherAndACueWithoutDurationEndsAtTheNext) {
  Captions c;
  c.Cue(0, 0, 2000, "long");
  c.Cue(0, 500, kNone, "open");
  EXPECT_EQ(c.At(600), (Fired{"long@0-2000", "open@500-none"}));
  EXPECT_EQ(c.Current(), "long\nopen");
  c.Cue(0, 1000, 1200, "next");
  EXPECT_EQ(c.At(1100), Fired{"next@1000-1200"});
  EXPECT_EQ(c.Current(), "long\nnext");
}

TEST(CaptionSchedulePlaying, ACueReadLateStillFallsDueWhileItIsOnScreen) {
  Captions c;
  EXPECT_EQ(c.At(1000), Fired{});
  c.Cue(0, 900, 2000, "late");
  c.Cue(0, 100, 950, "over");  // read late and already over: never shown
  EXPECT_EQ(c.At(1016), Fired{"late@900-2000"});
  EXPECT_EQ(c.Current(), "late");
}

TEST(CaptionScheduleSeek, TheCueSpanningTheTargetFallsDueAtOnceAndNothingTwice) {
  Captions c;
  c.Cue(0, 2500, 3500, "across");
  c.Cue(0, 4000, 4500, "after");
  EXPECT_EQ(c.At(2600), Fired{"across@2500-3500"});
  EXPECT_EQ(c.At(4200), Fired{"after@4000-4500"});
  // Back to 3 s: the reader reads the cues again, but the remembered one is
  // due before that.
  c.schedule.Restart();
  EXPECT_EQ(c.Current(), "");
  EXPECT_EQ(c.At(3000), Fired{"across@2500-3500"});
  EXPECT_EQ(c.Current(), "across");
  c.Cue(0, 2500, 3500, "across");
  c.Cue(0, 4000, 4500, "after");
  EXPECT_EQ(c.At(3100), Fired{});
  EXPECT_EQ(c.At(4000), Fired{"after@4000-4500"});
  // A seek to where no cue is current tells nothing until the next cue.
  c.schedule.Restart();
  EXPECT_EQ(c.At(3600), Fired{});
  EXPECT_EQ(c.Current(), "");
}

TEST(CaptionScheduleLoop, EachPassTellsItsCuesInFileTimesAcrossTheSeam) {
  Captions c;
  c.schedule.SetPassLength(6000 * kMs);
  c.Cue(0, 0, 800, "first");
  c.Cue(0, 5200, 6000, "last");
  EXPECT_EQ(c.At(100), Fired{"first@0-800"});
  EXPECT_EQ(c.At(5900), Fired{"last@5200-6000"});
  // The next pass's blocks come again, a pass later.
  c.Cue(0, 0, 800, "first", 6000);
  EXPECT_EQ(c.At(6010), Fired{"first@0-800"});
  EXPECT_EQ(c.Current(), "first");
  // One tick that spans the seam tells the end of one pass and the start of
  // the next, in that order.
  EXPECT_EQ(c.At(11190), Fired{});
  EXPECT_EQ(c.At(12100), (Fired{"last@5200-6000", "first@0-800"}));
  // A seek into a later pass finds the cue from memory.
  c.schedule.Restart();
  EXPECT_EQ(c.At(6 * 6000 + 5300), Fired{"last@5200-6000"});
}

TEST(CaptionScheduleLoop, AClockThatCountsEachPassFromZeroCrossesTheSeamAlike) {
  Captions c;
  c.schedule.SetPassLength(6000 * kMs);
  c.Cue(0, 0, 800, "first");
  c.Cue(0, 5990, 6000, "tail");
  EXPECT_EQ(c.At(100), Fired{"first@0-800"});
  EXPECT_EQ(c.At(5980), Fired{});
  EXPECT_EQ(c.At(10), (Fired{"tail@5990-6000", "first@0-800"}));
  EXPECT_EQ(c.Current(), "first");
  // A clock that steps back a little is no seam.
  EXPECT_EQ(c.At(5), Fired{});
  EXPECT_EQ(c.At(20), Fired{});
}

TEST(CaptionScheduleTracks, OnlyTheChosenTrackIsToldAndAChangeTellsItsCurrentCue) {
  Captions c;
  c.Cue(0, 0, 2000, "english");
  c.Cue(1, 0, 2000, "francais");
  EXPECT_EQ(c.At(100), Fired{"english@0-2000"});
  c.schedule.SelectTrack(1u);
  EXPECT_EQ(c.Current(), "francais");  // at once, before the next tick
  EXPECT_EQ(c.At(116), Fired{"francais@0-2000"});
  c.schedule.SelectTrack(std::nullopt);
  EXPECT_EQ(c.Current(), "");
  EXPECT_EQ(c.At(132), Fired{});
}

TEST(CaptionScheduleEnd, StopShowsNothingUntilARestart) {
  Captions c;
  c.Cue(0, 0, 2000, "one");
  EXPECT_EQ(c.At(100), Fired{"one@0-2000"});
  c.schedule.Stop();
  EXPECT_EQ(c.Current(), "");
  EXPECT_EQ(c.At(200), Fired{});
  c.schedule.Restart();
  EXPECT_EQ(c.At(0), Fired{"one@0-2000"});
}

TEST(CaptionScheduleMemory, CuesLongOverMakeRoomForNewOnes) {
  Captions c;
  // Cues of 1 MiB each, one every 100 ms: more than the budget holds over
  // the run, fewer than it holds at once.
  const std::string big(1u << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    c.Cue(0, i * 100, i * 100 + 50, big);
    ASSERT_EQ(c.At(i * 100).size(), 1u) << "cue " << i;
  }
  // The last one is still remembered: a seek back to it finds it.
  c.schedule.Restart();
  EXPECT_EQ(c.At(19 * 100 + 10).size(), 1u);
}

}  // namespace
