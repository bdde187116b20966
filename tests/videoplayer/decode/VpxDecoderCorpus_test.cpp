// Every fixture and every corpus video with a reference list, decoded
// through the real WebM parser and VpxDecoder with one libvpx thread, two,
// and the count the decoder picks for the picture size: the planes of each
// picture equal ffmpeg's libvpx decode (alpha included), and the BGRA
// pictures are the conversion formula on those planes.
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

struct MediaFile {
  std::string name;       // "corpus/mediabunny/transparency"
  std::string path;       // the media file
  std::string reference;  // its list
};

void PrintTo(const MediaFile& file, std::ostream* os) { *os << file.name; }

// libvpx worker threads; 0 lets the decoder choose from the picture size.
constexpr uint32_t kThreadCounts[] = {1, 2, 0};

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
  return vptest::DecodeFile<VpxDecoder>(path, output, threads, kPictureLimit, ChecksBgra);
}

class VpxDecoderCorpus : public testing::TestWithParam<std::tuple<MediaFile, uint32_t>> {};

TEST_P(VpxDecoderCorpus, PlanesEqualFfmpegAndPixelsEqualTheFormula) {
  const MediaFile& file = std::get<0>(GetParam());
  const uint32_t threads = std::get<1>(GetParam());
  std::vector<ReferencePicture> reference = ReadFrameMd5(file.reference);
  ASSERT_FALSE(reference.empty());
  if (reference.size() > kPictureLimit) reference.resize(kPictureLimit);

  const Decoded yuv = DecodeFile(file.path, VpxDecoder::Output::Yuv, threads);
  if (ParserStopsEarly(file.name)) {
    // Stopped by the broken data, unless the picture limit came first.
    ASSERT_LE(yuv.pictures.size(), reference.size());
    if (yuv.pictures.size() < kPictureLimit) { EXPECT_NE(yuv.parserError, 0); }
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
                           return name + (threads ? "_" + std::to_string(threads) + "_threads" : "_automatic_threads");
                         });

}  // namespace
