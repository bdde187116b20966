// The parser when tracked memory runs short.
#include "container/WebMParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "HostScopes.h"
#include "ShapedStreams.h"
#include "TestUtil.h"

namespace {

// A seek whose flush markers cannot be made waits (nothing flushed, nothing
// pushed in their place) and is carried out once memory comes back: each
// queue then starts with a real marker followed by blocks. A null frame in
// its place would read as the end of the video and crash the audio queue's
// span test.
TEST(WebMParserAllocation, SeekWaitsForItsFlushMarkers) {
  std::vector<unsigned char> bytes = vptest::ReadFile(vptest::FixturePath("vp8-vorbis.webm"));
  vptest::GatedStream stream(bytes.data(), bytes.data() + bytes.size(), static_cast<int32_t>(bytes.size() / 2));
  KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, 3, 0, false));
  ASSERT_TRUE(vptest::WaitUntil([&] { return parser->IsMetadataParsed(); }));
  EncodedVideoQueue* video = parser->GetVideoQueue();
  EncodedAudioQueue* audio = parser->GetAudioQueue();
  ASSERT_TRUE(video && audio);

  std::atomic<int> refused{0};
  {
    // Markers carry the video frame tag; a video block read meanwhile is
    // refused too (and dropped), as it may be at any time.
    vptest::ScopedAllocationFailure failure([&](const char* tag, size_t) {
      if (std::strcmp(tag, "WebMParser/video frame") != 0) return false;
      refused.fetch_add(1);
      return true;
    });
    parser->Seek(500000000);  // while the reader waits at the gate
    stream.Open();
    // The reader tries again and again; a block read meanwhile may be queued.
    ASSERT_TRUE(vptest::WaitUntil([&] { return refused.load() >= 3; }));
    EXPECT_EQ(parser->GetError(), 0);
  }
  // Served now: each queue holds at most blocks queued before the seek's
  // own flush, then its marker, then blocks up to the end.
  auto drain = [](auto* queue, const char* name) {
    SCOPED_TRACE(name);
    size_t markers = 0, blocksAfter = 0;
    while (KivPtr<IEncodedFrame> frame = queue->Pop()) {
      if (frame->IsFlushMarker())
        ++markers;
      else if (markers)
        ++blocksAfter;
    }
    EXPECT_EQ(markers, 1u);
    EXPECT_GT(blocksAfter, 0u);
  };
  drain(video, "video");
  drain(audio, "audio");
  EXPECT_EQ(parser->GetError(), 0);
}

}  // namespace
