// Every fixture and every corpus video with a reference list, decoded
// through the real WebM parser and VpxDecoder with one libvpx thread: the
// planes of each picture equal ffmpeg's libvpx decode (alpha included), and
// the BGRA pictures are the conversion formula on those planes. With two
// and four threads the planes are the same again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "DecodedFiles.h"
#include "FrameMd5List.h"
#include "TestUtil.h"
#include "decode/DecodeThreads.h"
#include "decode/VpxDecoder.h"

namespace {

using namespace vptest;
using Decoded = DecodedFile;

// Normal builds compare every picture of every file. The sanitizer builds,
// several times slower, take the start of each file: 50 pictures under
// AddressSanitizer, 8 under ThreadSanitizer (the threads meet the same way
// on every picture).
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr size_t kPictureLimit = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr size_t kPictureLimit = 50;
#else
constexpr bool kSanitized = false;
constexpr size_t kPictureLimit = SIZE_MAX;
#endif
// Pictures whose BGRA is checked against the scalar formula.
bool ChecksBgra(size_t index) { return kSanitized ? index < 2 : index % 16 == 0; }

// Several threads are set against ffmpeg over the whole file where the
// player would decode on threads (VP9 above half a 1080p picture, VP8
// above 4K), and over a short stretch elsewhere: libvpx's VP8 workers
// wait by spinning, so on a busy machine a long file at two threads takes
// many times its one-thread time and shows nothing the stretch does not.
constexpr size_t kShortStretch = 16;
size_t PicturesToCompare(uint32_t threads, const VideoMetadata& video) {
  const bool playerUsesThreads =
      AutomaticDecodeThreads(video.codec, video.width, video.height, 2 * kMaxDecodeThreads) > 1;
  return threads == 1 || playerUsesThreads ? kPictureLimit : std::min(kPictureLimit, kShortStretch);
}

struct MediaFile {
  std::string name;       // "corpus/mediabunny/transparency"
  std::string path;       // the media file
  std::string reference;  // its list
};

void PrintTo(const MediaFile& file, std::ostream* os) { *os << file.name; }

// libvpx worker threads: 2 takes VP9 row multithreading on a stream of one
// tile column, 4 tile threads alone on one of four.
constexpr uint32_t kThreadCounts[] = {1, 2, 4};

std::vector<MediaFile> AllFiles() {
  namespace fs = std::filesystem;
  std::vector<MediaFile> files;
  for (const char* dir : {"fixtures", "corpus"}) {
    const fs::path root = ReferencePath(dir);
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".framemd5") continue;
      const std::string relative = fs::relative(entry.path(), root).replace_extension().string();
      const std::string base = std::string(dir) == "fixtures" ? FixturePath(relative) : CorpusPath(relative);
      for (const char* extension : {".webm", ".mkv"})
        if (fs::exists(base + extension)) files.push_back({std::string(dir) + "/" + relative, base + extension, entry.path().string()});
    }
  }
  std::sort(files.begin(), files.end(), [](const MediaFile& a, const MediaFile& b) { return a.name < b.name; });
  return files;
}

// Files the parser stops in: their pictures are a prefix of ffmpeg's.
bool ParserStopsEarly(const std::string& name) {
  return name == "fixtures/corrupted" ||          // a broken block ends the stream
         name == "corpus/nestegg/bug1592193";     // document type "matroska" is refused
}

Decoded DecodeFile(const std::string& path, VpxDecoder::Output output, uint32_t threads) {
  return vptest::DecodeFile<VpxDecoder>(
      path, output, threads, [threads](const VideoMetadata& video) { return PicturesToCompare(threads, video); },
      [threads](size_t index) { return threads == 1 && ChecksBgra(index); });
}

class VpxDecoderCorpus : public testing::TestWithParam<std::tuple<MediaFile, uint32_t>> {};

TEST_P(VpxDecoderCorpus, PlanesEqualFfmpegAndPixelsEqualTheFormula) {
  const MediaFile& file = std::get<0>(GetParam());
  const uint32_t threads = std::get<1>(GetParam());
  std::vector<ReferencePicture> reference = ReadFrameMd5(file.reference);
  ASSERT_FALSE(reference.empty());

  const Decoded yuv = DecodeFile(file.path, VpxDecoder::Output::Yuv, threads);
  if (reference.size() > yuv.limit) reference.resize(yuv.limit);
  if (ParserStopsEarly(file.name)) {
    // Stopped by the broken data, unless the picture limit came first.
    ASSERT_LE(yuv.pictures.size(), reference.size());
    if (yuv.pictures.size() < yuv.limit) { EXPECT_NE(yuv.parserError, 0); }
    reference.resize(yuv.pictures.size());
  } else {
    EXPECT_EQ(yuv.parserError, 0);
  }
  ASSERT_EQ(yuv.pictures.size(), reference.size());

  // The faulty file's alpha loses its run at the picture keyframes 41 and
  // 177, whose alpha pictures are inter pictures, until the alpha keyframes
  // 163 and 293: those pictures are opaque where ffmpeg goes on with alpha
  // decoded from stale references.
  auto opaqueInFaulty = [](size_t i) { return (i >= 41 && i < 163) || (i >= 177 && i < 293); };
  const bool faulty = file.name == "corpus/mediabunny/transparency-faulty";
  const std::vector<ReferencePicture> withoutAlpha =
      faulty ? ReadFrameMd5(ReferencePath("without-alpha/mediabunny/transparency-faulty.framemd5"))
             : std::vector<ReferencePicture>();
  bool translucent = false;
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const Picture& p = yuv.pictures[i];
    // Picture for picture in step with ffmpeg's. Measured from the first
    // picture: ffmpeg moves a whole stream when another track starts
    // earlier (the parser's business, not the decoder's).
    EXPECT_EQ(p.timestamp - yuv.pictures[0].timestamp, reference[i].ptsNs - reference[0].ptsNs);
    translucent = translucent || p.someTranslucent;
    if (faulty && opaqueInFaulty(i)) {
      EXPECT_EQ(p.yuvMd5, withoutAlpha[i].md5);
      EXPECT_TRUE(p.opaque);
      continue;
    }
    EXPECT_EQ(p.md5, reference[i].md5);
  }
  if (faulty || file.name == "corpus/mediabunny/transparency" || file.name == "corpus/bakape/alpha") {
    EXPECT_TRUE(yuv.pictures.front().hasAlpha);
    EXPECT_TRUE(translucent);
  }

  // The conversion does not depend on libvpx's threads.
  if (threads > 1) return;
  const Decoded bgra = DecodeFile(file.path, VpxDecoder::Output::Bgra, threads);
  ASSERT_EQ(bgra.pictures.size(), yuv.pictures.size());
  for (size_t i = 0; i < bgra.pictures.size(); ++i) {
    EXPECT_EQ(bgra.pictures[i].timestamp, yuv.pictures[i].timestamp);
    if (ChecksBgra(i)) { EXPECT_EQ(bgra.pictures[i].md5, yuv.pictures[i].expectedBgra) << "picture " << i; }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, VpxDecoderCorpus,
                         testing::Combine(testing::ValuesIn(AllFiles()), testing::ValuesIn(kThreadCounts)),
                         [](const testing::TestParamInfo<std::tuple<MediaFile, uint32_t>>& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           const uint32_t threads = std::get<1>(info.param);
                           return name + "_" + std::to_string(threads) + (threads == 1 ? "_thread" : "_threads");
                         });

}  // namespace
