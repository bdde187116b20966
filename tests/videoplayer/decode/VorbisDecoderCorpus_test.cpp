// Every fixture and corpus file with a Vorbis track, demuxed by the real
// WebM parser and decoded by VorbisDecoder: the samples equal ffmpeg's
// libvorbis decode within 2, with the same sample count. The two round the
// same floats differently: ffmpeg to nearest (lrint), the decoder adds 0.5
// and truncates toward zero, so negative values between two integers come
// out one higher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DecodedAudio.h"
#include "KIVMemory.h"
#include "decode/VorbisChannelOrder.h"
#include "TestUtil.h"
#include "container/IVideoContainerParser.h"
#include "container/TestMemoryStream.h"

namespace {

using namespace vptest;

// The sanitizer builds, several times slower, compare the first seconds of
// each file.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kSampleLimit = 4 * 44100;
#else
constexpr size_t kSampleLimit = SIZE_MAX;
#endif

struct MediaFile {
  std::string name;  // "corpus/node-ebml/test"
  std::string path;
};

// The files whose selected audio track the parser reports as Vorbis.
std::vector<MediaFile> VorbisFiles() {
  namespace fs = std::filesystem;
  std::vector<MediaFile> files;
  for (const auto& [dir, root] : {std::pair<std::string, std::string>{"fixtures", FixturePath("")},
                                  std::pair<std::string, std::string>{"corpus", CorpusPath("")}}) {
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".webm" && extension != ".mkv") continue;
      const std::vector<unsigned char> bytes = ReadFile(entry.path().string());
      TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
      KivPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, ParserStreams_Audio, 0, false));
      if (!parser || !WaitUntil([&] { return parser->IsMetadataParsed() || parser->GetError() != 0; })) continue;
      const bool vorbis = parser->IsMetadataParsed() && parser->GetAudioMetadata()->codec == AudioCodec::Vorbis;
      parser->Stop();
      if (!vorbis) continue;
      const std::string relative = fs::relative(entry.path(), root).replace_extension().string();
      files.push_back({dir + "/" + relative, entry.path().string()});
    }
  }
  std::sort(files.begin(), files.end(), [](const MediaFile& a, const MediaFile& b) { return a.name < b.name; });
  return files;
}

// Headers refused, by libvorbis (ffmpeg gives up on the track too) or for a
// rate no file has: the decoder reports error 1.
bool HeadersRefused(const std::string& name) {
  return name == "corpus/nestegg/bug603918" || name == "fixtures/fuzz/vorbis-header-rate-4294967295";
}

// Where the parser stops before ffmpeg does: our samples are a prefix of
// ffmpeg's.
bool ParserStopsEarly(const std::string& name) { return name == "fixtures/corrupted"; }

void PrintTo(const MediaFile& file, std::ostream* out) { *out << file.name; }

class VorbisDecoderCorpus : public testing::TestWithParam<MediaFile> {};

TEST_P(VorbisDecoderCorpus, SamplesEqualFfmpegWithinTwo) {
  const MediaFile& file = GetParam();
  const DecodedAudio ours = DecodeAudioFile(file.path, kSampleLimit);
  ASSERT_TRUE(ours.decoder);
  if (HeadersRefused(file.name)) {
    EXPECT_EQ(ours.decoderError, 1);
    return;
  }
  ASSERT_EQ(ours.decoderError, 0);
  ASSERT_TRUE(ours.ended);
  // One marker, ahead of the first packet taken in (some broken files end
  // before a second packet, and so before any sample).
  EXPECT_LE(ours.startMarkers, 1u);
  if (!ours.samples.empty()) { EXPECT_EQ(ours.startMarkers, 1u); }
  std::optional<std::vector<int16_t>> ffmpeg = FfmpegPcm(file.path);
  ASSERT_TRUE(ffmpeg) << "ffmpeg failed";
  std::vector<int16_t>& reference = *ffmpeg;
  // ffmpeg's libvorbis decoder hands libvorbis's channel order on; the
  // frames carry more than two channels in WAVE order (ffmpeg's own Vorbis
  // decoder's too), so the reference is put into it.
  const uint32_t channels = ours.channels;
  if (channels > 2 && channels <= kMaxOrderedChannels) {
    const std::vector<int16_t> vorbisOrder = reference;
    for (size_t i = 0; i + channels <= reference.size(); i += channels)
      for (uint32_t c = 0; c < channels; ++c) reference[i + c] = vorbisOrder[i + kWaveFromVorbis[channels - 1][c]];
  }
  const bool limited = ours.samples.size() / std::max(ours.channels, 1u) >= kSampleLimit;
  if (limited || ParserStopsEarly(file.name)) {
    ASSERT_LE(ours.samples.size(), reference.size());
    reference.resize(ours.samples.size());
  }
  ASSERT_EQ(ours.samples.size(), reference.size()) << "ours " << ours.samples.size() << ", ffmpeg " << reference.size();
  int worst = 0;
  size_t worstAt = 0, differing = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const int difference = std::abs(int(ours.samples[i]) - int(reference[i]));
    differing += difference != 0;
    if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  std::printf("%s: %u channels, %zu samples per channel, %zu values differ, worst %d\n", file.name.c_str(),
              ours.channels, reference.size() / std::max(ours.channels, 1u), differing, worst);
  EXPECT_LE(worst, 2) << "at value " << worstAt;
}

INSTANTIATE_TEST_SUITE_P(Files, VorbisDecoderCorpus, testing::ValuesIn(VorbisFiles()),
                         [](const testing::TestParamInfo<MediaFile>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
