/*
 * Runs the vpprobe command as a child process and checks its exit status and what it prints. Probe
 * starts the command and returns a ProbeRun; the tests then pick out lines by prefix or position
 * and compare them with literal text, ffprobe packet lists, framemd5 digests or a decode made
 * inside the test process. The tests share no state, as each starts its own runs. A status or a
 * line count is asserted before lines are indexed, because a failed run can leave fewer lines than
 * the index needs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <algorithm>
#include <sys/wait.h>
#include <tuple>
#include <vector>

#include "DecodedAudio.h"
#include "Md5.h"
#include "TestUtil.h"

namespace {

struct ProbeRun {
  // The exit code, or -1 when the pipe could not be opened or the shell was ended by a signal.
  int status;
  // Standard output and standard error together, in the order they arrived, without their
  // newlines.
  std::vector<std::string> lines;
};

// A probe that stalls is killed after 20 s (timeout exits 124): the test
// fails with its arguments instead of hanging.
ProbeRun Probe(const std::string& arguments) {
  // popen hands this to a shell, which splits the arguments at spaces. The 2>&1 brings error
  // messages into the lines that are read. After 20 s timeout sends TERM, and 5 s later KILL.
  const std::string command = "timeout -k 5 20 " + std::string(VP_BIN_DIR) + "/vpprobe " + arguments + " 2>&1";
  ProbeRun run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char line[512];
  // fgets stops after 511 characters, so a longer output line would become several entries.
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // 124 means the TERM was enough, 137 (128 + 9) that the KILL was needed.
  if (run.status == 124 || run.status == 137) ADD_FAILURE() << "vpprobe " << arguments << ": did not end within 20 s";
  return run;
}

// ffprobe's packet times per stream, in ns (time base 1/1000 in these files).
std::map<int, std::vector<long long>> FfprobeTimes(const std::string& name) {
  std::ifstream in(vptest::FixturePath(name + ".packets"));
  std::map<int, std::vector<long long>> times;
  std::string line;
  while (std::getline(in, line)) {
    int index;
    long long pts;
    unsigned size;
    // All three fields must parse, so a packet without a numeric time is skipped. The size is read
    // only for that check. A pts of 670 becomes 670000000 ns.
    if (std::sscanf(line.c_str(), "packet,%d,%lld,%u", &index, &pts, &size) == 3) times[index].push_back(pts * 1000000);
  }
  return times;
}

TEST(VpprobeFrames, MatchFfprobePacketsPerTrack) {
  for (const char* name : {"vp8-vorbis", "vp9-alpha-vorbis", "two-audio", "live"}) {
    SCOPED_TRACE(name);
    const ProbeRun run = Probe("--frames " + vptest::FixturePath(std::string(name) + ".webm"));
    ASSERT_EQ(run.status, 0);
    std::map<int, std::vector<long long>> ours;
    for (const std::string& line : run.lines) {
      std::istringstream in(line);
      std::string queue;
      long long time;
      int laces;
      // Passes over lines that do not have numbers in the second and third fields: "video flush
      // 666000000" and the metadata line "video: codec ..." both fail at the time.
      if (!(in >> queue >> time >> laces)) continue;
      if (queue == "video") ours[0].push_back(time);
      if (queue == "audio") ours[1].push_back(time);
    }
    // at() throws when the reference lacks the stream, so a missing packet list fails the test
    // instead of matching an empty list.
    const auto reference = FfprobeTimes(name);
    EXPECT_EQ(ours[0], reference.at(0));
    EXPECT_EQ(ours[1], reference.at(1));  // the first audio track is the one selected
  }
}

TEST(VpprobeFrames, SeekListsMarkersThenPreroll) {
  const ProbeRun run = Probe("--frames --seek 1000000000 " + vptest::FixturePath("vp8-vorbis.webm"));
  ASSERT_EQ(run.status, 0);
  bool sawVideo = false;
  for (const std::string& line : run.lines) {
    if (line.rfind("video ", 0) != 0) continue;
    // Only the first video line is held to this: the flush marker has to come before any picture.
    if (!sawVideo) { EXPECT_EQ(line, "video flush 666000000"); }
    sawVideo = true;
  }
  // Without this, a run that printed no video lines would skip the marker check unnoticed.
  EXPECT_TRUE(sawVideo);
  // This picture lies before the 1 s target, hence the preroll mark.
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "video 670000000 1 1596 0 preroll"), run.lines.end());
}

TEST(VpprobeErrors, PrintThePlayersTextAndFail) {
  const struct {
    const char* file;
    const char* text;
  } cases[] = {{"not-webm.webm", "error: video stream is invalid (could not read metadata)"},
               {"matroska.mkv", "error: video stream is invalid (could not read metadata)"},
               {"corrupted.webm", "error: video stream is corrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ProbeRun run = Probe(vptest::FixturePath(c.file));
    EXPECT_NE(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), c.text);
  }
  EXPECT_EQ(Probe("--bogus x.webm").status, 2);
}

TEST(VpprobeMetadata, PrintsRecordsDurationAndQueues) {
  const ProbeRun run = Probe("--audio-index 1 " + vptest::FixturePath("two-audio.webm"));
  ASSERT_EQ(run.status, 0);
  const std::vector<std::string> expected = {
      "video: codec VP8 width 64 height 48 alpha 0",
      "audio: codec Vorbis channels 1 bits 32 rate 22050 codec-data 30 68 " , "duration: 1023000000",
      "queues: video yes audio yes"};
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[0], expected[0]);
  // A prefix match: the last codec-data number is left open, and the space after 68 keeps 680 from
  // matching.
  EXPECT_EQ(run.lines[1].rfind(expected[1], 0), 0u) << run.lines[1];
  EXPECT_EQ(run.lines[2], expected[2]);
  EXPECT_EQ(run.lines[3], expected[3]);
}

// An AV1 file: the codec named, and --decode gives ffmpeg's libdav1d
// pictures.
TEST(VpprobeText, ListsTheTextTracksAndTheirCuesAfterASeekToo) {
  const std::string file = std::string(VP_SOURCE_DIR) + "/tests/python/module/fixtures/captions.webm";
  auto texts = [](const ProbeRun& run) {
    std::vector<std::string> lines;
    // With no space after the word, the prefix takes in the "text: tracks" header as well as the
    // cues, so the header is entry 0.
    for (const std::string& line : run.lines)
      if (line.rfind("text", 0) == 0) lines.push_back(line);
    return lines;
  };
  const ProbeRun all = Probe("--frames " + file);
  ASSERT_EQ(all.status, 0);
  const std::vector<std::string> listed = texts(all);
  ASSERT_EQ(listed.size(), 9u);
  EXPECT_EQ(listed[0], "text: tracks 2");
  EXPECT_EQ(listed[1], "text 0 0 800000000 \"Opening line\"");
  EXPECT_EQ(listed[2], "text 1 0 1000000000 \"Premi\xc3\xa8re ligne\"");
  // The probe prints a line break inside a cue as a backslash and an n, which keeps one cue on one
  // line.
  EXPECT_EQ(listed[6], "text 0 4000000000 4500000000 \"Fourth\\ntwo lines\"");
  const ProbeRun seek = Probe("--frames --seek 3000000000 " + file);
  ASSERT_EQ(seek.status, 0);
  const std::vector<std::string> afterSeek = texts(seek);
  ASSERT_GE(afterSeek.size(), 3u);
  EXPECT_EQ(afterSeek[1], "text flush");
  // The cue runs from 2.5 s to 3.5 s, so it is listed after a seek to 3 s although it starts
  // earlier.
  EXPECT_EQ(afterSeek[2], "text 0 2500000000 3500000000 \"Across the seek point\"");
  // Without --frames only the count.
  EXPECT_EQ(texts(Probe(file)), std::vector<std::string>{"text: tracks 2"});
}

TEST(VpprobeDecode, Av1FileIsNamedAndDecoded) {
  const std::string path = vptest::FixturePath("av1/av1-opus.webm");
  const ProbeRun probe = Probe(path);
  ASSERT_EQ(probe.status, 0);
  ASSERT_FALSE(probe.lines.empty());
  EXPECT_EQ(probe.lines[0], "video: codec AV1 width 64 height 48 alpha 0");
  const ProbeRun decode = Probe("--decode " + path);
  ASSERT_EQ(decode.status, 0);
  std::ifstream reference(std::string(VP_SOURCE_DIR) + "/tests/reference/av1/av1-opus.framemd5");
  std::vector<std::string> expected;
  for (std::string line; std::getline(reference, line);)
    if (!line.empty() && line[0] != '#') expected.push_back(line.substr(line.rfind(' ') + 1));
  // Equal counts are required first, since the loop indexes both lists. Only the last field of
  // each line, the digest, is compared.
  ASSERT_EQ(decode.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(decode.lines[i].substr(decode.lines[i].rfind(' ') + 1), expected[i]) << "picture " << i;
}

// The digests of the audio decode are those of the module's own decode of
// the same file; the selected track follows --audio-index.
TEST(VpprobeDecode, AudioPrintsAMarkerEachFrameAndTheWholeStream) {
  const vptest::DecodedAudio decoded = vptest::DecodeAudioFile(vptest::FixturePath("vp8-vorbis.webm"));
  ASSERT_FALSE(decoded.samples.empty());
  const ProbeRun run = Probe("--decode --audio " + vptest::FixturePath("vp8-vorbis.webm"));
  ASSERT_EQ(run.status, 0);
  ASSERT_GT(run.lines.size(), 2u);
  // The marker carries the time of the first block that gives samples.
  EXPECT_EQ(run.lines.front(), "start 3000000 44100");
  EXPECT_EQ(run.lines[1].rfind("3000000 2 44100 576 ", 0), 0u) << run.lines[1];
  const std::string md5 = Md5::Of(decoded.samples.data(), decoded.samples.size() * sizeof(int16_t));
  // The samples of both channels are interleaved, so half their number is the count per channel,
  // while the digest covers them all.
  EXPECT_EQ(run.lines.back(), "pcm 2 44100 " + std::to_string(decoded.samples.size() / 2) + " " + md5);

  const ProbeRun second = Probe("--decode --audio --audio-index 1 " + vptest::FixturePath("two-audio.webm"));
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.lines.front().rfind("start ", 0), 0u) << second.lines.front();
  // The substring keeps its leading space, so the whole last field must be 22050.
  EXPECT_EQ(second.lines.front().substr(second.lines.front().rfind(' ')), " 22050");
  EXPECT_EQ(second.lines.back().rfind("pcm 1 22050 ", 0), 0u) << second.lines.back();

  EXPECT_EQ(Probe("--decode --audio " + vptest::FixturePath("video-only.webm")).status, 1);
  EXPECT_EQ(Probe("--decode --audio " + vptest::CorpusPath("nestegg/bug603918.webm")).status, 1);
  // Here the arguments are refused, not the file, which decodes above: --audio without --decode
  // gives 2, where a file that yields no audio gives 1.
  EXPECT_EQ(Probe("--audio " + vptest::FixturePath("vp8-vorbis.webm")).status, 2);
}

// An Opus track: its codec, and the header and timing its decoder uses.
TEST(VpprobeMetadata, ShowsTheOpusHeaderAndTiming) {
  struct Case {
    std::string path, audio, opus;
  };
  // The numbers hang together: 312 samples at 48 kHz are 6500000 ns, and 4 streams with 2 coupled
  // carry 2 x 2 + 2 = 6 channels. The family 1 header adds two counts and six mapping bytes to the
  // 19, giving 27.
  const Case cases[] = {
      {vptest::FixturePath("vp8-opus.webm"), "audio: codec Opus channels 2 bits 16 rate 48000 codec-data 19 0 0",
       "opus: channels 2 pre-skip 312 gain 0 family 0 streams 1 coupled 1 codec-delay 6500000 seek-preroll 80000000"},
      {vptest::CorpusPath("bakape/with_sound_vp9.webm"), "audio: codec Opus channels 6 bits 32 rate 48000 codec-data 27 0 0",
       "opus: channels 6 pre-skip 312 gain 0 family 1 streams 4 coupled 2 codec-delay 6500000 seek-preroll 80000000"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = Probe(c.path);
    ASSERT_EQ(run.status, 0);
    // One line more than for the Vorbis file, because the Opus line follows the audio line.
    ASSERT_EQ(run.lines.size(), 5u);
    EXPECT_EQ(run.lines[1], c.audio);
    EXPECT_EQ(run.lines[2], c.opus);
  }
}

}  // namespace
