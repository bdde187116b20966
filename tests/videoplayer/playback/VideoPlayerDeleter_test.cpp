#include "playback/VideoPlayerDeleter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TestThread.h"
#include "TestUtil.h"
#include "quill/HostTestFace.h"

namespace {

// A host stream whose controller's parser blocks in its destructor until the
// test opens the gate. It notes whether the record's reference was dropped
// only after that parser was gone.
class GatedStream : public IRoot, public IKivStream {
 public:
  GatedStream() {
    std::lock_guard<std::mutex> lock(s_allMutex);
    s_all.push_back(this);
  }
  ~GatedStream() {
    std::lock_guard<std::mutex> lock(s_allMutex);
    s_all.erase(std::find(s_all.begin(), s_all.end(), this));
  }
  // Opens every gate, so that every controller can finish stopping.
  static void OpenAll() {
    std::lock_guard<std::mutex> lock(s_allMutex);
    for (GatedStream* stream : s_all) stream->Open();
  }

  void AddRef() override { ++m_refs; }
  void Release() override {
    --m_refs;
    if (m_refs == 1) m_releasedAfterStop = m_parserDestroyed.load();
  }
  void* QueryInterface(const Qu::IID&) override { return nullptr; }

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t) override { return -1; }
  int32_t Seek(int32_t, int32_t) override { return -1; }
  int32_t Tell() override { return 0; }
  int32_t GetSize() override { return 0; }

  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cond.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_open; });
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void MarkParserDestroyed() { m_parserDestroyed = true; }
  bool ParserDestroyed() const { return m_parserDestroyed; }
  int Refs() const { return m_refs; }
  bool ReleasedAfterStop() const { return m_releasedAfterStop; }

 private:
  int m_refs = 1;  // the test's own, standing for the player's
  bool m_releasedAfterStop = false;
  std::atomic<bool> m_parserDestroyed{false};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = true;  // guarded by m_mutex
  static std::mutex s_allMutex;
  static std::vector<GatedStream*> s_all;  // guarded by s_allMutex
};

std::mutex GatedStream::s_allMutex;
std::vector<GatedStream*> GatedStream::s_all;

class StubParser : public IVideoContainerParser {
 public:
  explicit StubParser(GatedStream* stream) : m_stream(stream) {}
  ~StubParser() override {
    m_stream->WaitOpen();
    m_stream->MarkParserDestroyed();
  }
  bool IsMetadataParsed() override { return false; }
  const VideoMetadata* GetVideoMetadata() override { return &m_video; }
  const AudioMetadata* GetAudioMetadata() override { return &m_audio; }
  int64_t GetFrameDuration() override { return 0; }
  const TrackList* GetTracks() override { return &m_tracks; }
  int32_t GetAudioTrackIndex() override { return -1; }
  bool SelectAudioTrack(int32_t, int64_t) override { return false; }
  void Stop() override {}
  int64_t GetDuration() override { return 0; }
  int64_t GetDownloadedMediaTime() override { return 0; }
  void Seek(int64_t) override {}
  EncodedAudioQueue* GetAudioQueue() override { return nullptr; }
  EncodedVideoQueue* GetVideoQueue() override { return nullptr; }
  int32_t GetError() override { return 0; }

 private:
  GatedStream* m_stream;
  VideoMetadata m_video;
  AudioMetadata m_audio;
  TrackList m_tracks{TrackableContainer<TrackRecord>("test/StubParser tracks")};
};

const ControllerFactories kStubFactories{
    [](IKivStream* stream, uint32_t, int32_t, bool) -> IVideoContainerParser* {
      return KivNew(StubParser, "test/StubParser", static_cast<GatedStream*>(stream));
    },
    [](const VideoMetadata&, EncodedVideoQueue*) -> IVideoDecoder* { return nullptr; },
    [](const AudioMetadata&, EncodedAudioQueue*, AudioInput) -> IAudioDecoder* { return nullptr; },
};

class CountingSink : public IAudioSinkExposed, public IAudioSink {
 public:
  explicit CountingSink(GatedStream* stream) : m_stream(stream) {}
  void AddRef() override { ++m_refs; }
  void Release() override {
    --m_refs;
    if (m_refs == 1) m_releasedAfterStop = m_stream->ParserDestroyed();
  }
  void* QueryInterface(const Qu::IID&) override { return nullptr; }
  void Start(const AudioMetadata*, PcmFrameQueue*) override {}
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  void Seek(uint64_t) override {}
  std::optional<int64_t> GetStartTime() override { return std::nullopt; }
  bool SoundBegun() override { return false; }
  int64_t GetPlaybackTime() override { return 0; }
  bool IsFinished() override { return false; }
  AudioSinkCounts GetCounts() const override { return {}; }
  int Refs() const { return m_refs; }
  bool ReleasedAfterStop() const { return m_releasedAfterStop; }

 private:
  GatedStream* m_stream;
  int m_refs = 1;
  bool m_releasedAfterStop = false;
};

// One player's worth of host objects and the controller made over them.
struct Player {
  GatedStream stream;
  CountingSink sink{&stream};

  KivPtr<VideoController> MakeController() {
    return KivPtr<VideoController>(
        KivNew(VideoController, "VideoPlayer.m_video", &sink, &stream, 0, false, kStubFactories));
  }
  void HandOff() { VideoPlayerDeleter::HandOff(MakeController(), &stream, &sink); }
};

class VideoPlayerDeleterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    quill::host::ClearAllocationFailure();
    // Whatever a failed test left behind must not leak into the next one.
    vptest::WaitUntil([this] {
      Tick();
      return VideoPlayerDeleter::PendingCount() == 0;
    });
  }

  // One host tick, on a thread of its own: a reaper that blocks (waiting for
  // a controller that is still stopping) fails the test within seconds, and
  // every gate is opened so that the tick can end, instead of hanging it.
  bool Tick() {
    vptest::TestThread tick("a host tick", [] { quill::host::Tick(); }, [] { GatedStream::OpenAll(); });
    if (tick.ReturnsWithin()) return true;
    ADD_FAILURE() << "the reaper blocked the host's tick: it waits for a controller that is still stopping";
    m_tickBlocked = true;
    return false;
  }
  // Ticks until `condition` holds; false at once after a blocked tick.
  template <class Condition>
  bool TickUntil(Condition condition) {
    return vptest::WaitUntil([&] { return !Tick() || condition(); }) && !m_tickBlocked;
  }

  static uint64_t Live(const std::string& tag) { return quill::host::TrackedBlocks()[tag].count; }
  bool m_tickBlocked = false;

  static void ExpectNothingLeft() {
    EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 0u);
    for (const char* tag : {"PlayerData", "VideoPlayerDeleter::m_players", "KivThread::params",
                            "VideoPlayer.m_video", "test/StubParser"})
      EXPECT_EQ(Live(tag), 0u) << tag;
  }
};

TEST_F(VideoPlayerDeleterTest, FinishedRecordsAreAllReapedAtOneTick) {
  std::vector<Player> players(8);
  for (Player& player : players) player.HandOff();
  EXPECT_EQ(VideoPlayerDeleter::PendingCount(), players.size());

  ASSERT_TRUE(vptest::WaitUntil([&] {
    for (Player& player : players)
      if (!player.stream.ParserDestroyed()) return false;
    return true;
  }));
  // A destroy thread frees its start record only after its done store.
  ASSERT_TRUE(vptest::WaitUntil([] { return Live("KivThread::params") == 0; }));
  ASSERT_TRUE(Tick());

  for (Player& player : players) {
    EXPECT_EQ(player.stream.Refs(), 1);
    EXPECT_EQ(player.sink.Refs(), 1);
  }
  ExpectNothingLeft();
}

TEST_F(VideoPlayerDeleterTest, SlowControllerWaitsWhileLaterRecordsAreReaped) {
  Player slow, quick;
  slow.stream.Close();
  slow.HandOff();  // returns although the controller cannot finish yet
  quick.HandOff();
  EXPECT_EQ(slow.stream.Refs(), 2);
  EXPECT_EQ(slow.sink.Refs(), 2);

  ASSERT_TRUE(TickUntil([] { return VideoPlayerDeleter::PendingCount() == 1; }));
  EXPECT_EQ(quick.stream.Refs(), 1);
  EXPECT_EQ(quick.sink.Refs(), 1);
  // Ticks go on while the first controller is still stopping.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Tick());
  EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 1u);
  EXPECT_FALSE(slow.stream.ParserDestroyed());
  EXPECT_EQ(slow.stream.Refs(), 2);
  EXPECT_EQ(slow.sink.Refs(), 2);

  slow.stream.Open();
  ASSERT_TRUE(TickUntil([] { return VideoPlayerDeleter::PendingCount() == 0; }));
  for (Player* player : {&slow, &quick}) {
    EXPECT_EQ(player->stream.Refs(), 1);
    EXPECT_EQ(player->sink.Refs(), 1);
    EXPECT_TRUE(player->stream.ReleasedAfterStop());
    EXPECT_TRUE(player->sink.ReleasedAfterStop());
  }
  ExpectNothingLeft();
}

TEST_F(VideoPlayerDeleterTest, PlayerWithoutControllerStillHandsOffARecord) {
  Player withObjects;
  VideoPlayerDeleter::HandOff(nullptr, &withObjects.stream, &withObjects.sink);
  VideoPlayerDeleter::HandOff(nullptr, nullptr, nullptr);
  EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 2u);
  EXPECT_EQ(withObjects.stream.Refs(), 2);

  ASSERT_TRUE(TickUntil([] { return VideoPlayerDeleter::PendingCount() == 0; }));
  EXPECT_EQ(withObjects.stream.Refs(), 1);
  EXPECT_EQ(withObjects.sink.Refs(), 1);
  ExpectNothingLeft();
}

// Without a record or a destroy thread the controller is destroyed on the
// spot, so its workers never outlive the caller's references.
TEST_F(VideoPlayerDeleterTest, ControllerIsDestroyedInPlaceWhenNoHandOffCanBeMade) {
  for (const char* tag : {"PlayerData", "KivThread::params"}) {
    SCOPED_TRACE(tag);
    Player player;
    KivPtr<VideoController> controller = player.MakeController();
    ASSERT_TRUE(controller);
    quill::host::FailAllocationsTagged(tag);
    VideoPlayerDeleter::HandOff(std::move(controller), &player.stream, &player.sink);
    quill::host::ClearAllocationFailure();
    EXPECT_TRUE(player.stream.ParserDestroyed());
    ASSERT_TRUE(Tick());
    EXPECT_EQ(player.stream.Refs(), 1);
    EXPECT_EQ(player.sink.Refs(), 1);
    ExpectNothingLeft();
  }
}

}  // namespace
